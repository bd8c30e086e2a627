// JPEG and PNG encoding of the images the program writes. JPEG through
// TurboJPEG (baseline, the library's standard quality scaling of the
// Annex K tables), PNG through our own writer over libdeflate.
#include <libdeflate.h>
#include <turbojpeg.h>

#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>
#include <span>
#include <string>

#include "image/image.hpp"
#include "image/pixel_buffer.hpp"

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

// ---- PNG ----
//
// The PNG writer is our own: each row takes whichever of the five PNG
// filters leaves the smallest sum of absolute differences (the usual
// heuristic, which suits both scans and line art), and the filtered rows
// are compressed as one zlib stream by libdeflate at a middle level, which
// makes files about the size of zlib's maximum level in a fraction of its
// time. One image is one stream on one thread: a caller with several images
// (the pages of a PDF) encodes them side by side.
//
// Line art (filtered rows mostly zero) costs no more at the lazy level 5
// than at 4 and comes out some 3 % smaller; a scan's noise takes half as
// long again at 5 for half a per cent, so busy images go at 4.
constexpr int deflate_level_sparse = 5;
constexpr int deflate_level_busy = 4;
// Mean cost a filtered byte (see byte_cost) from which an image counts as busy.
constexpr double busy_byte_cost = 1.0;

enum Filter : std::uint8_t { filter_none, filter_sub, filter_up, filter_average, filter_paeth };
constexpr int filter_count = 5;

// Room before a row (its left neighbours count as zero) and after it (for
// whole vector loads).
constexpr std::size_t row_margin = 32;

struct CompressorDeleter {
    void operator()(libdeflate_compressor* c) const { libdeflate_free_compressor(c); }
};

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

void put_u32_at(std::uint8_t* at, std::uint32_t value) {
    for (int k = 0; k < 4; ++k) at[k] = static_cast<std::uint8_t>(value >> (24 - 8 * k));
}

// Appends one chunk: length, type, data, CRC.
void put_chunk(std::vector<std::uint8_t>& out, const char (&type)[5], std::span<const std::uint8_t> data) {
    put_u32(out, static_cast<std::uint32_t>(data.size()));
    const std::size_t start = out.size();
    out.insert(out.end(), type, type + 4);
    out.insert(out.end(), data.begin(), data.end());
    put_u32(out, libdeflate_crc32(0, out.data() + start, out.size() - start));
}

// Rows of `width` pixels of `channels` bytes, `stride` bytes apart;
// `filtered` is room for the filtered rows, grown as needed.
std::vector<std::uint8_t> encode_png_rows(const std::uint8_t* pixels, std::size_t width, std::size_t height,
                                          std::size_t stride, std::size_t channels, std::uint8_t color_type,
                                          std::vector<std::uint8_t>& filtered) {
    if (width > 0x7FFFFFFF || height > 0x7FFFFFFF)
        throw ImageError("image of " + std::to_string(width) + " x " + std::to_string(height) +
                         " pixels is too large for PNG");

    const std::size_t row_bytes = width * channels;
    const std::size_t filtered_size = height * (row_bytes + 1);
    if (filtered.size() < filtered_size) size_pixel_buffer(filtered, filtered_size);
    std::uint64_t cost = 0;
    {
        // The row and the one above it, each with zeros on both sides.
        const std::size_t padded = row_margin + row_bytes + row_margin;
        std::vector<std::uint8_t> rows(2 * padded, 0);
        std::uint8_t* row = rows.data() + row_margin;
        std::uint8_t* up = rows.data() + padded + row_margin;
        for (std::size_t y = 0; y < height; ++y) {
            std::memcpy(row, pixels + y * stride, row_bytes);
            cost += filter_row(row, up, row_bytes, channels, filtered.data() + y * (row_bytes + 1));
            std::swap(row, up);
        }
    }

    const bool busy = static_cast<double>(cost) >= busy_byte_cost * static_cast<double>(filtered_size);
    std::unique_ptr<libdeflate_compressor, CompressorDeleter> compressor(
        libdeflate_alloc_compressor(busy ? deflate_level_busy : deflate_level_sparse));
    if (!compressor) throw ImageError("out of memory while writing PNG data");
    // Only the pages the compressor writes are ever touched.
    const std::size_t bound = libdeflate_zlib_compress_bound(compressor.get(), filtered_size);
    const auto zlib = std::make_unique_for_overwrite<std::uint8_t[]>(bound);
    const std::size_t compressed =
        libdeflate_zlib_compress(compressor.get(), filtered.data(), filtered_size, zlib.get(), bound);
    if (compressed == 0) throw ImageError("PNG data did not fit its compression bound");
    if (compressed > 0x7FFFFFFF) throw ImageError("PNG data is too large for one chunk");

    static constexpr std::uint8_t signature[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    std::vector<std::uint8_t> out(std::begin(signature), std::end(signature));
    out.reserve(8 + 25 + 12 + compressed + 12);
    std::uint8_t header[13] = {};
    put_u32_at(header, static_cast<std::uint32_t>(width));
    put_u32_at(header + 4, static_cast<std::uint32_t>(height));
    header[8] = 8;  // bits per sample
    header[9] = color_type;
    put_chunk(out, "IHDR", header);
    put_chunk(out, "IDAT", {zlib.get(), compressed});
    put_chunk(out, "IEND", {});
    return out;
}

std::vector<std::uint8_t> encode_png_pixels(const std::vector<std::uint8_t>& pixels, std::size_t width,
                                            std::size_t height, std::size_t channels, std::uint8_t color_type) {
    check_layout(pixels.size(), width, height, channels);
    std::vector<std::uint8_t> filtered;
    return encode_png_rows(pixels.data(), width, height, width * channels, channels, color_type, filtered);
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
    return encode_png_pixels(image.pixels, image.width, image.height, 3, 2);
}

std::vector<std::uint8_t> encode_png(const RgbaImage& image) {
    return encode_png_pixels(image.pixels, image.width, image.height, 4, 6);
}

std::vector<std::uint8_t> encode_png(const RgbRows& image, std::vector<std::uint8_t>& scratch) {
    if (image.width == 0 || image.height == 0) throw ImageError("cannot encode an empty image");
    if (image.stride / 3 < image.width) throw ImageError("RGB rows are shorter than their width");
    return encode_png_rows(image.pixels, image.width, image.height, image.stride, 3, 2, scratch);
}

std::vector<std::uint8_t> encode_png(const RgbRows& image) {
    std::vector<std::uint8_t> scratch;
    return encode_png(image, scratch);
}

}  // namespace quibbet::image
