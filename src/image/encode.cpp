// JPEG and PNG encoding of the images the program writes. JPEG through
// TurboJPEG (baseline, the library's standard quality scaling of the
// Annex K tables), PNG through libpng's classic writer with its defaults.
#include <png.h>
#include <turbojpeg.h>

#include <climits>
#include <csetjmp>
#include <memory>
#include <new>
#include <string>

#include "image/image.hpp"

namespace quibbet::image {
namespace {

void check_layout(std::size_t byte_count, std::size_t width, std::size_t height, std::size_t channels) {
    if (width == 0 || height == 0) throw ImageError("cannot encode an empty image");
    const unsigned __int128 expected = static_cast<unsigned __int128>(width) * height * channels;
    if (expected != byte_count) {
        throw ImageError("image of " + std::to_string(width) + " x " + std::to_string(height) + " pixels holds " +
                         std::to_string(byte_count) + " bytes instead of " + std::to_string(width * height * channels));
    }
}

// ---- JPEG ----

struct TjDeleter {
    void operator()(void* handle) const { tjDestroy(handle); }
};
struct TjBufferDeleter {
    void operator()(unsigned char* buffer) const { tjFree(buffer); }
};

// ---- PNG ----

struct PngSink {
    std::vector<std::uint8_t>* out = nullptr;
    std::string error;
};

extern "C" void png_sink_error(png_structp png, png_const_charp message) {
    auto* sink = static_cast<PngSink*>(png_get_error_ptr(png));
    sink->error = message ? message : "PNG encoding failed";
    png_longjmp(png, 1);
}

extern "C" void png_sink_warning(png_structp, png_const_charp) {}

extern "C" void png_sink_write(png_structp png, png_bytep data, size_t length) {
    auto* sink = static_cast<PngSink*>(png_get_io_ptr(png));
    // No exception may cross libpng's C frames: turn a failed allocation into
    // libpng's own error path.
    bool grown = true;
    try {
        sink->out->insert(sink->out->end(), data, data + length);
    } catch (const std::bad_alloc&) {
        grown = false;
    }
    if (!grown) png_error(png, "out of memory while writing PNG data");
}

extern "C" void png_sink_flush(png_structp) {}

struct PngWriter {
    png_structp png = nullptr;
    png_infop info = nullptr;

    explicit PngWriter(PngSink& sink) {
        png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &sink, png_sink_error, png_sink_warning);
        if (!png) throw ImageError("couldn't create the PNG writer");
        info = png_create_info_struct(png);
        if (!info) {
            png_destroy_write_struct(&png, nullptr);
            throw ImageError("couldn't create the PNG writer");
        }
        png_set_write_fn(png, &sink, png_sink_write, png_sink_flush);
    }
    ~PngWriter() { png_destroy_write_struct(&png, &info); }
    PngWriter(const PngWriter&) = delete;
    PngWriter& operator=(const PngWriter&) = delete;
};

// Holds no object with a destructor between setjmp and the calls that may
// jump back to it.
bool write_png_rows(PngWriter& writer, png_uint_32 width, png_uint_32 height, int color_type, png_bytepp rows) {
    png_structp png = writer.png;
    png_infop info = writer.info;
    if (setjmp(png_jmpbuf(png))) return false;
    png_set_IHDR(png, info, width, height, 8, color_type, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    png_write_image(png, rows);
    png_write_end(png, nullptr);
    return true;
}

std::vector<std::uint8_t> encode_png_pixels(const std::vector<std::uint8_t>& pixels, std::size_t width,
                                            std::size_t height, std::size_t channels, int color_type) {
    check_layout(pixels.size(), width, height, channels);
    // libpng judges its own size limits; this only keeps the cast exact.
    if (width > PNG_UINT_31_MAX || height > PNG_UINT_31_MAX)
        throw ImageError("image of " + std::to_string(width) + " x " + std::to_string(height) +
                         " pixels is too large for PNG");

    std::vector<std::uint8_t> out;
    // Page images compress to a fraction of their raw size; start there and
    // let the rare photograph-like page grow the buffer.
    out.reserve(pixels.size() / 4 + 1024);
    PngSink sink{&out, {}};
    PngWriter writer(sink);

    const std::size_t stride = width * channels;
    std::vector<png_bytep> rows(height);
    // libpng takes non-const row pointers but only reads them when writing.
    auto* base = const_cast<std::uint8_t*>(pixels.data());
    for (std::size_t y = 0; y < height; ++y) rows[y] = base + y * stride;

    if (!write_png_rows(writer, static_cast<png_uint_32>(width), static_cast<png_uint_32>(height), color_type,
                        rows.data()))
        throw ImageError(sink.error);
    return out;
}

}  // namespace

std::vector<std::uint8_t> encode_jpeg(const RgbImage& image, int quality) {
    check_layout(image.pixels.size(), image.width, image.height, 3);
    if (quality < 1 || quality > 100) throw ImageError("JPEG quality " + std::to_string(quality) + " is not 1 to 100");
    // JPEG's frame header stores each dimension in 16 bits.
    if (image.width > 65535 || image.height > 65535)
        throw ImageError("image of " + std::to_string(image.width) + " x " + std::to_string(image.height) +
                         " pixels is too large for JPEG");

    std::unique_ptr<void, TjDeleter> handle(tjInitCompress());
    if (!handle) throw ImageError(tjGetErrorStr2(nullptr));

    // TurboJPEG sizes its own buffer for the worst case with malloc, which
    // commits only the pages the encoder writes; the result is copied out at
    // its final size.
    unsigned char* raw = nullptr;
    unsigned long size = 0;
    const int width = static_cast<int>(image.width);
    const int height = static_cast<int>(image.height);
    const int result = tjCompress2(handle.get(), image.pixels.data(), width, width * 3, height, TJPF_RGB, &raw,
                                   &size, TJSAMP_444, quality, 0);
    std::unique_ptr<unsigned char, TjBufferDeleter> buffer(raw);
    if (result != 0) throw ImageError(tjGetErrorStr2(handle.get()));
    return std::vector<std::uint8_t>(buffer.get(), buffer.get() + size);
}

std::vector<std::uint8_t> encode_png(const RgbImage& image) {
    return encode_png_pixels(image.pixels, image.width, image.height, 3, PNG_COLOR_TYPE_RGB);
}

std::vector<std::uint8_t> encode_png(const RgbaImage& image) {
    return encode_png_pixels(image.pixels, image.width, image.height, 4, PNG_COLOR_TYPE_RGBA);
}

}  // namespace quibbet::image
