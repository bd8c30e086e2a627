/*
 * Declares the box records and the steps that fill them. decode_detections yields two candidate
 * lists, which postprocess_detections takes by value and turns into the final response.
 */
#pragma once
// From the detector's 300 queries to the reply's boxes: decoding, overlap
// suppression and rounding.
#include <cstdint>
#include <span>
#include <vector>

namespace quibbet::inference {

// Corners in page pixels, with x0 < x1 and y0 < y1 once decoded; the score may be NaN.
struct ScoredBox {
    double x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    double score = 0;
};

struct DetectResponse {
    std::uint64_t width = 0;
    std::uint64_t height = 0;
    std::vector<ScoredBox> panels;
    std::vector<ScoredBox> texts;
};

struct DecodedDetections {
    std::vector<ScoredBox> panels;
    std::vector<ScoredBox> texts;
};

// Each query has two logits and four box values, which gives the lengths required below.
inline constexpr std::size_t detector_queries = 300;
inline constexpr double panel_suppression = 0.6;
// Lower than the panel limit, and compared with the stricter text-mode overlap.
inline constexpr double text_suppression = 0.55;

// `logits` holds 600 values and `boxes` 1,200 (checked by the caller).
DecodedDetections decode_detections(std::span<const float> logits, std::span<const float> boxes, double threshold,
                                    std::uint64_t sx, std::uint64_t sy, std::uint64_t width, std::uint64_t height);
std::vector<ScoredBox> suppress_overlaps(const std::vector<ScoredBox>& boxes, double threshold, bool text_mode);
DetectResponse postprocess_detections(std::vector<ScoredBox> panels, std::vector<ScoredBox> texts,
                                      std::uint64_t width, std::uint64_t height);
void round_boxes(std::vector<ScoredBox>& boxes);
double round_to_decimals(double x, unsigned n);

}  // namespace quibbet::inference
