#pragma once
// Image records of detection and OCR and the small helpers the model inputs
// are built with. Every helper returns a new image and leaves its input as
// it was.
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include "image/image.hpp"

namespace quibbet::inference {

using image::RgbImage;

// One 8-bit channel, row-major, no row padding: pixels.size() == width * height.
struct Plane {
    std::vector<std::uint8_t> pixels;
    std::size_t width = 0;
    std::size_t height = 0;
};

enum class PreprocessVariant { gray = 0, gray_fixed = 1, none = 2 };

// A page as detection and OCR see it: decoded, upright, 8-bit, preprocessed.
// Immutable once made; shared between the page cache and a running job.
struct PageImage {
    std::variant<Plane, RgbImage> pixels;  // Plane for "gray"/"gray-fixed", RgbImage for "none"
    std::uint32_t contrast = 0;
    PreprocessVariant variant = PreprocessVariant::gray;
    std::size_t width = 0;
    std::size_t height = 0;
};

// Builds an RgbImage; a byte count other than width * height * 3 is a broken
// invariant.
RgbImage rgb_image(std::size_t width, std::size_t height, std::vector<std::uint8_t> bytes);

Plane gray_plane(const RgbImage& image);
Plane channel_plane(const RgbImage& image, int channel);

// The gray weights over `count` pixels of 8-bit RGB, into `count` bytes.
void gray_pixels(const std::uint8_t* rgb, std::size_t count, std::uint8_t* gray);

// 256 bins of unsigned 64-bit counts of 8-bit levels.
using LevelHistogram = std::array<std::uint64_t, 256>;
// Adds `count` levels to the histogram.
void count_levels(const std::uint8_t* levels, std::size_t count, LevelHistogram& histogram);
// gray_pixels and count_levels of its result in one pass.
void gray_pixels_counted(const std::uint8_t* rgb, std::size_t count, std::uint8_t* gray, LevelHistogram& histogram);

double histogram_percentile(const std::array<std::uint64_t, 256>& histogram, double percent);
Plane stretch_levels(const Plane& plane, double lo, double hi);
Plane stretch_fixed_levels(const Plane& plane, std::int64_t lo, std::int64_t hi);

PageImage apply_preprocess(RgbImage image, std::uint32_t contrast, PreprocessVariant variant);

// The 256 outputs of a level stretch, one for each input level.
using LevelTable = std::array<std::uint8_t, 256>;
// The stretch of "gray-fixed" at `contrast`; none when it changes nothing.
// Known before any pixel, so a decoder's bands can be leveled as they come.
std::optional<LevelTable> fixed_level_table(std::uint32_t contrast);
// Every byte through the table, in place.
void apply_levels(const LevelTable& table, std::uint8_t* pixels, std::size_t count);

// The page of "gray" or "gray-fixed" from its gray plane, leveled in place;
// `histogram` (of the plane's levels) is read for "gray" only, and a
// "gray-fixed" plane whose bands were leveled as decoded is left as it is.
PageImage gray_page(Plane gray, const LevelHistogram& histogram, std::uint32_t contrast, PreprocessVariant variant,
                    bool fixed_levels_applied);

// x1 and y1 exclusive; bounds must satisfy x0 < x1 <= width, y0 < y1 <= height.
Plane crop_plane(const Plane& plane, std::size_t x0, std::size_t y0, std::size_t x1, std::size_t y1);
RgbImage crop_rgb(const RgbImage& image, std::size_t x0, std::size_t y0, std::size_t x1, std::size_t y1);
Plane pad_plane_bottom(const Plane& plane, std::size_t rows, std::uint8_t value);

}  // namespace quibbet::inference
