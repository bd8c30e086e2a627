#pragma once
// The records that cross the command interface: requests, their decoding
// and checks, and the replies in JSON.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

#include "inference/plane.hpp"
#include "inference/postprocess.hpp"
#include "platform/command.hpp"

namespace quibbet::inference {

struct DetectRequest {
    std::string path;
    double threshold = 0.6;
    std::string preprocess = "gray";
    std::uint32_t contrast = 32;
};

struct OcrRequest {
    std::string path;
    std::vector<std::array<double, 4>> boxes;
    std::string preprocess = "gray";
    std::uint32_t contrast = 32;
};

inline constexpr std::uint32_t max_contrast = 120;

// Decode `req` (object or array form); throw ArgumentError with the text
// that names the command and the key.
DetectRequest decode_detect_request(std::string_view command, const platform::Json& req);
OcrRequest decode_ocr_request(std::string_view command, const platform::Json& req);

Result<PreprocessVariant> parse_preprocess_variant(std::string_view name);
Result<std::pair<std::uint32_t, PreprocessVariant>> validate_detect_request(const DetectRequest& request);
// The OCR request's check: variant, then contrast.
Result<std::pair<std::uint32_t, PreprocessVariant>> validate_ocr_request(const OcrRequest& request);

struct DetectorStatus {
    bool loaded = false;
    std::optional<std::uint32_t> epoch;
};
platform::Json health_json(const DetectorStatus& detector, bool ocr_loaded);
platform::Json detect_json(const DetectResponse& response);
platform::Json ocr_json(const std::vector<std::string>& texts);

}  // namespace quibbet::inference
