#pragma once
// PNG files as libpng writes them, for tests of code that reads PNGs: any
// colour type and depth, interlaced or not, with the chunks a page may carry.
#include <png.h>

#include <cstdint>
#include <optional>
#include <vector>

namespace quibbet::testing {

struct PngFixture {
    int color_type;
    int bit_depth;
    std::size_t width, height;
    std::vector<std::uint8_t> samples;  // rows, bytes as stored (16-bit big-endian)
    std::vector<png_color> palette = {};
    // A tRNS chunk: palette alphas, or the one transparent gray or RGB colour.
    std::vector<std::uint8_t> palette_alpha = {};
    std::optional<png_color_16> transparent = std::nullopt;
    bool interlaced = false;
    std::vector<std::uint8_t> exif = {};  // an eXIf chunk's TIFF block, when not empty
};

inline std::vector<std::uint8_t> write_png(const PngFixture& fixture) {
    std::vector<std::uint8_t> out;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    png_set_write_fn(
        png, &out,
        [](png_structp p, png_bytep data, png_size_t size) {
            auto* file = static_cast<std::vector<std::uint8_t>*>(png_get_io_ptr(p));
            file->insert(file->end(), data, data + size);
        },
        nullptr);
    png_set_IHDR(png, info, static_cast<png_uint_32>(fixture.width), static_cast<png_uint_32>(fixture.height),
                 fixture.bit_depth, fixture.color_type, fixture.interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    if (!fixture.palette.empty())
        png_set_PLTE(png, info, fixture.palette.data(), static_cast<int>(fixture.palette.size()));
    if (!fixture.palette_alpha.empty() || fixture.transparent) {
        png_color_16 color = fixture.transparent.value_or(png_color_16{});
        png_set_tRNS(png, info, fixture.palette_alpha.empty() ? nullptr : fixture.palette_alpha.data(),
                     static_cast<int>(fixture.palette_alpha.size()), fixture.transparent ? &color : nullptr);
    }
    if (!fixture.exif.empty())
        png_set_eXIf_1(png, info, static_cast<png_uint_32>(fixture.exif.size()),
                       const_cast<png_bytep>(fixture.exif.data()));
    png_write_info(png, info);
    // png_write_image makes the passes of an interlaced image itself.
    const std::size_t row_bytes = fixture.samples.size() / fixture.height;
    std::vector<png_bytep> rows(fixture.height);
    for (std::size_t y = 0; y < fixture.height; ++y)
        rows[y] = const_cast<png_bytep>(fixture.samples.data() + y * row_bytes);
    png_write_image(png, rows.data());
    png_write_end(png, info);
    png_destroy_write_struct(&png, &info);
    return out;
}

}  // namespace quibbet::testing
