// JPEG and PNG encoding of the images the program writes. JPEG through
// TurboJPEG (baseline, the library's standard quality scaling of the
// Annex K tables), or with the same settings through libjpeg itself where
// the rows are handed over turned a strip at a time; PNG through our own
// striped writer over ISA-L's igzip.
#include <isa-l/igzip_lib.h>
#include <libdeflate.h>
#include <sched.h>
#include <turbojpeg.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <mutex>
#include <new>
#include <span>
#include <string>
#include <thread>

#include "image/image.hpp"
#include "image/jpeg_errors.hpp"

#include <jerror.h>

// Vector kernels on x86-64, chosen at run time by what the processor has;
// QUIBBET_PORTABLE_KERNELS builds the plain loops alone (a test build runs
// both and compares).
#if defined(__x86_64__) && !defined(QUIBBET_PORTABLE_KERNELS)
#define QUIBBET_X86_KERNELS 1
#include <immintrin.h>
#endif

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

void check_jpeg_encode(const RgbImage& image, int quality) {
    check_layout(image.pixels.size(), image.width, image.height, 3);
    if (quality < 1 || quality > 100) throw ImageError("JPEG quality " + std::to_string(quality) + " is not 1 to 100");
    if (image.width > max_jpeg_side || image.height > max_jpeg_side)
        throw ImageError("image of " + std::to_string(image.width) + " x " + std::to_string(image.height) +
                         " pixels is too large for JPEG");
}

// The turned image's rows are made this many at a time, a tile's height
// for the turn, as the encoder takes them.
constexpr std::size_t turned_rows = 64;

// The encoder's output, grown as it writes, up to `room` bytes: one more
// than the JPEG may take, since the codec asks for more room as soon as the
// last byte it has is written.
struct JpegOutput {
    jpeg_destination_mgr manager{};
    std::vector<std::uint8_t> bytes;
    std::size_t room = 0;
};

struct JpegEncoder {
    jpeg_compress_struct info{};
    JpegErrors errors;
    JpegOutput output;
    bool created = false;
    JpegEncoder() = default;
    JpegEncoder(const JpegEncoder&) = delete;
    JpegEncoder& operator=(const JpegEncoder&) = delete;
    ~JpegEncoder() {
        if (created) jpeg_destroy_compress(&info);
    }
};

// The output's room is reserved at its limit once (address space only) and
// taken this much at a time as the encoder writes: the memory used grows
// with the JPEG, and is never copied to grow.
constexpr std::size_t output_step = 256 * 1024;

// False when the output may not grow: at its room. Kept apart from the
// codec's callback, so that no C++ object lives across the jump that follows.
bool grow_output(JpegOutput& output) {
    const std::size_t used = output.bytes.size();
    if (used >= output.room) return false;
    output.bytes.resize(std::min(output.room, used + output_step));  // within the reserved room
    output.manager.next_output_byte = output.bytes.data() + used;
    output.manager.free_in_buffer = output.bytes.size() - used;
    return true;
}

extern "C" boolean jpeg_output_full(j_compress_ptr info) {
    auto* output = reinterpret_cast<JpegOutput*>(info->dest);
    if (!grow_output(*output)) ERREXIT(info, JERR_BUFFER_SIZE);
    return TRUE;
}

extern "C" void jpeg_output_start(j_compress_ptr info) { jpeg_output_full(info); }

extern "C" void jpeg_output_end(j_compress_ptr info) {
    auto* output = reinterpret_cast<JpegOutput*>(info->dest);
    output->bytes.resize(output->bytes.size() - output->manager.free_in_buffer);
}

// Everything that libjpeg may longjmp out of lives in this one function,
// with every C++ object owned by the caller. The settings are TurboJPEG's
// for encode_jpeg, so the two give the same bytes.
bool run_jpeg_encode(JpegEncoder& encoder, const RgbImage& image, int orientation, int quality,
                     std::vector<std::uint8_t>& rows) {
    jpeg_compress_struct* info = &encoder.info;
    info->err = jpeg_std_error(&encoder.errors.manager);
    encoder.errors.manager.error_exit = jpeg_keep_error_and_jump;
    if (setjmp(encoder.errors.jump)) return false;
    jpeg_create_compress(info);
    encoder.created = true;
    info->dest = &encoder.output.manager;
    encoder.output.manager.init_destination = jpeg_output_start;
    encoder.output.manager.empty_output_buffer = jpeg_output_full;
    encoder.output.manager.term_destination = jpeg_output_end;
    const bool swap = orientation >= 5 && orientation <= 8;
    const std::size_t width = swap ? image.height : image.width;
    const std::size_t height = swap ? image.width : image.height;
    info->image_width = static_cast<JDIMENSION>(width);
    info->image_height = static_cast<JDIMENSION>(height);
    info->input_components = 3;
    info->in_color_space = JCS_EXT_RGB;
    jpeg_set_defaults(info);
    jpeg_set_quality(info, quality, TRUE);
    info->dct_method = quality >= 96 ? JDCT_ISLOW : JDCT_FASTEST;
    jpeg_set_colorspace(info, JCS_YCbCr);
    for (int c = 0; c < info->num_components; ++c) {
        info->comp_info[c].h_samp_factor = 1;
        info->comp_info[c].v_samp_factor = 1;
    }
    jpeg_start_compress(info, TRUE);
    JSAMPROW pointers[turned_rows];
    const std::size_t stride = width * 3;
    for (std::size_t first = 0; first < height; first += turned_rows) {
        const std::size_t count = std::min(turned_rows, height - first);
        const std::uint8_t* band;
        if (orientation >= 2 && orientation <= 8) {
            orient_pixel_rows(image.pixels.data(), image.width, image.height, 3, orientation, first, count, rows.data());
            band = rows.data();
        } else {
            band = image.pixels.data() + first * stride;
        }
        for (std::size_t r = 0; r < count; ++r) pointers[r] = const_cast<JSAMPROW>(band + r * stride);
        for (std::size_t done = 0; done < count;)
            done += jpeg_write_scanlines(info, pointers + done, static_cast<JDIMENSION>(count - done));
    }
    jpeg_finish_compress(info);
    return true;
}

// ---- PNG ----
//
// The PNG writer is our own. The rows are cut into stripes, each filtered
// and deflated on its own, several at once on the processors this process
// may use, and the pieces joined into the one zlib stream the IDAT chunks
// carry: every piece but the last ends in a sync flush (an empty stored
// block that brings it to a byte boundary), and each starts with the 32 KiB
// before it as its dictionary, so a join costs almost nothing in size.
// Each row takes whichever of the five PNG filters leaves the smallest sum
// of absolute differences (the usual heuristic, which suits both scans and
// line art).
//
// Deflating is ISA-L's igzip, which ends a piece with a sync flush and is
// several times faster than zlib's fastest level on a page's rows (zlib's
// middle levels make files a quarter smaller in four to ten times the time;
// libdeflate cannot end a piece but with a final block, so its pieces could
// only be joined by decoding them again). Runs of blank rows (paper: all
// zeros under the Up filter) are deflated apart, over a short window: the
// full one would have their zeros copied from a row or more back, in
// costlier distances.
constexpr int deflate_level = 2;
constexpr std::uint16_t blank_window_bits = 8;
// Blank rows in a row from which they are deflated apart from the rest.
constexpr std::size_t min_blank_run = 4;
constexpr std::size_t dictionary_bytes = 32 * 1024;
constexpr unsigned max_encode_threads = 8;
// Stripes' work left from which helper threads are worth starting.
constexpr std::chrono::microseconds helper_worth{2000};

enum Filter : std::uint8_t { filter_none, filter_sub, filter_up, filter_average, filter_paeth };
constexpr int filter_count = 5;

// Room before a row (its left neighbours count as zero) and after it (for
// whole vector loads).
constexpr std::size_t row_margin = 32;

std::uint8_t paeth_predictor(int a, int b, int c) {
    const int pa = std::abs(b - c), pb = std::abs(a - c), pc = std::abs(a + b - 2 * c);
    if (pa <= pb && pa <= pc) return static_cast<std::uint8_t>(a);
    return static_cast<std::uint8_t>(pb <= pc ? b : c);
}

std::uint8_t predictor(int filter, int a, int b, int c) {
    switch (filter) {
        case filter_sub:
            return static_cast<std::uint8_t>(a);
        case filter_up:
            return static_cast<std::uint8_t>(b);
        case filter_average:
            return static_cast<std::uint8_t>((a + b) >> 1);
        case filter_paeth:
            return paeth_predictor(a, b, c);
        default:
            return 0;
    }
}

// A filtered byte's cost: its distance from zero as a signed byte.
unsigned byte_cost(std::uint8_t v) { return v < 128 ? v : 256u - v; }

// Bytes [from, n) of a row: `row` and `up` (the row above, zeros for the
// first) have `bpp` readable zero bytes before them.
void filter_sums_plain(const std::uint8_t* row, const std::uint8_t* up, std::size_t from, std::size_t n,
                       std::size_t bpp, std::uint64_t (&sums)[filter_count]) {
    for (std::size_t i = from; i < n; ++i) {
        const int x = row[i], a = row[i - bpp], b = up[i], c = up[i - bpp];
        for (int f = 0; f < filter_count; ++f)
            sums[f] += byte_cost(static_cast<std::uint8_t>(x - predictor(f, a, b, c)));
    }
}

void filter_row_plain(int filter, const std::uint8_t* row, const std::uint8_t* up, std::size_t from, std::size_t n,
                      std::size_t bpp, std::uint8_t* out) {
    for (std::size_t i = from; i < n; ++i)
        out[i] = static_cast<std::uint8_t>(row[i] - predictor(filter, row[i - bpp], up[i], up[i - bpp]));
}

#if defined(QUIBBET_X86_KERNELS)
bool have_avx2() {
    static const bool avx2 = __builtin_cpu_supports("avx2");
    return avx2;
}

// 16 bytes a step in 16-bit lanes; the arithmetic of the plain loops.
struct Neighbours {
    __m256i x, a, b, c;
};

__attribute__((target("avx2"))) inline __m256i widen(const std::uint8_t* p) {
    return _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
}

__attribute__((target("avx2"))) inline Neighbours neighbours(const std::uint8_t* row, const std::uint8_t* up,
                                                            std::size_t i, std::size_t bpp) {
    return {widen(row + i), widen(row + i - bpp), widen(up + i), widen(up + i - bpp)};
}

__attribute__((target("avx2"))) inline __m256i predict(int filter, const Neighbours& n) {
    switch (filter) {
        case filter_sub:
            return n.a;
        case filter_up:
            return n.b;
        case filter_average:
            return _mm256_srli_epi16(_mm256_add_epi16(n.a, n.b), 1);
        case filter_paeth: {
            const __m256i ac = _mm256_sub_epi16(n.a, n.c), bc = _mm256_sub_epi16(n.b, n.c);
            const __m256i pa = _mm256_abs_epi16(bc), pb = _mm256_abs_epi16(ac);
            const __m256i pc = _mm256_abs_epi16(_mm256_add_epi16(ac, bc));
            const __m256i not_a = _mm256_or_si256(_mm256_cmpgt_epi16(pa, pb), _mm256_cmpgt_epi16(pa, pc));
            const __m256i b_or_c = _mm256_blendv_epi8(n.b, n.c, _mm256_cmpgt_epi16(pb, pc));
            return _mm256_blendv_epi8(n.a, b_or_c, not_a);
        }
        default:
            return _mm256_setzero_si256();
    }
}

// The filtered bytes (as 16-bit lanes, 0..255).
__attribute__((target("avx2"))) inline __m256i residual(int filter, const Neighbours& n) {
    return _mm256_and_si256(_mm256_sub_epi16(n.x, predict(filter, n)), _mm256_set1_epi16(0xFF));
}

// Returns the bytes done, a multiple of 16.
__attribute__((target("avx2"))) std::size_t filter_sums_avx2(const std::uint8_t* row, const std::uint8_t* up,
                                                            std::size_t n, std::size_t bpp,
                                                            std::uint64_t (&sums)[filter_count]) {
    const __m256i ones = _mm256_set1_epi16(1), full = _mm256_set1_epi16(256);
    __m256i totals[filter_count];
    for (auto& t : totals) t = _mm256_setzero_si256();
    std::size_t i = 0;
    for (; i + 16 <= n; i += 16) {
        const Neighbours nb = neighbours(row, up, i, bpp);
        for (int f = 0; f < filter_count; ++f) {
            const __m256i r = residual(f, nb);
            const __m256i cost = _mm256_min_epi16(r, _mm256_sub_epi16(full, r));
            totals[f] = _mm256_add_epi32(totals[f], _mm256_madd_epi16(cost, ones));
        }
    }
    for (int f = 0; f < filter_count; ++f) {
        alignas(32) std::uint32_t lanes[8];
        _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), totals[f]);
        for (std::uint32_t lane : lanes) sums[f] += lane;
    }
    return i;
}

__attribute__((target("avx2"))) std::size_t filter_row_avx2(int filter, const std::uint8_t* row,
                                                           const std::uint8_t* up, std::size_t n, std::size_t bpp,
                                                           std::uint8_t* out) {
    std::size_t i = 0;
    for (; i + 16 <= n; i += 16) {
        const __m256i r = residual(filter, neighbours(row, up, i, bpp));
        const __m256i packed = _mm256_permute4x64_epi64(_mm256_packus_epi16(r, r), 0x08);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), _mm256_castsi256_si128(packed));
    }
    return i;
}
#endif

// The filter type byte and the filtered bytes of one row; answers the
// row's cost.
std::uint64_t filter_row(const std::uint8_t* row, const std::uint8_t* up, std::size_t n, std::size_t bpp,
                         std::uint8_t* out) {
    // A row like the one above (paper, mostly) is all zeros under Up, which
    // no filter beats.
    if (std::memcmp(row, up, n) == 0) {
        *out = filter_up;
        std::memset(out + 1, 0, n);
        return 0;
    }
    std::uint64_t sums[filter_count] = {};
    std::size_t done = 0;
#if defined(QUIBBET_X86_KERNELS)
    if (have_avx2()) done = filter_sums_avx2(row, up, n, bpp, sums);
#endif
    filter_sums_plain(row, up, done, n, bpp, sums);
    int best = 0;
    for (int f = 1; f < filter_count; ++f)
        if (sums[f] < sums[best]) best = f;
    *out++ = static_cast<std::uint8_t>(best);
    done = 0;
#if defined(QUIBBET_X86_KERNELS)
    if (have_avx2()) done = filter_row_avx2(best, row, up, n, bpp, out);
#endif
    filter_row_plain(best, row, up, done, n, bpp, out);
    return sums[best];
}

void put_u32(std::vector<std::uint8_t>& out, std::uint32_t value) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(value >> shift));
}

// Appends one chunk: length, type, data (the concatenation of `parts`), CRC.
void put_chunk(std::vector<std::uint8_t>& out, const char (&type)[5],
               std::initializer_list<std::span<const std::uint8_t>> parts) {
    std::size_t length = 0;
    for (auto part : parts) length += part.size();
    put_u32(out, static_cast<std::uint32_t>(length));
    const std::size_t start = out.size();
    out.insert(out.end(), type, type + 4);
    for (auto part : parts) out.insert(out.end(), part.begin(), part.end());
    put_u32(out, libdeflate_crc32(0, out.data() + start, out.size() - start));
}

// Processors this process may run on.
unsigned usable_processors() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) == 0) return static_cast<unsigned>(std::max(1, CPU_COUNT(&set)));
    return std::max(1u, std::thread::hardware_concurrency());
}

// Rows of `width` pixels of `channels` bytes, `stride` bytes apart.
struct Rows {
    const std::uint8_t* pixels;
    std::size_t width, height, stride, channels;
    std::size_t row_bytes() const { return width * channels; }
    std::size_t filtered_row_bytes() const { return width * channels + 1; }
};

// One stripe's raw DEFLATE data, ready to be followed by the next stripe's
// (or ending the stream), and the Adler-32 of its filtered bytes.
struct DeflatedStripe {
    std::vector<std::uint8_t> data;
    std::uint32_t adler = 1;
    std::size_t filtered_size = 0;
};

// What one thread needs to filter and deflate stripes, kept from one
// stripe to the next.
class StripeEncoder {
public:
    explicit StripeEncoder(const Rows& rows)
        : rows_(rows), padded_(row_margin + rows.row_bytes() + row_margin), lines_(2 * padded_, 0) {}

    // Rows [first, first + count); `last` when the stream ends with them.
    void encode(std::size_t first, std::size_t count, bool last, DeflatedStripe& stripe) {
        const std::size_t line = rows_.filtered_row_bytes();
        // The rows before the stripe that make its dictionary, filtered again.
        const std::size_t lead = std::min(first, (dictionary_bytes + line - 1) / line);
        const std::size_t total = (lead + count) * line;
        if (filtered_size_ < total) {
            filtered_.reset();
            filtered_ = std::make_unique_for_overwrite<std::uint8_t[]>(total);
            filtered_size_ = total;
        }
        blank_.resize(count);
        std::uint8_t* row = lines_.data() + row_margin;
        std::uint8_t* up = lines_.data() + padded_ + row_margin;
        const std::size_t start = first - lead;
        if (start == 0)
            std::memset(up, 0, rows_.row_bytes());
        else
            std::memcpy(up, rows_.pixels + (start - 1) * rows_.stride, rows_.row_bytes());
        for (std::size_t y = start; y < first + count; ++y) {
            std::memcpy(row, rows_.pixels + y * rows_.stride, rows_.row_bytes());
            const std::uint64_t cost =
                filter_row(row, up, rows_.row_bytes(), rows_.channels, filtered_.get() + (y - start) * line);
            if (y >= first) blank_[y - first] = cost == 0;
            std::swap(row, up);
        }

        const std::uint8_t* rows_start = filtered_.get() + lead * line;
        stripe.filtered_size = count * line;
        stripe.adler = libdeflate_adler32(1, rows_start, stripe.filtered_size);
        stripe.data.clear();
        for (std::size_t at = 0; at < count;) {
            std::size_t end = blank_run_end(at);
            const bool blank = end - at >= min_blank_run;
            if (!blank) {
                // Up to the next run of blank rows long enough to count.
                end = at;
                while (end < count) {
                    const std::size_t run_end = blank_run_end(end);
                    if (run_end - end >= min_blank_run) break;
                    end = std::max(run_end, end + 1);
                }
            }
            const std::uint8_t* data = rows_start + at * line;
            // Zeros need no dictionary.
            const std::size_t dictionary = blank ? 0 : std::min<std::size_t>(dictionary_bytes, data - filtered_.get());
            deflate_piece(data, (end - at) * line, dictionary, blank ? blank_window_bits : 0, last && end == count,
                          stripe.data);
            at = end;
        }
    }

private:
    std::size_t blank_run_end(std::size_t at) const {
        while (at < blank_.size() && blank_[at]) ++at;
        return at;
    }

    // Deflates `size` bytes at `data`, the `dictionary` bytes before them
    // taken as already seen, onto `out`: ending the stream when `final`,
    // else ending at a byte boundary. `window_bits` 0 is the full window.
    void deflate_piece(const std::uint8_t* data, std::size_t size, std::size_t dictionary,
                       std::uint16_t window_bits, bool final, std::vector<std::uint8_t>& out) {
        if (!level_buffer_) level_buffer_ = std::make_unique_for_overwrite<std::uint8_t[]>(ISAL_DEF_LVL2_DEFAULT);
        isal_zstream z;
        isal_deflate_init(&z);
        z.level = deflate_level;
        z.level_buf = level_buffer_.get();
        z.level_buf_size = ISAL_DEF_LVL2_DEFAULT;
        z.hist_bits = window_bits;
        z.flush = SYNC_FLUSH;
        z.end_of_stream = final ? 1 : 0;
        if (dictionary > 0 &&
            isal_deflate_set_dict(&z, const_cast<std::uint8_t*>(data - dictionary),
                                  static_cast<std::uint32_t>(dictionary)) != COMP_OK)
            throw ImageError("couldn't start compressing PNG data");
        // Room for the worst case (stored blocks), of which only the pages
        // written are touched.
        const std::size_t room = size + size / 8 + 1024;
        if (scratch_size_ < room) {
            scratch_.reset();
            scratch_ = std::make_unique_for_overwrite<std::uint8_t[]>(room);
            scratch_size_ = room;
        }
        z.next_in = const_cast<std::uint8_t*>(data);
        z.avail_in = static_cast<std::uint32_t>(size);
        z.next_out = scratch_.get();
        z.avail_out = static_cast<std::uint32_t>(scratch_size_);
        if (isal_deflate(&z) != COMP_OK || z.avail_in != 0 || z.avail_out == 0)
            throw ImageError("PNG data did not fit its compression bound");
        out.insert(out.end(), scratch_.get(), scratch_.get() + z.total_out);
    }

    const Rows& rows_;
    const std::size_t padded_;
    // The row and the one above it, each with zeros on both sides.
    std::vector<std::uint8_t> lines_;
    std::unique_ptr<std::uint8_t[]> filtered_;
    std::size_t filtered_size_ = 0;
    std::vector<bool> blank_;  // each row of the stripe: all zeros once filtered
    std::unique_ptr<std::uint8_t[]> level_buffer_;  // the deflater's working room
    std::unique_ptr<std::uint8_t[]> scratch_;       // deflated bytes before they join the stripe's
    std::size_t scratch_size_ = 0;
};

std::vector<std::uint8_t> encode_png_rows(const Rows& rows, std::uint8_t color_type) {
    if (rows.width > 0x7FFFFFFF || rows.height > 0x7FFFFFFF)
        throw ImageError("image of " + std::to_string(rows.width) + " x " + std::to_string(rows.height) +
                         " pixels is too large for PNG");
    // A stripe's filtered bytes and its deflated ones go through the
    // deflater's 32-bit counts.
    if (rows.filtered_row_bytes() > 0x3FFFFFFF) throw ImageError("PNG rows are too long");

    const std::size_t rows_per_stripe = std::max<std::size_t>(1, png_stripe_bytes / rows.filtered_row_bytes());
    const std::size_t stripe_count = (rows.height + rows_per_stripe - 1) / rows_per_stripe;
    std::vector<DeflatedStripe> stripes(stripe_count);
    std::atomic<std::size_t> next_stripe{0};
    std::mutex failure_mutex;
    std::string failure;

    // Runs stripes until none is left; `after_stripe` (the calling thread's)
    // is told how many it has done.
    auto work = [&](auto after_stripe) {
        try {
            StripeEncoder encoder(rows);
            std::size_t done = 0;
            for (std::size_t index; (index = next_stripe.fetch_add(1)) < stripe_count;) {
                const std::size_t first = index * rows_per_stripe;
                encoder.encode(first, std::min(rows_per_stripe, rows.height - first), index + 1 == stripe_count,
                               stripes[index]);
                after_stripe(++done);
            }
        } catch (const std::bad_alloc&) {
            std::lock_guard lock(failure_mutex);
            failure = "out of memory while writing PNG data";
            next_stripe = stripe_count;
        } catch (const std::exception& e) {
            std::lock_guard lock(failure_mutex);
            failure = e.what();
            next_stripe = stripe_count;
        }
    };
    const unsigned threads = static_cast<unsigned>(
        std::min<std::size_t>({usable_processors(), max_encode_threads, stripe_count}));
    {
        // Helpers join once the stripes left look worth more than starting
        // them: a page of mostly blank paper is done sooner on one thread.
        std::vector<std::jthread> helpers;
        const auto began = std::chrono::steady_clock::now();
        work([&](std::size_t done) {
            if (threads < 2 || !helpers.empty()) return;
            const std::size_t left = stripe_count - std::min(stripe_count, next_stripe.load());
            if ((std::chrono::steady_clock::now() - began) / done * left < helper_worth) return;
            try {
                for (unsigned i = 1; i < threads; ++i) helpers.emplace_back(work, [](std::size_t) {});
            } catch (const std::system_error&) {
                // Fewer helpers than hoped: the stripes are shared among those there are.
            }
        });
    }
    if (!failure.empty()) throw ImageError(failure);

    std::size_t deflated_size = 0;
    for (const auto& stripe : stripes) deflated_size += stripe.data.size();
    static constexpr std::uint8_t signature[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    std::vector<std::uint8_t> out(std::begin(signature), std::end(signature));
    out.reserve(8 + 25 + deflated_size + stripe_count * 12 + 6 + 12);

    std::uint8_t header[13] = {};
    for (int i = 0; i < 4; ++i) {
        header[i] = static_cast<std::uint8_t>(rows.width >> (24 - 8 * i));
        header[4 + i] = static_cast<std::uint8_t>(rows.height >> (24 - 8 * i));
    }
    header[8] = 8;  // bits per sample
    header[9] = color_type;
    put_chunk(out, "IHDR", {header});

    // One IDAT chunk a stripe: the zlib header before the first, the
    // Adler-32 of all filtered bytes after the last.
    static constexpr std::uint8_t zlib_header[] = {0x78, 0x9C};  // 32 KiB window, default level
    std::uint32_t adler = 1;
    for (std::size_t i = 0; i < stripe_count; ++i) {
        DeflatedStripe& stripe = stripes[i];
        adler = static_cast<std::uint32_t>(
            adler32_combine(adler, stripe.adler, static_cast<z_off_t>(stripe.filtered_size)));
        std::uint8_t trailer[4];
        for (int k = 0; k < 4; ++k) trailer[k] = static_cast<std::uint8_t>(adler >> (24 - 8 * k));
        const bool first = i == 0, last = i + 1 == stripe_count;
        put_chunk(out, "IDAT",
                  {std::span<const std::uint8_t>(zlib_header, first ? 2 : 0), stripe.data,
                   std::span<const std::uint8_t>(trailer, last ? 4 : 0)});
        std::vector<std::uint8_t>().swap(stripe.data);
    }
    put_chunk(out, "IEND", {});
    return out;
}

std::vector<std::uint8_t> encode_png_pixels(const std::vector<std::uint8_t>& pixels, std::size_t width,
                                            std::size_t height, std::size_t channels, std::uint8_t color_type) {
    check_layout(pixels.size(), width, height, channels);
    return encode_png_rows(Rows{pixels.data(), width, height, width * channels, channels}, color_type);
}
}  // namespace

std::vector<std::uint8_t> encode_jpeg(const RgbImage& image, int quality) {
    check_jpeg_encode(image, quality);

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

std::vector<std::uint8_t> encode_jpeg_upright(const RgbImage& image, int orientation, int quality,
                                              std::size_t max_bytes) {
    check_jpeg_encode(image, quality);
    JpegEncoder encoder;
    encoder.output.room = max_bytes + 1;
    encoder.output.bytes.reserve(encoder.output.room);
    std::vector<std::uint8_t> rows;
    if (orientation >= 2 && orientation <= 8) {
        const bool swap = orientation >= 5;
        rows.resize(turned_rows * (swap ? image.height : image.width) * 3);
    }
    if (!run_jpeg_encode(encoder, image, orientation, quality, rows)) {
        if (encoder.errors.manager.msg_code == JERR_BUFFER_SIZE)
            throw ImageError("the JPEG would take more than " + std::to_string(max_bytes) + " bytes");
        throw ImageError(encoder.errors.message);
    }
    return std::move(encoder.output.bytes);
}

std::vector<std::uint8_t> encode_png(const RgbImage& image) {
    return encode_png_pixels(image.pixels, image.width, image.height, 3, 2);
}

std::vector<std::uint8_t> encode_png(const RgbaImage& image) {
    return encode_png_pixels(image.pixels, image.width, image.height, 4, 6);
}

std::vector<std::uint8_t> encode_png(const RgbRows& image) {
    if (image.width == 0 || image.height == 0) throw ImageError("cannot encode an empty image");
    if (image.stride / 3 < image.width) throw ImageError("RGB rows are shorter than their width");
    return encode_png_rows(Rows{image.pixels, image.width, image.height, image.stride, 3}, 2);
}

std::vector<std::uint8_t> encode_png(const RgbaRows& image) {
    if (image.width == 0 || image.height == 0) throw ImageError("cannot encode an empty image");
    if (image.stride / 4 < image.width) throw ImageError("RGBA rows are shorter than their width");
    return encode_png_rows(Rows{image.pixels, image.width, image.height, image.stride, 4}, 6);
}

}  // namespace quibbet::image
