/*
 * An InferenceRuntime owns the model folder path, page cache, manifest and both models. Each model
 * sits in an optional that starts empty, so the folder can be known before a model is there.
 * InferenceState reaches it through a shared pointer guarded by that state's mutex.
 */
#pragma once
// What InferenceState holds once the model folder is found, and the models.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "inference/beam.hpp"
#include "inference/manifest.hpp"
#include "inference/ort.hpp"
#include "inference/page_cache.hpp"
#include "inference/text_cleanup.hpp"

namespace quibbet::inference {

inline constexpr const char* detector_file = "panel-text-rtdetr-v2.onnx";
inline constexpr const char* encoder_file = "manga-ocr-encoder-v1.onnx";
inline constexpr const char* decoder_file = "manga-ocr-decoder-v1.onnx";
inline constexpr const char* vocab_file = "manga-ocr-vocab-v1.txt";
inline constexpr const char* manifest_file = "manifest.json";

struct Detector {
    std::unique_ptr<ort::Session> session;
    std::optional<std::uint32_t> epoch;
};

// The vocabulary and beam settings travel with both sessions, so filling or resetting the optional
// in InferenceRuntime replaces them together.
struct OcrModel {
    std::unique_ptr<ort::Session> encoder;
    std::unique_ptr<ort::Session> decoder;
    Vocab vocab;
    BeamConfig beam_config;
};

struct InferenceRuntime {
    std::filesystem::path models_dir;
    PageCache page_cache;
    std::optional<Detector> detector;
    std::optional<OcrModel> ocr_model;
    ModelManifest manifest;
};

}  // namespace quibbet::inference
