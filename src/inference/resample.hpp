#pragma once
// Separable triangle-filter resize of a Plane in 22-bit fixed point, and the
// two model inputs built with it.
#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "inference/plane.hpp"

namespace quibbet::inference {

struct AxisWindow {
    std::size_t first = 0;
    std::size_t count = 0;
};

// The weights of one pass along one axis: for output index i, coefficients
// [i * taps, i * taps + count) apply to inputs first.., 1.0 == 1 << 22.
struct AxisWeights {
    std::vector<AxisWindow> windows;
    std::vector<std::int32_t> coefficients;
    std::size_t taps = 0;
};

AxisWeights triangle_weights(std::size_t in, std::size_t out);
Plane resample_vertical(const Plane& plane, std::size_t out_height);
Plane resample_horizontal(const Plane& plane, std::size_t out_width);
Plane resize_plane(const Plane& plane, std::size_t out_width, std::size_t out_height);

inline constexpr std::size_t detector_side = 640;
inline constexpr std::size_t ocr_side = 224;

struct DetectorPlanes {
    std::vector<Plane> planes;  // each 640 x 640
    std::size_t width = 0;
    std::size_t padded_height = 0;
};

struct DetectorInput {
    std::vector<float> values;  // 3 x 640 x 640, channel-major
    std::size_t width = 0;
    std::size_t padded_height = 0;
};

DetectorPlanes detector_planes(const PageImage& page, double padding_factor);
DetectorInput detector_tensor(const PageImage& page, double padding_factor);

// Nothing when the box, clamped to the page, is under 2 pixels either way.
std::optional<Plane> ocr_crop_plane(const PageImage& page, const std::array<double, 4>& box);
std::optional<std::vector<float>> ocr_crop_tensor(const PageImage& page, const std::array<double, 4>& box);

}  // namespace quibbet::inference
