// PNG and JPEG decoding into 8-bit RGB, band by band. JPEG through libjpeg's
// scanline interface (TurboJPEG reads the header), PNG through libpng's
// classic interface (the simplified one composites alpha and applies gamma,
// which would change the pixels).
#include <png.h>
#include <turbojpeg.h>

#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include "image/image.hpp"
#include "image/pixel_buffer.hpp"

// After <cstdio>: jpeglib.h uses FILE and size_t without including them.
#include <jpeglib.h>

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

// The size from the header alone; TurboJPEG's header reader gives the
// texts that opening a decoder on a broken file reports.
ImageSize jpeg_header(tjhandle handle, std::span<const std::uint8_t> file) {
    int width = 0, height = 0, subsampling = 0, colorspace = 0;
    if (tjDecompressHeader3(handle, file.data(), file.size(), &width, &height, &subsampling,
                            &colorspace) != 0) {
        throw ImageError(tjGetErrorStr2(handle));
    }
    if (width <= 0 || height <= 0) throw ImageError("JPEG header gives no image size");
    return {static_cast<std::size_t>(width), static_cast<std::size_t>(height)};
}

// Bands of this many rows: a multiple of every JPEG's row group (at most 16
// rows), small enough to stay in the cache.
constexpr std::size_t band_rows = 16;

// CMYK JPEGs are stored inverted (the Adobe convention), so each colour is
// the product of its inverted ink and inverted black, rounded.
void cmyk_to_rgb(const std::uint8_t* cmyk, std::size_t pixels, std::uint8_t* rgb) {
    for (std::size_t i = 0; i < pixels; ++i, cmyk += 4, rgb += 3) {
        const unsigned k = cmyk[3];
        for (std::size_t c = 0; c < 3; ++c) rgb[c] = static_cast<std::uint8_t>((cmyk[c] * k + 127) / 255);
    }
}

struct JpegErrors {
    jpeg_error_mgr manager;
    std::jmp_buf jump;
    char message[JMSG_LENGTH_MAX] = {};
};

extern "C" void jpeg_on_error(j_common_ptr cinfo) {
    auto* errors = reinterpret_cast<JpegErrors*>(cinfo->err);
    (*cinfo->err->format_message)(cinfo, errors->message);
    std::longjmp(errors->jump, 1);
}

// Warnings (a truncated or damaged scan) are failures: a page half made of
// grey filler would be read as if it were whole. Trace messages are dropped.
extern "C" void jpeg_on_message(j_common_ptr cinfo, int level) {
    if (level < 0) jpeg_on_error(cinfo);
}

struct JpegDecoder {
    jpeg_decompress_struct info{};
    JpegErrors errors;
    bool created = false;
    JpegDecoder() = default;
    JpegDecoder(const JpegDecoder&) = delete;
    JpegDecoder& operator=(const JpegDecoder&) = delete;
    ~JpegDecoder() {
        if (created) jpeg_destroy_decompress(&info);
    }
};

void use_error_handlers(JpegDecoder& decoder) {
    decoder.info.err = jpeg_std_error(&decoder.errors.manager);
    decoder.errors.manager.error_exit = jpeg_on_error;
    decoder.errors.manager.emit_message = jpeg_on_message;
}

// Only after the caller's setjmp: libjpeg may jump out of it.
void read_jpeg_header(JpegDecoder& decoder, std::span<const std::uint8_t> file) {
    jpeg_create_decompress(&decoder.info);
    decoder.created = true;
    jpeg_mem_src(&decoder.info, file.data(), static_cast<unsigned long>(file.size()));
    jpeg_read_header(&decoder.info, TRUE);
}

// Everything that libjpeg may longjmp out of lives in this one function,
// with every C++ object owned by the caller, so no destructor is skipped.
// Returns false with the decoder's message set on failure.
bool run_jpeg(JpegDecoder& decoder, std::span<const std::uint8_t> file, unsigned reduce, RgbRowSink& sink,
              std::vector<std::uint8_t>& cmyk_band) {
    jpeg_decompress_struct* info = &decoder.info;
    use_error_handlers(decoder);
    if (setjmp(decoder.errors.jump)) return false;
    read_jpeg_header(decoder, file);
    const bool cmyk = info->jpeg_color_space == JCS_CMYK || info->jpeg_color_space == JCS_YCCK;
    info->out_color_space = cmyk ? JCS_CMYK : JCS_EXT_RGB;
    if (info->image_width == 0 || info->image_height == 0) {
        std::snprintf(decoder.errors.message, sizeof decoder.errors.message, "JPEG header gives no image size");
        return false;
    }
    info->scale_num = 1;
    info->scale_denom = reduce;
    jpeg_calc_output_dimensions(info);
    const std::size_t width = info->output_width, height = info->output_height;
    check_memory_limit(width, height, cmyk ? 4 : 3);
    jpeg_start_decompress(info);
    if (info->output_components != (cmyk ? 4 : 3)) {
        std::snprintf(decoder.errors.message, sizeof decoder.errors.message, "unexpected JPEG layout after conversion");
        return false;
    }
    sink.begin(width, height);
    if (cmyk) cmyk_band.resize(band_rows * width * 4);
    JSAMPROW rows[band_rows];
    for (std::size_t first = 0; first < height; first += band_rows) {
        const std::size_t count = std::min(band_rows, height - first);
        std::uint8_t* band = sink.band(first, count);
        for (std::size_t r = 0; r < count; ++r) {
            rows[r] = cmyk ? cmyk_band.data() + r * width * 4 : band + r * width * 3;
        }
        for (std::size_t done = 0; done < count;) {
            done += jpeg_read_scanlines(info, rows + done, static_cast<JDIMENSION>(count - done));
        }
        if (cmyk) cmyk_to_rgb(cmyk_band.data(), count * width, band);
        sink.band_done(first, count);
    }
    jpeg_finish_decompress(info);
    return true;
}

void decode_jpeg_rows(std::span<const std::uint8_t> file, unsigned reduce, RgbRowSink& sink) {
    JpegDecoder decoder;
    std::vector<std::uint8_t> cmyk_band;
    if (!run_jpeg(decoder, file, reduce, sink, cmyk_band)) throw ImageError(decoder.errors.message);
}

// Whether the codec would turn this JPEG to RGB the way YccPlanes does:
// YCbCr, the luma at the largest sampling, each chroma plane sampled once
// per luma sample (4:4:4), per two across (4:2:2) or per two each way
// (4:2:0), and for the halved ones wide enough for the fancy upsampling,
// which the codec skips for two chroma samples or fewer.
bool ycc_layout(const jpeg_decompress_struct& info, std::size_t& h, std::size_t& v) {
    if (info.jpeg_color_space != JCS_YCbCr || info.num_components != 3) return false;
    const jpeg_component_info* c = info.comp_info;
    if (c[0].h_samp_factor != info.max_h_samp_factor || c[0].v_samp_factor != info.max_v_samp_factor) return false;
    for (int i = 1; i < 3; ++i)
        if (c[i].h_samp_factor != 1 || c[i].v_samp_factor != 1) return false;
    h = static_cast<std::size_t>(info.max_h_samp_factor);
    v = static_cast<std::size_t>(info.max_v_samp_factor);
    if (h == 1) return v == 1;
    return h == 2 && v <= 2 && (info.image_width + 1) / 2 > 2;
}

// As run_jpeg, with the decoder's raw samples: false with the message set
// on failure; `taken` says whether the JPEG's layout was one YccPlanes
// converts (else nothing was handed over).
bool run_jpeg_ycc(JpegDecoder& decoder, std::span<const std::uint8_t> file, YccRowSink& sink,
                  std::optional<YccPlanes>& planes, bool& taken) {
    jpeg_decompress_struct* info = &decoder.info;
    use_error_handlers(decoder);
    if (setjmp(decoder.errors.jump)) return false;
    read_jpeg_header(decoder, file);
    std::size_t h = 1, v = 1;
    taken = ycc_layout(*info, h, v);
    if (!taken) return true;
    const std::size_t width = info->image_width, height = info->image_height;
    if (width == 0 || height == 0) {
        std::snprintf(decoder.errors.message, sizeof decoder.errors.message, "JPEG header gives no image size");
        return false;
    }
    check_memory_limit(width, height, 3);
    info->raw_data_out = TRUE;
    info->out_color_space = JCS_YCbCr;
    jpeg_start_decompress(info);
    std::size_t strides[3];
    for (int c = 0; c < 3; ++c) strides[c] = std::size_t{info->comp_info[c].width_in_blocks} * DCTSIZE;
    planes.emplace(width, height, h, v, strides);
    sink.begin(*planes);
    JSAMPROW rows[3][2 * DCTSIZE];
    JSAMPARRAY components[3] = {rows[0], rows[1], rows[2]};
    for (std::size_t band = 0; band < planes->bands(); ++band) {
        sink.before_band(band);
        for (std::size_t c = 0; c < 3; ++c) {
            const std::size_t count = (c == 0 ? v : 1) * DCTSIZE;
            for (std::size_t r = 0; r < count; ++r) rows[c][r] = planes->band_row(band, c, r);
        }
        if (jpeg_read_raw_data(info, components, static_cast<JDIMENSION>(v * DCTSIZE)) == 0) {
            std::snprintf(decoder.errors.message, sizeof decoder.errors.message, "JPEG data ends early");
            return false;
        }
        sink.bands_done(band + 1);
    }
    jpeg_finish_decompress(info);
    return true;
}

// As run_jpeg, for a one-component JPEG decoded to its samples; `taken`
// says whether it was one (else nothing was handed over).
bool run_jpeg_gray(JpegDecoder& decoder, std::span<const std::uint8_t> file, GrayRowSink& sink, bool& taken) {
    jpeg_decompress_struct* info = &decoder.info;
    use_error_handlers(decoder);
    if (setjmp(decoder.errors.jump)) return false;
    read_jpeg_header(decoder, file);
    taken = info->jpeg_color_space == JCS_GRAYSCALE && info->num_components == 1;
    if (!taken) return true;
    info->out_color_space = JCS_GRAYSCALE;
    const std::size_t width = info->image_width, height = info->image_height;
    if (width == 0 || height == 0) {
        std::snprintf(decoder.errors.message, sizeof decoder.errors.message, "JPEG header gives no image size");
        return false;
    }
    check_memory_limit(width, height, 3);
    jpeg_start_decompress(info);
    if (info->output_components != 1) {
        std::snprintf(decoder.errors.message, sizeof decoder.errors.message, "unexpected JPEG layout after conversion");
        return false;
    }
    sink.begin(width, height);
    JSAMPROW rows[band_rows];
    for (std::size_t first = 0; first < height; first += band_rows) {
        const std::size_t count = std::min(band_rows, height - first);
        std::uint8_t* band = sink.band(first, count);
        for (std::size_t r = 0; r < count; ++r) rows[r] = band + r * width;
        for (std::size_t done = 0; done < count;) {
            done += jpeg_read_scanlines(info, rows + done, static_cast<JDIMENSION>(count - done));
        }
        sink.band_done(first, count);
    }
    jpeg_finish_decompress(info);
    return true;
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
// Returns false with the source's message set on failure. Without a sink
// it stops after the header.
bool run_png(PngReader& reader, RgbRowSink* sink, std::size_t& width, std::size_t& height,
             std::vector<png_bytep>& rows) {
    png_structp png = reader.png;
    png_infop info = reader.info;
    if (setjmp(png_jmpbuf(png))) return false;
    png_read_info(png, info);
    width = png_get_image_width(png, info);
    height = png_get_image_height(png, info);
    if (!sink) return true;

    // To 8-bit RGB: palette and low bit depths expanded, 16 bits scaled with
    // rounding, alpha dropped (not composited), gray copied to R, G and B.
    png_set_expand(png);
    png_set_scale_16(png);
    png_set_strip_alpha(png);
    png_set_gray_to_rgb(png);
    const int passes = png_set_interlace_handling(png);
    png_read_update_info(png, info);
    if (png_get_channels(png, info) != 3 || png_get_bit_depth(png, info) != 8 ||
        png_get_rowbytes(png, info) != width * 3) {
        png_error(png, "unexpected PNG layout after conversion");
    }
    sink->begin(width, height);
    // An interlaced image is only whole after its last pass: one band.
    const std::size_t band_height = passes > 1 ? height : band_rows;
    rows.resize(std::min(band_height, height));
    for (std::size_t first = 0; first < height; first += band_height) {
        const std::size_t count = std::min(band_height, height - first);
        std::uint8_t* band = sink->band(first, count);
        for (std::size_t r = 0; r < count; ++r) rows[r] = band + r * width * 3;
        for (int pass = 0; pass < passes; ++pass) {
            for (std::size_t r = 0; r < count; ++r) png_read_row(png, rows[r], nullptr);
        }
        sink->band_done(first, count);
    }
    return true;
}

void png_size(std::span<const std::uint8_t> file, std::size_t& width, std::size_t& height) {
    PngSource source{file};
    PngReader reader(source);
    std::vector<png_bytep> rows;
    if (!run_png(reader, nullptr, width, height, rows)) throw ImageError(source.message);
}

void decode_png_rows(std::span<const std::uint8_t> file, RgbRowSink& sink) {
    // The header alone first, so an image past the memory limit is refused
    // before libpng sets up its transforms.
    std::size_t width = 0, height = 0;
    png_size(file, width, height);
    check_memory_limit(width, height, 3);

    PngSource source{file};
    PngReader reader(source);
    std::vector<png_bytep> rows;
    if (!run_png(reader, &sink, width, height, rows)) throw ImageError(source.message);
}

// Collects the bands into one image.
class WholeImage final : public RgbRowSink {
public:
    RgbImage image;
    void begin(std::size_t width, std::size_t height) override {
        image.width = width;
        image.height = height;
        size_pixel_buffer(image.pixels, width * height * 3);
    }
    std::uint8_t* band(std::size_t first, std::size_t) override {
        return image.pixels.data() + first * image.width * 3;
    }
    void band_done(std::size_t, std::size_t) override {}
};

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
            return jpeg_header(handle.get(), file);
        }
        case ImageFormat::png:
            png_size(file, size.width, size.height);
            return size;
        case ImageFormat::unknown:
            break;
    }
    throw ImageError("the image format could not be determined");
}

void decode_rgb_rows(std::span<const std::uint8_t> file, ImageFormat format, RgbRowSink& sink) {
    decode_rgb_rows(file, format, sink, 1);
}

void decode_rgb_rows(std::span<const std::uint8_t> file, ImageFormat format, RgbRowSink& sink, unsigned jpeg_reduce) {
    if (jpeg_reduce != 1 && jpeg_reduce != 2 && jpeg_reduce != 4 && jpeg_reduce != 8)
        throw ImageError("a JPEG can be reduced by 1, 2, 4 or 8 while decoding, not " + std::to_string(jpeg_reduce));
    switch (format) {
        case ImageFormat::jpeg:
            return decode_jpeg_rows(file, jpeg_reduce, sink);
        case ImageFormat::png:
            return decode_png_rows(file, sink);
        case ImageFormat::unknown:
            break;
    }
    throw ImageError("the image format could not be determined");
}

bool decode_ycc_rows(std::span<const std::uint8_t> file, YccRowSink& sink) {
    JpegDecoder decoder;
    std::optional<YccPlanes> planes;
    bool taken = false;
    const bool decoded = run_jpeg_ycc(decoder, file, sink, planes, taken);
    if (planes) sink.end();  // before the planes go
    if (!decoded) throw ImageError(decoder.errors.message);
    return taken;
}

bool decode_gray_rows(std::span<const std::uint8_t> file, GrayRowSink& sink) {
    JpegDecoder decoder;
    bool taken = false;
    if (!run_jpeg_gray(decoder, file, sink, taken)) throw ImageError(decoder.errors.message);
    return taken;
}

RgbImage decode_rgb(std::span<const std::uint8_t> file, ImageFormat format) {
    return decode_rgb(file, format, 1);
}

RgbImage decode_rgb(std::span<const std::uint8_t> file, ImageFormat format, unsigned jpeg_reduce) {
    WholeImage whole;
    decode_rgb_rows(file, format, whole, jpeg_reduce);
    return std::move(whole.image);
}

}  // namespace quibbet::image
