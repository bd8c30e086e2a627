#include "inference/resample.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>

namespace quibbet::inference {
namespace {

constexpr double fixed_one = 4194304.0;  // 1 << 22
constexpr std::int32_t fixed_half = 2097152;

std::uint8_t clamp_byte(std::int32_t accumulator) {
    const std::int32_t v = accumulator >> 22;
    return static_cast<std::uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v);
}

}  // namespace

AxisWeights triangle_weights(std::size_t in, std::size_t out) {
    const double scale = static_cast<double>(in) / static_cast<double>(out);
    const double fs = std::max(1.0, scale);
    const std::size_t taps = 2 * static_cast<std::size_t>(std::ceil(fs)) + 1;
    const double ss = 1.0 / fs;

    AxisWeights weights;
    weights.taps = taps;
    weights.windows.resize(out);
    std::vector<double> k(out * taps, 0.0);
    for (std::size_t i = 0; i < out; ++i) {
        const double center = (static_cast<double>(i) + 0.5) * scale;
        std::int64_t first = static_cast<std::int64_t>((center - fs) + 0.5);
        if (first < 0) first = 0;
        std::int64_t end = static_cast<std::int64_t>((fs + center) + 0.5);
        if (end > static_cast<std::int64_t>(in)) end = static_cast<std::int64_t>(in);
        const std::size_t count = end > first ? static_cast<std::size_t>(end - first) : 0;
        weights.windows[i] = {static_cast<std::size_t>(first), std::min(count, taps)};
        double* row = &k[i * taps];
        double sum = 0.0;
        for (std::size_t j = 0; j < weights.windows[i].count; ++j) {
            const double x = static_cast<double>(first + static_cast<std::int64_t>(j));
            const double w = ((x - center) + 0.5) * ss;
            const double a = std::fabs(w);
            row[j] = a < 1.0 ? 1.0 - a : 0.0;
            sum += row[j];
        }
        if (sum != 0.0) {
            for (std::size_t j = 0; j < weights.windows[i].count; ++j) row[j] = row[j] / sum;
        }
    }
    weights.coefficients.resize(out * taps);
    for (std::size_t i = 0; i < k.size(); ++i) {
        const double scaled = k[i] < 0.0 ? k[i] * fixed_one - 0.5 : k[i] * fixed_one + 0.5;
        const double held = std::clamp(std::trunc(scaled), double(std::numeric_limits<std::int32_t>::min()),
                                       double(std::numeric_limits<std::int32_t>::max()));
        weights.coefficients[i] = static_cast<std::int32_t>(held);
    }
    return weights;
}

Plane resample_vertical(const Plane& plane, std::size_t out_height) {
    const AxisWeights weights = triangle_weights(plane.height, out_height);
    Plane out;
    out.width = plane.width;
    out.height = out_height;
    out.pixels.resize(out.width * out_height);
    const std::size_t w = plane.width;
    std::vector<std::int32_t> accumulator(w);
    for (std::size_t y = 0; y < out_height; ++y) {
        const AxisWindow window = weights.windows[y];
        const std::int32_t* k = &weights.coefficients[y * weights.taps];
        std::fill(accumulator.begin(), accumulator.end(), fixed_half);
        // Row by row, so the inner loop runs along contiguous bytes.
        for (std::size_t j = 0; j < window.count; ++j) {
            const std::uint8_t* src = &plane.pixels[(window.first + j) * w];
            const std::int32_t c = k[j];
            for (std::size_t x = 0; x < w; ++x) accumulator[x] += static_cast<std::int32_t>(src[x]) * c;
        }
        std::uint8_t* dst = &out.pixels[y * w];
        for (std::size_t x = 0; x < w; ++x) dst[x] = clamp_byte(accumulator[x]);
    }
    return out;
}

Plane resample_horizontal(const Plane& plane, std::size_t out_width) {
    const AxisWeights weights = triangle_weights(plane.width, out_width);
    Plane out;
    out.width = out_width;
    out.height = plane.height;
    out.pixels.resize(out_width * plane.height);
    for (std::size_t y = 0; y < plane.height; ++y) {
        const std::uint8_t* src = &plane.pixels[y * plane.width];
        std::uint8_t* dst = &out.pixels[y * out_width];
        for (std::size_t x = 0; x < out_width; ++x) {
            const AxisWindow window = weights.windows[x];
            const std::int32_t* k = &weights.coefficients[x * weights.taps];
            const std::uint8_t* s = src + window.first;
            std::int32_t accumulator = fixed_half;
            for (std::size_t j = 0; j < window.count; ++j) accumulator += static_cast<std::int32_t>(s[j]) * k[j];
            dst[x] = clamp_byte(accumulator);
        }
    }
    return out;
}

Plane resize_plane(const Plane& plane, std::size_t out_width, std::size_t out_height) {
    if (plane.width == 0 || plane.height == 0 || out_width == 0 || out_height == 0) {
        std::fprintf(stderr, "resize of an empty plane\n");
        std::abort();
    }
    // A plane far taller than wide that loses height shrinks first, so the
    // horizontal pass does not run over every one of its many rows.
    if (plane.width * 100 < plane.height && out_height < plane.height) {
        Plane tall = resample_vertical(plane, out_height);
        return plane.width != out_width ? resample_horizontal(tall, out_width) : tall;
    }
    if (plane.width != out_width) {
        Plane wide = resample_horizontal(plane, out_width);
        return plane.height != out_height ? resample_vertical(wide, out_height) : wide;
    }
    if (plane.height != out_height) return resample_vertical(plane, out_height);
    return plane;
}

DetectorPlanes detector_planes(const PageImage& page, double padding_factor) {
    std::size_t rows = 0;
    if (padding_factor > 0.0) {
        const double r = std::nearbyint(padding_factor * static_cast<double>(std::max(page.width, page.height)));
        rows = r > 0.0 ? static_cast<std::size_t>(r) : 0;
    }
    DetectorPlanes out;
    out.width = page.width;
    out.padded_height = page.height + rows;
    // The page's own gray plane is resized in place of a copy.
    auto add = [&](const Plane& source) {
        out.planes.push_back(rows > 0 ? resize_plane(pad_plane_bottom(source, rows, 255), detector_side, detector_side)
                                      : resize_plane(source, detector_side, detector_side));
    };
    if (const auto* rgb = std::get_if<RgbImage>(&page.pixels)) {
        for (int c = 0; c < 3; ++c) add(channel_plane(*rgb, c));
    } else {
        add(std::get<Plane>(page.pixels));
    }
    return out;
}

DetectorInput detector_tensor(const PageImage& page, double padding_factor) {
    DetectorPlanes planes = detector_planes(page, padding_factor);
    DetectorInput input;
    input.width = planes.width;
    input.padded_height = planes.padded_height;
    constexpr std::size_t area = detector_side * detector_side;
    input.values.resize(3 * area);
    float table[256];
    for (int v = 0; v < 256; ++v) table[v] = static_cast<float>(v) / 255.0f;
    for (std::size_t c = 0; c < 3; ++c) {
        const Plane& plane = planes.planes[std::min(c, planes.planes.size() - 1)];
        float* dst = &input.values[c * area];
        for (std::size_t i = 0; i < area; ++i) dst[i] = table[plane.pixels[i]];
    }
    return input;
}

std::optional<Plane> ocr_crop_plane(const PageImage& page, const std::array<double, 4>& box) {
    const double W = static_cast<double>(page.width);
    const double H = static_cast<double>(page.height);
    const auto [x0, y0, x1, y1] = box;
    const double x_lo = std::max(std::min(x0, x1), 0.0);
    const double x_hi = std::min(std::max(x0, x1), W);
    const double y_lo = std::max(std::min(y0, y1), 0.0);
    const double y_hi = std::min(std::max(y0, y1), H);
    // Written so that a NaN coordinate also gives no input.
    if (!(x_hi - x_lo >= 2.0) || !(y_hi - y_lo >= 2.0)) return std::nullopt;
    const auto cx0 = static_cast<std::size_t>(x_lo), cx1 = static_cast<std::size_t>(x_hi);
    const auto cy0 = static_cast<std::size_t>(y_lo), cy1 = static_cast<std::size_t>(y_hi);
    Plane crop;
    if (const auto* rgb = std::get_if<RgbImage>(&page.pixels)) {
        crop = gray_plane(crop_rgb(*rgb, cx0, cy0, cx1, cy1));
    } else {
        crop = crop_plane(std::get<Plane>(page.pixels), cx0, cy0, cx1, cy1);
    }
    return resize_plane(crop, ocr_side, ocr_side);
}

std::optional<std::vector<float>> ocr_crop_tensor(const PageImage& page, const std::array<double, 4>& box) {
    std::optional<Plane> plane = ocr_crop_plane(page, box);
    if (!plane) return std::nullopt;
    float table[256];
    for (int v = 0; v < 256; ++v) {
        const float scaled = static_cast<float>(static_cast<double>(v) * 0.00392156862745098);
        table[v] = (scaled + -0.5f) * 2.0f;
    }
    constexpr std::size_t area = ocr_side * ocr_side;
    std::vector<float> values(3 * area);
    for (std::size_t i = 0; i < area; ++i) values[i] = table[plane->pixels[i]];
    std::copy_n(values.begin(), area, values.begin() + area);
    std::copy_n(values.begin(), area, values.begin() + 2 * area);
    return values;
}

}  // namespace quibbet::inference
