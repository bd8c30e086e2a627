// PNG and JPEG decoding into 8-bit RGB, band by band. JPEG through libjpeg's
// scanline interface (TurboJPEG reads the header), PNG through libpng's
// classic interface (the simplified one composites alpha and applies gamma,
// which would change the pixels).
#include <png.h>
#include <turbojpeg.h>

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include "base/file_io.hpp"
#include "image/decoding.hpp"
#include "image/image.hpp"
#include "image/jpeg_errors.hpp"
#include "image/pixel_buffer.hpp"

#include <jerror.h>
// The marker reader's count of skipped bytes, which the library leaves
// readable to applications.
#include <jpegint.h>

namespace quibbet::image {

extern "C" void jpeg_keep_error_and_jump(j_common_ptr cinfo) {
    auto* errors = reinterpret_cast<JpegErrors*>(cinfo->err);
    (*cinfo->err->format_message)(cinfo, errors->message);
    std::longjmp(errors->jump, 1);
}

// A reservation waiting for its memory; the budget's mutex guards it.
struct DecodeWaiter {
    std::size_t bytes = 0;
    std::chrono::steady_clock::time_point since;
    std::optional<std::list<DecodeWaiter*>::iterator> place;  // in the budget's list while it waits
};

namespace {

constexpr std::uint8_t png_signature[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};

// ---- Memory ----

// What a decode needs, in 128-bit so that no header value can overflow it:
// the pixels handed over (as if kept whole) and what the decoder keeps
// besides.
struct Need {
    unsigned __int128 output = 0;
    unsigned __int128 decoder = 0;
    unsigned __int128 total() const { return output + decoder; }
};

// Tables, pools and the codec's own structures, whatever the image's size.
constexpr std::size_t decoder_base_bytes = 1u << 20;

// Refuses, before any allocation, an image whose decode would pass the
// limit; `width` x `height` are the image's stored size.
void check_memory_limit(const Need& need, std::size_t width, std::size_t height) {
    if (need.total() > decode_memory_limit) {
        throw ImageError("image of " + std::to_string(width) + " x " + std::to_string(height) +
                         " pixels needs more than the decoding memory limit of " +
                         std::to_string(decode_memory_limit) + " bytes");
    }
}

// Holds the decode's memory: the caller's reservation when it made one (it
// was judged from the same header, so it covers the decode unless the file
// changed in between), else one of the decode's own in `own`, waited for.
void hold_memory(const Need& need, const DecodeReservation* reserved, DecodeReservation& own) {
    if (reserved) {
        if (need.total() > reserved->bytes()) throw ImageError("the image changed while it was read");
        return;
    }
    own = reserve_decode_memory(static_cast<std::size_t>(need.total()));
}

struct DecodeBudget {
    std::mutex mutex;  // guards what follows and every DecodeWaiter
    std::condition_variable changed;
    std::size_t reserved = 0;
    std::size_t peak = 0;
    // Those waiting, in the order they first asked.
    std::list<DecodeWaiter*> waiting;
};

DecodeBudget& budget() {
    // Never destroyed: a worker may still give its share back while the
    // process exits.
    static auto* shared = new DecodeBudget;
    return *shared;
}

// ---- Reading ----

std::string read_error_text(int error) { return "cannot read the image: " + std::generic_category().message(error); }

// Image bytes are read from a file this many at a time.
constexpr std::size_t read_chunk = 64 * 1024;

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

// Feeds libjpeg from ImageBytes that do not lie in memory, a chunk at a
// time; a skipped segment (an EXIF thumbnail, say) is passed over unread.
struct JpegInput {
    jpeg_source_mgr manager{};
    ImageBytes* bytes = nullptr;
    std::uint64_t position = 0;  // of the next chunk
    std::unique_ptr<std::uint8_t[]> buffer;
};

struct JpegDecoder {
    jpeg_decompress_struct info{};
    JpegErrors errors;
    JpegInput input;
    jpeg_progress_mgr progress{};
    bool created = false;
    // The decode's share of the budget, given back once the destructor's
    // body has freed the codec's memory.
    DecodeReservation memory;
    JpegDecoder() = default;
    JpegDecoder(const JpegDecoder&) = delete;
    JpegDecoder& operator=(const JpegDecoder&) = delete;
    ~JpegDecoder() {
        if (created) jpeg_destroy_decompress(&info);
    }
};

// Warnings (a truncated or damaged scan) are failures: a page half made of
// grey filler would be read as if it were whole. Trace messages are dropped.
extern "C" void jpeg_on_message(j_common_ptr cinfo, int level) {
    if (level < 0) jpeg_keep_error_and_jump(cinfo);
}

// Fails with `text` from inside the codec, as its own errors do. The
// callers hold no C++ object that the jump would skip.
void jpeg_fail(j_common_ptr cinfo, const char* text) {
    auto* errors = reinterpret_cast<JpegErrors*>(cinfo->err);
    std::snprintf(errors->message, sizeof errors->message, "%s", text);
    std::longjmp(errors->jump, 1);
}

// Each scan of a multi-scan file is a pass over all the blocks of its
// components, however few bytes it takes: a file of a few kilobytes can
// ask for thousands of passes. Encoders write 10 scans for a colour
// progressive JPEG (6 for a gray one) and the most finely split scripts in
// use some tens, so a file of more is refused. The codec calls this before
// each row of blocks it reads.
extern "C" void jpeg_count_scans(j_common_ptr cinfo) {
    if (reinterpret_cast<j_decompress_ptr>(cinfo)->input_scan_number > static_cast<int>(max_jpeg_scans)) {
        char text[64];
        std::snprintf(text, sizeof text, "JPEG file has more than %zu scans", max_jpeg_scans);
        jpeg_fail(cinfo, text);
    }
}

extern "C" void jpeg_input_start(j_decompress_ptr) {}
extern "C" void jpeg_input_end(j_decompress_ptr) {}

extern "C" boolean jpeg_input_fill(j_decompress_ptr info) {
    auto* input = reinterpret_cast<JpegInput*>(info->src);
    std::size_t got = 0;
    bool failed = false;
    auto* errors = reinterpret_cast<JpegErrors*>(info->err);
    // Bytes outside any segment are being passed over to find the next
    // marker, and finding it will fail the decode all the same (the codec
    // warns of them): fail now rather than read on through whatever follows
    // (a hole of gigabytes after the last scan, say).
    if (info->marker->discarded_bytes > 0)
        jpeg_fail(reinterpret_cast<j_common_ptr>(info), "JPEG file holds bytes outside its segments");
    try {
        got = input->bytes->read(input->position, input->buffer.get(), read_chunk);
    } catch (const std::exception& e) {
        std::snprintf(errors->message, sizeof errors->message, "%s", e.what());
        failed = true;
    }
    // Out of the handler first: the jump skips no C++ object.
    if (failed) std::longjmp(errors->jump, 1);
    if (got == 0) {
        // As the codec's own sources do: a warning (a failure here), then an
        // end marker for a decoder that goes on.
        WARNMS(info, JWRN_JPEG_EOF);
        input->buffer[0] = 0xFF;
        input->buffer[1] = JPEG_EOI;
        got = 2;
    } else {
        input->position += got;
    }
    input->manager.next_input_byte = input->buffer.get();
    input->manager.bytes_in_buffer = got;
    return TRUE;
}

extern "C" void jpeg_input_skip(j_decompress_ptr info, long count) {
    auto* input = reinterpret_cast<JpegInput*>(info->src);
    if (count <= 0) return;
    const auto skip = static_cast<std::size_t>(count);
    if (skip <= input->manager.bytes_in_buffer) {
        input->manager.next_input_byte += skip;
        input->manager.bytes_in_buffer -= skip;
        return;
    }
    input->position += skip - input->manager.bytes_in_buffer;
    input->manager.bytes_in_buffer = 0;
}

void use_error_handlers(JpegDecoder& decoder) {
    decoder.info.err = jpeg_std_error(&decoder.errors.manager);
    decoder.errors.manager.error_exit = jpeg_keep_error_and_jump;
    decoder.errors.manager.emit_message = jpeg_on_message;
}

// Only after the caller's setjmp: libjpeg may jump out of it.
void read_jpeg_header(JpegDecoder& decoder, ImageBytes& file) {
    jpeg_create_decompress(&decoder.info);
    decoder.created = true;
    decoder.progress.progress_monitor = jpeg_count_scans;
    decoder.info.progress = &decoder.progress;
    const auto memory = file.memory();
    if (!memory.empty()) {
        jpeg_mem_src(&decoder.info, memory.data(), static_cast<unsigned long>(memory.size()));
    } else {
        JpegInput& input = decoder.input;
        input.bytes = &file;
        input.buffer = std::make_unique<std::uint8_t[]>(read_chunk);
        input.manager.init_source = jpeg_input_start;
        input.manager.fill_input_buffer = jpeg_input_fill;
        input.manager.skip_input_data = jpeg_input_skip;
        input.manager.resync_to_restart = jpeg_resync_to_restart;
        input.manager.term_source = jpeg_input_end;
        decoder.info.src = &input.manager;
    }
    jpeg_read_header(&decoder.info, TRUE);
}

// What the decoder keeps beyond the rows it hands over, from the header
// (read up to the first scan): a file of more than one scan (progressive,
// or sequential with its components in scans of their own) is decoded
// into coefficient arrays of the whole image, 64 coefficients of 2 bytes
// for every block of every component, whatever the reduction; every file
// needs row groups of samples and the band a row is converted in.
unsigned __int128 jpeg_decoder_bytes(const jpeg_decompress_struct& info) {
    const bool whole_image = info.progressive_mode || info.comps_in_scan < info.num_components;
    unsigned __int128 bytes = decoder_base_bytes;
    for (int c = 0; c < info.num_components; ++c) {
        const jpeg_component_info& component = info.comp_info[c];
        const auto h = static_cast<unsigned>(std::max(component.h_samp_factor, 1));
        const auto v = static_cast<unsigned>(std::max(component.v_samp_factor, 1));
        const unsigned __int128 across = (component.width_in_blocks + h - 1) / h * h;
        const unsigned __int128 down = (component.height_in_blocks + v - 1) / v * v;
        if (whole_image) bytes += across * down * sizeof(JBLOCK) + down * sizeof(JBLOCKROW);
        bytes += across * DCTSIZE * v * DCTSIZE * 6;
    }
    return bytes + static_cast<unsigned __int128>(info.image_width) * 4 * band_rows;
}

// Judges a JPEG decode against the limit. A reduced decode still decodes
// every block of the image, so a page whose pixels at their full size would
// pass the limit is refused at every reduction: a header that claims 65500
// x 65500 over a hole costs minutes of decoding even at 1/8, and no page
// the program reads is that large (detection decodes pages whole).
void check_jpeg_need(const Need& need, const jpeg_decompress_struct& info) {
    const Need whole{static_cast<unsigned __int128>(info.image_width) * info.image_height * 3, 0};
    check_memory_limit(need.total() > whole.total() ? need : whole, info.image_width, info.image_height);
}

// Judges the decode against the limit, holds its memory, and caps the
// codec's own allocations at what was judged: a file the judgement missed
// fails inside the codec rather than taking more.
void hold_jpeg_memory(JpegDecoder& decoder, const Need& need, const DecodeReservation* reserved) {
    check_jpeg_need(need, decoder.info);
    hold_memory(need, reserved, decoder.memory);
    decoder.info.mem->max_memory_to_use = static_cast<long>(need.decoder);
}

// The output the scanline decoder gives at 1/`reduce`, and what it needs.
struct JpegPlan {
    bool cmyk = false;
    std::size_t width = 0, height = 0;
    Need need;
};

// Sets the decoder up for its rows; false with the message set for an
// image the header gives no size. Inside the caller's setjmp.
bool plan_jpeg(JpegDecoder& decoder, unsigned reduce, JpegPlan& plan) {
    jpeg_decompress_struct* info = &decoder.info;
    plan.cmyk = info->jpeg_color_space == JCS_CMYK || info->jpeg_color_space == JCS_YCCK;
    info->out_color_space = plan.cmyk ? JCS_CMYK : JCS_EXT_RGB;
    if (info->image_width == 0 || info->image_height == 0) {
        std::snprintf(decoder.errors.message, sizeof decoder.errors.message, "JPEG header gives no image size");
        return false;
    }
    info->scale_num = 1;
    info->scale_denom = reduce;
    jpeg_calc_output_dimensions(info);
    plan.width = info->output_width;
    plan.height = info->output_height;
    plan.need.output = static_cast<unsigned __int128>(plan.width) * plan.height * (plan.cmyk ? 4 : 3);
    plan.need.decoder = jpeg_decoder_bytes(*info);
    return true;
}

bool run_jpeg_plan(JpegDecoder& decoder, ImageBytes& file, unsigned reduce, JpegPlan& plan) {
    use_error_handlers(decoder);
    if (setjmp(decoder.errors.jump)) return false;
    read_jpeg_header(decoder, file);
    return plan_jpeg(decoder, reduce, plan);
}

// Everything that libjpeg may longjmp out of lives in this one function,
// with every C++ object owned by the caller, so no destructor is skipped.
// Returns false with the decoder's message set on failure.
bool run_jpeg(JpegDecoder& decoder, ImageBytes& file, const DecodeOptions& options, RgbRowSink& sink,
              std::vector<std::uint8_t>& cmyk_band) {
    jpeg_decompress_struct* info = &decoder.info;
    use_error_handlers(decoder);
    if (setjmp(decoder.errors.jump)) return false;
    read_jpeg_header(decoder, file);
    JpegPlan plan;
    if (!plan_jpeg(decoder, options.jpeg_reduce, plan)) return false;
    const bool cmyk = plan.cmyk;
    const std::size_t width = plan.width, height = plan.height;
    hold_jpeg_memory(decoder, plan.need, options.reserved);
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
    // Done at the last row: whatever follows it is no part of the picture
    // and is not read (the end marker, or gigabytes of anything).
    return true;
}

void decode_jpeg_rows(ImageBytes& file, const DecodeOptions& options, RgbRowSink& sink) {
    JpegDecoder decoder;
    std::vector<std::uint8_t> cmyk_band;
    if (!run_jpeg(decoder, file, options, sink, cmyk_band)) throw ImageError(decoder.errors.message);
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

// The need of a decode at full size whose rows the caller keeps as if RGB.
Need full_size_need(const jpeg_decompress_struct& info) {
    return {static_cast<unsigned __int128>(info.image_width) * info.image_height * 3, jpeg_decoder_bytes(info)};
}

// As run_jpeg, with the decoder's raw samples: false with the message set
// on failure; `taken` says whether the JPEG's layout was one YccPlanes
// converts (else nothing was handed over).
bool run_jpeg_ycc(JpegDecoder& decoder, ImageBytes& file, YccRowSink& sink, std::optional<YccPlanes>& planes,
                  bool& taken) {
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
    hold_jpeg_memory(decoder, full_size_need(*info), nullptr);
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
    // Done at the last row, as run_jpeg is.
    return true;
}

// As run_jpeg, for a one-component JPEG decoded to its samples; `taken`
// says whether it was one (else nothing was handed over).
bool run_jpeg_gray(JpegDecoder& decoder, ImageBytes& file, GrayRowSink& sink, bool& taken) {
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
    hold_jpeg_memory(decoder, full_size_need(*info), nullptr);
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
    // Done at the last row, as run_jpeg is.
    return true;
}

// The size from the header of a file read through libjpeg's own header
// reader (TurboJPEG's wants the whole file in memory).
bool run_jpeg_size(JpegDecoder& decoder, ImageBytes& file) {
    use_error_handlers(decoder);
    if (setjmp(decoder.errors.jump)) return false;
    read_jpeg_header(decoder, file);
    return true;
}

// ---- PNG ----

struct PngSource {
    ImageBytes* file = nullptr;
    std::span<const std::uint8_t> memory;  // the bytes, when they lie in memory
    std::uint64_t position = 0;            // of the next byte of the file to take
    // A file's bytes, a chunk at a time: those from buffer_start on.
    std::unique_ptr<std::uint8_t[]> buffer;
    std::uint64_t buffer_start = 0;
    std::size_t buffered = 0;
    // Bytes left of the signature, or of the chunk being handed to libpng
    // (its header, data and CRC); at 0 the next chunk's header is looked at.
    std::uint64_t passing = sizeof png_signature;
    char message[256] = {};
    char read_failure[256] = {};
    explicit PngSource(ImageBytes& bytes) : file(&bytes), memory(bytes.memory()) {}
};

// Up to `count` bytes from source.position into `out`, advancing it, in
// `got`; fewer only at the end. False with read_failure set when the file
// cannot be read.
bool take_png_bytes(PngSource& source, std::uint8_t* out, std::size_t count, std::size_t& got) {
    got = 0;
    if (!source.memory.empty()) {
        if (source.position >= source.memory.size()) return true;  // a chunk passed over may end beyond
        got = static_cast<std::size_t>(std::min<std::uint64_t>(count, source.memory.size() - source.position));
        std::memcpy(out, source.memory.data() + source.position, got);
        source.position += got;
        return true;
    }
    while (got < count) {
        if (source.position < source.buffer_start || source.position - source.buffer_start >= source.buffered) {
            try {
                if (!source.buffer) source.buffer = std::make_unique<std::uint8_t[]>(read_chunk);
                source.buffered = source.file->read(source.position, source.buffer.get(), read_chunk);
            } catch (const std::exception& e) {
                std::snprintf(source.read_failure, sizeof source.read_failure, "%s", e.what());
                return false;
            }
            source.buffer_start = source.position;
            if (source.buffered == 0) return true;
        }
        const auto at = static_cast<std::size_t>(source.position - source.buffer_start);
        const std::size_t part = std::min(count - got, source.buffered - at);
        std::memcpy(out + got, source.buffer.get() + at, part);
        got += part;
        source.position += part;
    }
    return true;
}

// Whether libpng is spared a chunk: an ancillary one (its type's first
// letter in lower case) other than tRNS, the one whose meaning the pixels
// take (transparency). The rest (text, colour profiles, EXIF, chunks of
// other programs) changes nothing decoding makes.
bool png_chunk_unneeded(const std::uint8_t* type) {
    for (int i = 0; i < 4; ++i) {
        const std::uint8_t c = type[i] & ~0x20;
        if (c < 'A' || c > 'Z') return false;  // a broken type: libpng's to refuse
    }
    return (type[0] & 0x20) != 0 && std::memcmp(type, "tRNS", 4) != 0;
}

// `length` bytes of the file as libpng sees it: the chunks that decoding
// needs, each whole, while the others are passed over without being read
// (a chunk may hold 2 GiB, which libpng would read to check its CRC).
// False with read_failure set when the bytes cannot be had.
bool pass_png_bytes(PngSource& source, std::uint8_t* out, std::size_t length) {
    std::size_t got = 0;
    while (length > 0) {
        if (source.passing == 0) {
            std::uint8_t header[8];
            if (!take_png_bytes(source, header, sizeof header, got)) return false;
            if (got < sizeof header) break;
            const std::uint64_t size = std::uint64_t{header[0]} << 24 | header[1] << 16 | header[2] << 8 | header[3];
            // A length past PNG's own limit is libpng's to refuse.
            if (size <= 0x7FFFFFFF && png_chunk_unneeded(header + 4)) {
                source.position += size + 4;  // data and CRC
                continue;
            }
            source.position -= sizeof header;
            source.passing = sizeof header + size + 4;
        }
        const auto part = static_cast<std::size_t>(std::min<std::uint64_t>(length, source.passing));
        if (!take_png_bytes(source, out, part, got)) return false;
        if (got < part) break;
        out += part;
        length -= part;
        source.passing -= part;
    }
    if (length == 0) return true;
    std::snprintf(source.read_failure, sizeof source.read_failure, "unexpected end of PNG data");
    return false;
}

extern "C" void png_on_error(png_structp png, png_const_charp message) {
    auto* source = static_cast<PngSource*>(png_get_error_ptr(png));
    std::snprintf(source->message, sizeof source->message, "%s", message ? message : "PNG error");
    png_longjmp(png, 1);
}

extern "C" void png_on_warning(png_structp, png_const_charp) {}

extern "C" void png_on_read(png_structp png, png_bytep out, size_t length) {
    auto* source = static_cast<PngSource*>(png_get_io_ptr(png));
    // The jump comes after the call: it skips no C++ object.
    if (!pass_png_bytes(*source, out, length)) png_error(png, source->read_failure);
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

// What the header says: the size, and what decoding needs to know ahead.
struct PngHeader {
    std::size_t width = 0, height = 0;
    bool interlaced = false;
    bool alpha = false;  // an alpha channel, or a tRNS chunk that gives one
};

// The rows of an image are decoded in bands of this many rows, an
// interlaced one (only whole after its last pass) in one band.
std::size_t png_band_rows(const PngHeader& header) { return header.interlaced ? header.height : band_rows; }

// What decoding needs: the RGB rows as if kept whole, libpng's two rows of
// up to 8 bytes a pixel, and with transparency laid over white a band of
// RGBA rows to lay it from.
Need png_need(const PngHeader& header, bool over_white) {
    const auto width = static_cast<unsigned __int128>(header.width);
    Need need;
    need.output = width * header.height * 3;
    need.decoder = decoder_base_bytes + 2 * (width * 8 + 1);
    if (over_white && header.alpha) need.decoder += width * std::min(png_band_rows(header), header.height) * 4;
    return need;
}

// A pixel laid over white: alpha-weighted between the colour and 255,
// rounded to the nearest value.
std::uint8_t over_white(unsigned value, unsigned alpha) {
    return static_cast<std::uint8_t>((value * alpha + 255 * (255 - alpha) + 127) / 255);
}

void lay_over_white(const std::uint8_t* rgba, std::size_t pixels, std::uint8_t* rgb) {
    for (std::size_t i = 0; i < pixels; ++i, rgba += 4, rgb += 3) {
        const unsigned alpha = rgba[3];
        for (std::size_t c = 0; c < 3; ++c) rgb[c] = over_white(rgba[c], alpha);
    }
}

// Everything that libpng may longjmp out of lives in this one function, with
// every C++ object owned by the caller, so no destructor is ever skipped.
// Returns false with the source's message set on failure. Without a sink
// it stops after the header; with one, the decode's memory is judged from
// the header and held in `memory` (options.reserved's, when there is one)
// before libpng sets up its transforms, throwing ImageError past the limit.
bool run_png(PngReader& reader, RgbRowSink* sink, const DecodeOptions* options, DecodeReservation* memory,
             PngHeader& header, std::vector<png_bytep>& rows, std::vector<std::uint8_t>& rgba_band) {
    png_structp png = reader.png;
    png_infop info = reader.info;
    if (setjmp(png_jmpbuf(png))) return false;
    png_read_info(png, info);
    header.width = png_get_image_width(png, info);
    header.height = png_get_image_height(png, info);
    header.interlaced = png_get_interlace_type(png, info) != PNG_INTERLACE_NONE;
    header.alpha = (png_get_color_type(png, info) & PNG_COLOR_MASK_ALPHA) != 0 ||
                   png_get_valid(png, info, PNG_INFO_tRNS) != 0;
    if (!sink) return true;
    const bool over_white = options->over_white;
    const Need need = png_need(header, over_white);
    check_memory_limit(need, header.width, header.height);
    hold_memory(need, options->reserved, *memory);

    // To 8-bit RGB: palette and low bit depths expanded, 16 bits scaled with
    // rounding, gray copied to R, G and B; alpha (a tRNS chunk's included)
    // laid over white when asked, else dropped (not composited).
    const bool compose = over_white && header.alpha;
    const std::size_t width = header.width, height = header.height;
    png_set_expand(png);
    png_set_scale_16(png);
    if (!compose) png_set_strip_alpha(png);
    png_set_gray_to_rgb(png);
    const int passes = png_set_interlace_handling(png);
    png_read_update_info(png, info);
    const std::size_t channels = compose ? 4 : 3;
    if (png_get_channels(png, info) != channels || png_get_bit_depth(png, info) != 8 ||
        png_get_rowbytes(png, info) != width * channels) {
        png_error(png, "unexpected PNG layout after conversion");
    }
    sink->begin(width, height);
    // An interlaced image is only whole after its last pass: one band.
    const std::size_t band_height = passes > 1 ? height : band_rows;
    rows.resize(std::min(band_height, height));
    if (compose) rgba_band.resize(rows.size() * width * 4);
    for (std::size_t first = 0; first < height; first += band_height) {
        const std::size_t count = std::min(band_height, height - first);
        std::uint8_t* band = sink->band(first, count);
        for (std::size_t r = 0; r < count; ++r) {
            rows[r] = compose ? rgba_band.data() + r * width * 4 : band + r * width * 3;
        }
        for (int pass = 0; pass < passes; ++pass) {
            for (std::size_t r = 0; r < count; ++r) png_read_row(png, rows[r], nullptr);
        }
        if (compose) lay_over_white(rgba_band.data(), count * width, band);
        sink->band_done(first, count);
    }
    return true;
}

PngHeader png_header(ImageBytes& file) {
    PngSource source(file);
    PngReader reader(source);
    PngHeader header;
    std::vector<png_bytep> rows;
    std::vector<std::uint8_t> rgba_band;
    if (!run_png(reader, nullptr, nullptr, nullptr, header, rows, rgba_band)) throw ImageError(source.message);
    return header;
}

void decode_png_rows(ImageBytes& file, const DecodeOptions& options, RgbRowSink& sink) {
    PngSource source(file);
    PngReader reader(source);
    PngHeader header;
    DecodeReservation memory;
    std::vector<png_bytep> rows;
    std::vector<std::uint8_t> rgba_band;
    if (!run_png(reader, &sink, &options, &memory, header, rows, rgba_band)) throw ImageError(source.message);
}


void check_reduction(unsigned jpeg_reduce) {
    if (!is_reduction(jpeg_reduce))
        throw ImageError("a JPEG can be reduced by 1, 2, 4 or 8 while decoding, not " + std::to_string(jpeg_reduce));
}

}  // namespace

DecodeReservation::DecodeReservation(DecodeReservation&& other) noexcept : bytes_(std::exchange(other.bytes_, 0)) {}

DecodeReservation& DecodeReservation::operator=(DecodeReservation&& other) noexcept {
    if (this != &other) {
        DecodeReservation old(std::move(*this));
        bytes_ = std::exchange(other.bytes_, 0);
    }
    return *this;
}

DecodeReservation::~DecodeReservation() {
    if (bytes_ == 0) return;
    DecodeBudget& shared = budget();
    {
        std::lock_guard lock(shared.mutex);
        shared.reserved -= bytes_;
    }
    shared.changed.notify_all();
}

namespace {

// The turn reserve_decode_memory takes or refuses at once on this thread.
thread_local DecodeTurn* running_turn = nullptr;

// Whether `waiter` may take its memory now: it fits beside what is held,
// and leaves room for the one waiting longest once that one's patience is
// out. The budget's mutex is held.
bool may_take(const DecodeBudget& shared, const DecodeWaiter& waiter) {
    if (shared.reserved + waiter.bytes > decode_memory_limit) return false;
    if (shared.waiting.empty()) return true;
    const DecodeWaiter& oldest = *shared.waiting.front();
    return &oldest == &waiter || std::chrono::steady_clock::now() - oldest.since < decode_patience ||
           shared.reserved + waiter.bytes + oldest.bytes <= decode_memory_limit;
}

void join_queue(DecodeBudget& shared, DecodeWaiter& waiter) {
    if (waiter.place) return;
    waiter.since = std::chrono::steady_clock::now();
    waiter.place = shared.waiting.insert(shared.waiting.end(), &waiter);
}

// Takes the waiter out of the queue; true when it was in it.
bool leave_queue(DecodeBudget& shared, DecodeWaiter& waiter) {
    if (!waiter.place) return false;
    shared.waiting.erase(*waiter.place);
    waiter.place.reset();
    return true;
}

void take(DecodeBudget& shared, std::size_t bytes) {
    shared.reserved += bytes;
    shared.peak = std::max(shared.peak, shared.reserved);
}

}  // namespace

DecodeReservation reserve_decode_memory(std::size_t bytes) {
    DecodeReservation reservation;
    bytes = std::min(bytes, decode_memory_limit);
    if (bytes == 0) return reservation;
    DecodeBudget& shared = budget();
    {
        std::unique_lock lock(shared.mutex);
        if (DecodeTurn* turn = running_turn) {
            DecodeWaiter& waiter = *turn->place_;
            waiter.bytes = bytes;
            if (!may_take(shared, waiter)) {
                join_queue(shared, waiter);
                throw DecodeMemoryBusy{};
            }
            leave_queue(shared, waiter);
        } else {
            DecodeWaiter waiter;
            waiter.bytes = bytes;
            if (!may_take(shared, waiter)) {
                join_queue(shared, waiter);
                shared.changed.wait(lock, [&] { return may_take(shared, waiter); });
                leave_queue(shared, waiter);
            }
        }
        take(shared, bytes);
    }
    // Another behind it may take its memory now that it is out of the way.
    shared.changed.notify_all();
    reservation.bytes_ = bytes;
    return reservation;
}

DecodeTurn::DecodeTurn() : place_(std::make_unique<DecodeWaiter>()) {}

DecodeTurn::~DecodeTurn() {
    DecodeBudget& shared = budget();
    bool left;
    {
        std::lock_guard lock(shared.mutex);
        left = leave_queue(shared, *place_);
    }
    if (left) shared.changed.notify_all();
}

bool DecodeTurn::ready() const {
    DecodeBudget& shared = budget();
    std::lock_guard lock(shared.mutex);
    return !place_->place || may_take(shared, *place_);
}

DecodeTurn::Running::Running(DecodeTurn& turn) : outer_(std::exchange(running_turn, &turn)) {}

DecodeTurn::Running::~Running() { running_turn = outer_; }

DecodeMemoryUse decode_memory_use() {
    DecodeBudget& shared = budget();
    std::lock_guard lock(shared.mutex);
    return {shared.reserved, shared.peak, shared.waiting.size()};
}

std::size_t MemoryBytes::read(std::uint64_t offset, std::uint8_t* out, std::size_t count) {
    if (offset >= bytes_.size()) return 0;
    count = static_cast<std::size_t>(std::min<std::uint64_t>(count, bytes_.size() - offset));
    std::memcpy(out, bytes_.data() + offset, count);
    return count;
}

std::size_t FileBytes::read(std::uint64_t offset, std::uint8_t* out, std::size_t count) {
    if (offset >= size_) return 0;
    count = static_cast<std::size_t>(std::min<std::uint64_t>(count, size_ - offset));
    const PreadResult read = pread_full(fd_, out, count, offset);
    if (read.error != 0) throw ImageError(read_error_text(read.error));
    return read.bytes;  // fewer when the file is shorter now
}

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

ImageFormat sniff_format(ImageBytes& file) {
    std::uint8_t leading[sizeof png_signature];
    return sniff_format(std::span<const std::uint8_t>(leading, file.read(0, leading, sizeof leading)));
}

ImageSize read_size(std::span<const std::uint8_t> file, ImageFormat format) {
    switch (format) {
        case ImageFormat::jpeg: {
            TjHandle handle = tj_decompressor();
            return jpeg_header(handle.get(), file);
        }
        case ImageFormat::png: {
            MemoryBytes bytes(file);
            const PngHeader header = png_header(bytes);
            return {header.width, header.height};
        }
        case ImageFormat::unknown:
            break;
    }
    throw ImageError("the image format could not be determined");
}

ImageSize read_size(ImageBytes& file, ImageFormat format) {
    if (!file.memory().empty()) return read_size(file.memory(), format);
    switch (format) {
        case ImageFormat::jpeg: {
            JpegDecoder decoder;
            if (!run_jpeg_size(decoder, file)) throw ImageError(decoder.errors.message);
            if (decoder.info.image_width == 0 || decoder.info.image_height == 0)
                throw ImageError("JPEG header gives no image size");
            return {decoder.info.image_width, decoder.info.image_height};
        }
        case ImageFormat::png: {
            const PngHeader header = png_header(file);
            return {header.width, header.height};
        }
        case ImageFormat::unknown:
            break;
    }
    throw ImageError("the image format could not be determined");
}

DecodeNeed decode_need(ImageBytes& file, ImageFormat format, const DecodeOptions& options) {
    check_reduction(options.jpeg_reduce);
    switch (format) {
        case ImageFormat::jpeg: {
            JpegDecoder decoder;
            JpegPlan plan;
            if (!run_jpeg_plan(decoder, file, options.jpeg_reduce, plan)) throw ImageError(decoder.errors.message);
            check_jpeg_need(plan.need, decoder.info);
            return {plan.width, plan.height, static_cast<std::size_t>(plan.need.total())};
        }
        case ImageFormat::png: {
            const PngHeader header = png_header(file);
            const Need need = png_need(header, options.over_white);
            check_memory_limit(need, header.width, header.height);
            return {header.width, header.height, static_cast<std::size_t>(need.total())};
        }
        case ImageFormat::unknown:
            break;
    }
    throw ImageError("the image format could not be determined");
}

void decode_rgb_rows(ImageBytes& file, ImageFormat format, RgbRowSink& sink, const DecodeOptions& options) {
    check_reduction(options.jpeg_reduce);
    switch (format) {
        case ImageFormat::jpeg:
            return decode_jpeg_rows(file, options, sink);
        case ImageFormat::png:
            return decode_png_rows(file, options, sink);
        case ImageFormat::unknown:
            break;
    }
    throw ImageError("the image format could not be determined");
}

void decode_rgb_rows(std::span<const std::uint8_t> file, ImageFormat format, RgbRowSink& sink) {
    decode_rgb_rows(file, format, sink, 1);
}

void decode_rgb_rows(std::span<const std::uint8_t> file, ImageFormat format, RgbRowSink& sink, unsigned jpeg_reduce) {
    MemoryBytes bytes(file);
    DecodeOptions options;
    options.jpeg_reduce = jpeg_reduce;
    decode_rgb_rows(bytes, format, sink, options);
}

bool decode_ycc_rows(std::span<const std::uint8_t> file, YccRowSink& sink) {
    MemoryBytes bytes(file);
    JpegDecoder decoder;
    std::optional<YccPlanes> planes;
    bool taken = false;
    const bool decoded = run_jpeg_ycc(decoder, bytes, sink, planes, taken);
    if (planes) sink.end();  // before the planes go
    if (!decoded) throw ImageError(decoder.errors.message);
    return taken;
}

bool decode_gray_rows(std::span<const std::uint8_t> file, GrayRowSink& sink) {
    MemoryBytes bytes(file);
    JpegDecoder decoder;
    bool taken = false;
    if (!run_jpeg_gray(decoder, bytes, sink, taken)) throw ImageError(decoder.errors.message);
    return taken;
}

void WholeImage::begin(std::size_t width, std::size_t height) {
    image.width = width;
    image.height = height;
    reserve_pixel_buffer(image.pixels, width * height * 3);
}

std::uint8_t* WholeImage::band(std::size_t first, std::size_t count) {
    image.pixels.resize((first + count) * image.width * 3);
    return image.pixels.data() + first * image.width * 3;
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
