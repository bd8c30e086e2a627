// PNG and JPEG decoding into 8-bit RGB. JPEG through TurboJPEG, PNG through
// libpng's classic interface (the simplified one composites alpha and
// applies gamma, which would change the pixels).
#include <png.h>
#include <turbojpeg.h>

#include <csetjmp>
#include <cstring>
#include <memory>
#include <string>

#include "image/image.hpp"

namespace quibbet::image {
namespace {

constexpr std::uint8_t png_signature[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};

// Refuses, before any allocation, an image whose decoded pixels would pass
// the limit. Works in 128-bit so no header value can overflow the check.
void check_memory_limit(std::size_t width, std::size_t height, std::size_t bytes_per_pixel) {
    const unsigned __int128 need =
        static_cast<unsigned __int128>(width) * height * bytes_per_pixel;
    if (need > decode_memory_limit) {
        throw ImageError("image of " + std::to_string(width) + " x " + std::to_string(height) +
                         " pixels needs more than the decoding memory limit of " +
                         std::to_string(decode_memory_limit) + " bytes");
    }
}

// ---- JPEG ----

struct TjDeleter {
    void operator()(void* handle) const { tjDestroy(handle); }
};
using TjHandle = std::unique_ptr<void, TjDeleter>;

TjHandle tj_decompressor() {
    TjHandle handle(tjInitDecompress());
    if (!handle) throw ImageError(tjGetErrorStr2(nullptr));
    return handle;
}

struct JpegHeader {
    std::size_t width = 0;
    std::size_t height = 0;
    int colorspace = TJCS_RGB;
};

JpegHeader jpeg_header(tjhandle handle, std::span<const std::uint8_t> file) {
    int width = 0, height = 0, subsampling = 0, colorspace = 0;
    if (tjDecompressHeader3(handle, file.data(), file.size(), &width, &height, &subsampling,
                            &colorspace) != 0) {
        throw ImageError(tjGetErrorStr2(handle));
    }
    if (width <= 0 || height <= 0) throw ImageError("JPEG header gives no image size");
    return {static_cast<std::size_t>(width), static_cast<std::size_t>(height), colorspace};
}

bool is_cmyk(int colorspace) { return colorspace == TJCS_CMYK || colorspace == TJCS_YCCK; }

RgbImage decode_jpeg(std::span<const std::uint8_t> file) {
    TjHandle handle = tj_decompressor();
    const JpegHeader header = jpeg_header(handle.get(), file);
    const bool cmyk = is_cmyk(header.colorspace);
    check_memory_limit(header.width, header.height, cmyk ? 4 : 3);

    // Warnings (a truncated or damaged scan) are failures: a page half made
    // of grey filler would be read as if it were whole.
    const int flags = TJFLAG_STOPONWARNING;
    std::vector<std::uint8_t> decoded(header.width * header.height * (cmyk ? 4 : 3));
    if (tjDecompress2(handle.get(), file.data(), file.size(), decoded.data(),
                      static_cast<int>(header.width), 0, static_cast<int>(header.height),
                      cmyk ? TJPF_CMYK : TJPF_RGB, flags) != 0) {
        throw ImageError(tjGetErrorStr2(handle.get()));
    }
    RgbImage image;
    image.width = header.width;
    image.height = header.height;
    if (!cmyk) {
        image.pixels = std::move(decoded);
        return image;
    }
    // CMYK JPEGs are stored inverted (the Adobe convention), so each colour
    // is the product of its inverted ink and inverted black, rounded.
    image.pixels.resize(header.width * header.height * 3);
    const std::size_t n = header.width * header.height;
    for (std::size_t i = 0; i < n; ++i) {
        const unsigned k = decoded[i * 4 + 3];
        for (std::size_t c = 0; c < 3; ++c) {
            image.pixels[i * 3 + c] = static_cast<std::uint8_t>((decoded[i * 4 + c] * k + 127) / 255);
        }
    }
    return image;
}

// ---- PNG ----

struct PngSource {
    std::span<const std::uint8_t> file;
    std::size_t position = 0;
    char message[256] = {};
};

extern "C" void png_on_error(png_structp png, png_const_charp message) {
    auto* source = static_cast<PngSource*>(png_get_error_ptr(png));
    std::snprintf(source->message, sizeof source->message, "%s", message ? message : "PNG error");
    png_longjmp(png, 1);
}

extern "C" void png_on_warning(png_structp, png_const_charp) {}

extern "C" void png_on_read(png_structp png, png_bytep out, size_t length) {
    auto* source = static_cast<PngSource*>(png_get_io_ptr(png));
    if (length > source->file.size() - source->position) png_error(png, "unexpected end of PNG data");
    std::memcpy(out, source->file.data() + source->position, length);
    source->position += length;
}

struct PngReader {
    png_structp png = nullptr;
    png_infop info = nullptr;
    PngReader(const PngReader&) = delete;
    PngReader& operator=(const PngReader&) = delete;
    explicit PngReader(PngSource& source) {
        png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &source, png_on_error, png_on_warning);
        if (!png) throw ImageError("cannot create a PNG decoder");
        info = png_create_info_struct(png);
        if (!info) {
            png_destroy_read_struct(&png, nullptr, nullptr);
            throw ImageError("cannot create a PNG decoder");
        }
        png_set_read_fn(png, &source, png_on_read);
        // No image size limit of libpng's own: the memory limit decides.
        png_set_user_limits(png, 0x7fffffff, 0x7fffffff);
    }
    ~PngReader() { png_destroy_read_struct(&png, &info, nullptr); }
};

// Everything that libpng may longjmp out of lives in this one function, with
// every C++ object owned by the caller, so no destructor is ever skipped.
// Returns false with the source's message set on failure. With
// `header_only` it stops after the header.
bool run_png(PngReader& reader, bool header_only, std::size_t& width, std::size_t& height,
             std::vector<png_bytep>& rows) {
    png_structp png = reader.png;
    png_infop info = reader.info;
    if (setjmp(png_jmpbuf(png))) return false;
    png_read_info(png, info);
    width = png_get_image_width(png, info);
    height = png_get_image_height(png, info);
    if (header_only) return true;

    // To 8-bit RGB: palette and low bit depths expanded, 16 bits scaled with
    // rounding, alpha dropped (not composited), gray copied to R, G and B.
    png_set_expand(png);
    png_set_scale_16(png);
    png_set_strip_alpha(png);
    png_set_gray_to_rgb(png);
    png_set_interlace_handling(png);
    png_read_update_info(png, info);
    if (png_get_channels(png, info) != 3 || png_get_bit_depth(png, info) != 8 ||
        png_get_rowbytes(png, info) != width * 3) {
        png_error(png, "unexpected PNG layout after conversion");
    }
    png_read_image(png, rows.data());
    return true;
}

void png_size(std::span<const std::uint8_t> file, std::size_t& width, std::size_t& height) {
    PngSource source{file};
    PngReader reader(source);
    std::vector<png_bytep> rows;
    if (!run_png(reader, true, width, height, rows)) throw ImageError(source.message);
}

RgbImage decode_png(std::span<const std::uint8_t> file) {
    std::size_t width = 0, height = 0;
    png_size(file, width, height);
    check_memory_limit(width, height, 3);

    RgbImage image;
    image.width = width;
    image.height = height;
    image.pixels.resize(width * height * 3);
    std::vector<png_bytep> rows(height);
    for (std::size_t y = 0; y < height; ++y) rows[y] = image.pixels.data() + y * width * 3;

    PngSource source{file};
    PngReader reader(source);
    if (!run_png(reader, false, width, height, rows)) {
        throw ImageError(source.message);
    }
    return image;
}

}  // namespace

ImageFormat sniff_format(std::span<const std::uint8_t> leading_bytes) {
    if (leading_bytes.size() >= sizeof png_signature &&
        std::memcmp(leading_bytes.data(), png_signature, sizeof png_signature) == 0) {
        return ImageFormat::png;
    }
    if (leading_bytes.size() >= 3 && leading_bytes[0] == 0xFF && leading_bytes[1] == 0xD8 &&
        leading_bytes[2] == 0xFF) {
        return ImageFormat::jpeg;
    }
    return ImageFormat::unknown;
}

ImageSize read_size(std::span<const std::uint8_t> file, ImageFormat format) {
    ImageSize size;
    switch (format) {
        case ImageFormat::jpeg: {
            TjHandle handle = tj_decompressor();
            const JpegHeader header = jpeg_header(handle.get(), file);
            size.width = header.width;
            size.height = header.height;
            return size;
        }
        case ImageFormat::png:
            png_size(file, size.width, size.height);
            return size;
        case ImageFormat::unknown:
            break;
    }
    throw ImageError("the image format could not be determined");
}

RgbImage decode_rgb(std::span<const std::uint8_t> file, ImageFormat format) {
    switch (format) {
        case ImageFormat::jpeg:
            return decode_jpeg(file);
        case ImageFormat::png:
            return decode_png(file);
        case ImageFormat::unknown:
            break;
    }
    throw ImageError("the image format could not be determined");
}

}  // namespace quibbet::image
