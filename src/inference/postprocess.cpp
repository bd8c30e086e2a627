/*
 * Turns raw detector output into the boxes of a reply. Decoding splits the queries into panel and
 * text candidates in page pixels, and postprocess_detections then takes each list by itself
 * through greedy overlap suppression and rounding. The functions share no state, and everything
 * passes through ScoredBox lists. NaN needs care along the way: a NaN coordinate becomes 0, while
 * a NaN score can survive to the end.
 */
#include "inference/postprocess.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <numeric>

namespace quibbet::inference {

// sx and sy scale the box fractions to pixels, while width and height only limit the result, so
// the two pairs may differ.
DecodedDetections decode_detections(std::span<const float> logits, std::span<const float> boxes, double threshold,
                                    std::uint64_t sx, std::uint64_t sy, std::uint64_t width, std::uint64_t height) {
    DecodedDetections out;
    const double w_limit = static_cast<double>(width);
    const double h_limit = static_cast<double>(height);
    auto clamp = [](double v, double limit) {
        if (!(v > 0.0)) v = 0.0;  // NaN too
        if (v > limit) v = limit;
        return v;
    };
    for (std::size_t q = 0; q < detector_queries; ++q) {
        const float p0 = 1.0f / (1.0f + std::exp(-logits[2 * q]));
        const float p1 = 1.0f / (1.0f + std::exp(-logits[2 * q + 1]));
        // A tie counts as panel. So does a NaN in either logit, since the comparison is then
        // false.
        const bool is_text = p1 > p0;
        const double score = static_cast<double>(is_text ? p1 : p0);
        // A score equal to the threshold is kept, and so is a NaN score, because no comparison
        // with NaN is true.
        if (threshold > score) continue;
        // Each box is a centre and a size: cx 0.5 and w 0.2 with sx 1000 give x from 400 to 600.
        const double cx = boxes[4 * q], cy = boxes[4 * q + 1], w = boxes[4 * q + 2], h = boxes[4 * q + 3];
        const double fx = static_cast<double>(sx), fy = static_cast<double>(sy);
        const double x0 = clamp((cx - w * 0.5) * fx, w_limit);
        const double x1 = clamp((cx + w * 0.5) * fx, w_limit);
        const double y0 = clamp((cy - h * 0.5) * fy, h_limit);
        const double y1 = clamp((cy + h * 0.5) * fy, h_limit);
        // Tested after clamping, so a box wholly outside the page has collapsed to zero width or
        // height and is dropped here.
        if (x1 - x0 < 1.0 || y1 - y0 < 1.0) continue;
        (is_text ? out.texts : out.panels).push_back({x0, y0, x1, y1, score});
    }
    return out;
}

namespace {

// Text mode also measures the share of the smaller box that is covered. A 10x10 box inside a 20x20
// one has an IoU of 100/400 = 0.25 but scores 1.0 in text mode, so it counts as a duplicate.
double overlap(const ScoredBox& a, const ScoredBox& b, bool text_mode) {
    const double iw = std::min(a.x1, b.x1) - std::max(a.x0, b.x0);
    const double ih = std::min(a.y1, b.y1) - std::max(a.y0, b.y0);
    // Past this test both boxes have positive sides, so neither division below can be by zero.
    if (iw <= 0.0 || ih <= 0.0) return 0.0;
    const double inter = iw * ih;
    const double area_a = (a.x1 - a.x0) * (a.y1 - a.y0);
    const double area_b = (b.x1 - b.x0) * (b.y1 - b.y0);
    const double iou = inter / ((area_a + area_b) - inter);
    if (!text_mode) return iou;
    return std::max(iou, inter / std::min(area_a, area_b));
}

}  // namespace

std::vector<ScoredBox> suppress_overlaps(const std::vector<ScoredBox>& boxes, double threshold, bool text_mode) {
    if (boxes.empty()) return {};
    // A NaN score is never greater than another, so the comparator would not
    // be a strict weak order; NaN scores are ordered as lowest, after every
    // number, keeping their decoding order among themselves.
    std::vector<std::size_t> order(boxes.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    // The sort is stable, so boxes of equal score keep their input order and the result is
    // repeatable.
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        const double sa = boxes[a].score, sb = boxes[b].score;
        const bool na = std::isnan(sa), nb = std::isnan(sb);
        if (na || nb) return !na && nb;
        return sa > sb;
    });
    std::vector<ScoredBox> kept;
    for (std::size_t index : order) {
        const ScoredBox& box = boxes[index];
        bool keep = true;
        // Only boxes already kept are compared: a dropped box suppresses nothing, even where it
        // overlaps a later one. An overlap equal to the threshold is allowed.
        for (const ScoredBox& k : kept) {
            if (overlap(box, k, text_mode) > threshold) {
                keep = false;
                break;
            }
        }
        if (keep) kept.push_back(box);
    }
    return kept;
}

double round_to_decimals(double x, unsigned n) {
    if (!std::isfinite(x)) return x;
    // Fixed notation with n digits (exact value rounded, ties to even), read
    // back correctly rounded: independent of the process locale.
    char text[400];
    const auto written = std::to_chars(text, text + sizeof text, x, std::chars_format::fixed, static_cast<int>(n));
    // If the digits do not fit the buffer, the value is returned unrounded.
    if (written.ec != std::errc()) return x;
    double back = x;
    std::from_chars(text, written.ptr, back);
    return back;
}

void round_boxes(std::vector<ScoredBox>& boxes) {
    for (ScoredBox& b : boxes) {
        b.x0 = round_to_decimals(b.x0, 1);
        b.y0 = round_to_decimals(b.y0, 1);
        b.x1 = round_to_decimals(b.x1, 1);
        b.y1 = round_to_decimals(b.y1, 1);
        b.score = round_to_decimals(b.score, 4);
    }
}

DetectResponse postprocess_detections(std::vector<ScoredBox> panels, std::vector<ScoredBox> texts,
                                      std::uint64_t width, std::uint64_t height) {
    DetectResponse response;
    response.width = width;
    response.height = height;
    // Suppression runs before rounding, so overlaps are measured on the exact coordinates.
    response.panels = suppress_overlaps(panels, panel_suppression, false);
    round_boxes(response.panels);
    response.texts = suppress_overlaps(texts, text_suppression, true);
    round_boxes(response.texts);
    return response;
}

}  // namespace quibbet::inference
