#include "inference/plane.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace quibbet::inference {
namespace {

[[noreturn]] void broken(const char* what) {
    // A broken invariant is a programming error, never bad input: stop here.
    std::fprintf(stderr, "%s\n", what);
    std::abort();
}

}  // namespace

RgbImage rgb_image(std::size_t width, std::size_t height, std::vector<std::uint8_t> bytes) {
    if (bytes.size() != width * height * 3) broken("rgb image of the wrong size");
    RgbImage image;
    image.pixels = std::move(bytes);
    image.width = width;
    image.height = height;
    return image;
}

Plane gray_plane(const RgbImage& image) {
    Plane out;
    out.width = image.width;
    out.height = image.height;
    const std::size_t n = image.width * image.height;
    out.pixels.resize(n);
    const std::uint8_t* src = image.pixels.data();
    std::uint8_t* dst = out.pixels.data();
    for (std::size_t i = 0; i < n; ++i, src += 3) {
        const std::uint32_t v = 19595u * src[0] + 38470u * src[1] + 7471u * src[2] + 32768u;
        dst[i] = static_cast<std::uint8_t>(v >> 16);
    }
    return out;
}

Plane channel_plane(const RgbImage& image, int channel) {
    Plane out;
    out.width = image.width;
    out.height = image.height;
    const std::size_t n = image.width * image.height;
    out.pixels.resize(n);
    const std::uint8_t* src = image.pixels.data() + channel;
    for (std::size_t i = 0; i < n; ++i) out.pixels[i] = src[i * 3];
    return out;
}

double histogram_percentile(const std::array<std::uint64_t, 256>& histogram, double percent) {
    std::uint64_t n = 0;
    for (std::uint64_t c : histogram) n += c;
    if (n == 0) return 0.0;
    const double last = static_cast<double>(n - 1);
    const double r = (percent / 100.0) * last;
    std::uint64_t lower, upper;
    double t = 0.0;
    if (r >= last) {
        lower = upper = n - 1;
    } else if (r < 0.0) {
        lower = upper = 0;
    } else {
        const double k = std::floor(r);
        lower = static_cast<std::uint64_t>(k);
        upper = lower + 1;
        t = r - k;
    }
    auto value_of_rank = [&](std::uint64_t rank) {
        std::uint64_t cumulative = 0;
        for (std::size_t j = 0; j < 256; ++j) {
            cumulative += histogram[j];
            if (cumulative > rank) return static_cast<double>(j);
        }
        return 255.0;
    };
    const double a = value_of_rank(lower);
    const double b = value_of_rank(upper);
    if (t < 0.5) return a + t * (b - a);
    return b - (1.0 - t) * (b - a);
}

Plane stretch_levels(const Plane& plane, double lo, double hi) {
    if (lo >= hi) return plane;
    const double d = hi - lo;
    // Only 256 inputs: compute each once, with exactly the per-pixel steps.
    std::uint8_t table[256];
    for (int v = 0; v < 256; ++v) {
        double x = (static_cast<double>(v) - lo) / d;
        x = std::max(x, 0.0);
        x = std::min(x, 1.0);
        x = x * 255.0;
        table[v] = static_cast<std::uint8_t>(std::clamp(static_cast<int>(x), 0, 255));
    }
    Plane out;
    out.width = plane.width;
    out.height = plane.height;
    out.pixels.resize(plane.pixels.size());
    for (std::size_t i = 0; i < plane.pixels.size(); ++i) out.pixels[i] = table[plane.pixels[i]];
    return out;
}

Plane stretch_fixed_levels(const Plane& plane, std::int64_t lo, std::int64_t hi) {
    if (hi - lo <= 0) return plane;
    const float flo = static_cast<float>(lo);
    const float span = static_cast<float>(hi - lo);
    std::uint8_t table[256];
    for (int v = 0; v < 256; ++v) {
        float x = (static_cast<float>(v) - flo) / span;
        x = std::max(x, 0.0f);
        x = std::min(x, 1.0f);
        x = x * 255.0f;
        table[v] = static_cast<std::uint8_t>(std::clamp(static_cast<int>(x), 0, 255));
    }
    Plane out;
    out.width = plane.width;
    out.height = plane.height;
    out.pixels.resize(plane.pixels.size());
    for (std::size_t i = 0; i < plane.pixels.size(); ++i) out.pixels[i] = table[plane.pixels[i]];
    return out;
}

PageImage apply_preprocess(RgbImage image, std::uint32_t contrast, PreprocessVariant variant) {
    PageImage page;
    page.contrast = contrast;
    page.variant = variant;
    page.width = image.width;
    page.height = image.height;
    switch (variant) {
        case PreprocessVariant::none:
            page.pixels = std::move(image);
            break;
        case PreprocessVariant::gray: {
            Plane gray = gray_plane(image);
            std::array<std::uint64_t, 256> histogram{};
            for (std::uint8_t v : gray.pixels) ++histogram[v];
            const double lo = histogram_percentile(histogram, 2.0);
            const double hi = histogram_percentile(histogram, 98.0);
            page.pixels = lo >= hi ? std::move(gray) : stretch_levels(gray, lo, hi);
            break;
        }
        case PreprocessVariant::gray_fixed:
            page.pixels = stretch_fixed_levels(gray_plane(image), contrast, 255 - static_cast<std::int64_t>(contrast));
            break;
    }
    return page;
}

Plane crop_plane(const Plane& plane, std::size_t x0, std::size_t y0, std::size_t x1, std::size_t y1) {
    if (!(x0 < x1 && x1 <= plane.width && y0 < y1 && y1 <= plane.height)) broken("crop out of bounds");
    Plane out;
    out.width = x1 - x0;
    out.height = y1 - y0;
    out.pixels.resize(out.width * out.height);
    for (std::size_t y = y0; y < y1; ++y) {
        std::memcpy(out.pixels.data() + (y - y0) * out.width, plane.pixels.data() + y * plane.width + x0, out.width);
    }
    return out;
}

RgbImage crop_rgb(const RgbImage& image, std::size_t x0, std::size_t y0, std::size_t x1, std::size_t y1) {
    if (!(x0 < x1 && x1 <= image.width && y0 < y1 && y1 <= image.height)) broken("crop out of bounds");
    RgbImage out;
    out.width = x1 - x0;
    out.height = y1 - y0;
    out.pixels.resize(out.width * out.height * 3);
    for (std::size_t y = y0; y < y1; ++y) {
        std::memcpy(out.pixels.data() + (y - y0) * out.width * 3, image.pixels.data() + (y * image.width + x0) * 3,
                    out.width * 3);
    }
    return out;
}

Plane pad_plane_bottom(const Plane& plane, std::size_t rows, std::uint8_t value) {
    Plane out = plane;
    if (rows == 0) return out;
    out.height += rows;
    out.pixels.resize(out.width * out.height, value);
    return out;
}

}  // namespace quibbet::inference
