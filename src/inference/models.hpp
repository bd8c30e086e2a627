/*
 * Declares the steps from a model folder on disk to detection and recognition results. Callers
 * find the folder, read its manifest, and place both in an InferenceRuntime; detect_page and
 * ocr_boxes then load what they need from it. The smaller steps are declared as well, so each can
 * be called by itself.
 */
#pragma once
// The model folder and its files, the detector run and the OCR model.
#include <array>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "inference/requests.hpp"
#include "inference/runtime.hpp"

namespace quibbet::inference {

Result<std::filesystem::path> find_models_dir(const std::optional<std::filesystem::path>& resource_dir);
// The candidates in search order (the development folder last).
std::vector<std::filesystem::path> model_dir_candidates(const std::optional<std::filesystem::path>& resource_dir);
Result<ModelManifest> read_manifest(const std::filesystem::path& models_dir);
// The result points into the manifest and must not outlive it.
Result<const ManifestEntry*> manifest_entry(const ModelManifest& manifest, std::string_view name);
Result<std::filesystem::path> verify_model_file(const ModelManifest& manifest, const std::filesystem::path& models_dir,
                                                std::string_view name);
std::string hex_lower(std::span<const std::uint8_t> bytes);
Result<std::unique_ptr<ort::Session>> create_session(const std::filesystem::path& path);
Result<Detector> load_detector(const std::filesystem::path& models_dir, const ModelManifest& manifest);

// Owned copies of the detector's raw outputs, before the threshold is applied.
struct DetectorOutputs {
    // 300 rows of 2 values.
    std::vector<float> logits;  // 600
    // 300 rows of 4 values, in the same row order the model gave.
    std::vector<float> boxes;   // 1,200
};
Result<DetectorOutputs> run_detector(const Detector& detector, std::span<const float> input);
Result<DetectResponse> detect_page(InferenceRuntime& runtime, const DetectRequest& request);

Result<Vocab> parse_vocab(std::string_view text);
Result<Vocab> load_vocab(const std::filesystem::path& path);
Result<OcrModel> load_ocr_model(const std::filesystem::path& models_dir, const ModelManifest& manifest);
Result<OcrModel*> ensure_ocr_model(InferenceRuntime& runtime);

// What stays the same across all decoder steps of one crop; only the prefixes change. The
// referenced session must outlive it.
struct DecoderStepContext {
    const ort::Session& decoder;
    // 197 × 768 values for a single crop; decoder_step repeats them for each prefix.
    std::vector<float> encoder_states;  // 151,296
};
StepResult decoder_step(const DecoderStepContext& context, const std::vector<TokenIds>& prefixes);
Result<std::string> recognize_crop(const OcrModel& model, std::span<const float> crop);
Result<std::vector<std::string>> ocr_boxes(InferenceRuntime& runtime, const OcrRequest& request);

}  // namespace quibbet::inference
