// The colour conversion of a YCbCr JPEG, done apart from its decoding: the
// codec's fancy (triangle-filter) chroma upsampling and its fixed-point
// YCbCr to RGB conversion, to the same bytes.
#include <algorithm>
#include <memory>

#include "image/image.hpp"

// Vector kernels on x86-64, chosen at run time by what the processor has;
// QUIBBET_PORTABLE_KERNELS builds the plain loops alone (a test build runs
// both and compares).
#if defined(__x86_64__) && !defined(QUIBBET_PORTABLE_KERNELS)
#define QUIBBET_X86_KERNELS 1
#include <immintrin.h>
#endif

namespace quibbet::image {
namespace {

// Image rows the ring holds: the converting thread can fall this far behind
// the decoder (say, while the system runs something else) before the
// decoder's next band needs rows made first.
constexpr std::size_t ring_rows = 512;

// Pixels converted at a time, with room for their chroma on the stack.
constexpr std::size_t chunk = 256;

std::uint8_t clamp_byte(int v) { return static_cast<std::uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v); }

// The codec's conversion in 16-bit fixed point: R = Y + 1.402 Cr,
// G = Y - 0.34414 Cb - 0.71414 Cr, B = Y + 1.772 Cb, each product rounded
// as its tables round it.
constexpr int fix_cr_r = 91881, fix_cb_b = 116130, fix_cb_g = 22554, fix_cr_g = 46802;

void ycc_to_rgb_plain(const std::uint8_t* y, const std::uint8_t* cb, const std::uint8_t* cr, std::size_t count,
                      std::uint8_t* rgb) {
    for (std::size_t i = 0; i < count; ++i, rgb += 3) {
        const int luma = y[i], b = cb[i] - 128, r = cr[i] - 128;
        rgb[0] = clamp_byte(luma + ((fix_cr_r * r + 32768) >> 16));
        rgb[1] = clamp_byte(luma + ((-fix_cb_g * b + 32768 - fix_cr_g * r) >> 16));
        rgb[2] = clamp_byte(luma + ((fix_cb_b * b + 32768) >> 16));
    }
}

#if defined(QUIBBET_X86_KERNELS)
bool have_avx2() {
    static const bool avx2 = __builtin_cpu_supports("avx2");
    return avx2;
}

__attribute__((target("avx2"))) inline __m256i load8(const std::uint8_t* p) {
    return _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)));
}

__attribute__((target("avx2"))) inline __m256i limit(__m256i v) {
    return _mm256_min_epi32(_mm256_max_epi32(v, _mm256_setzero_si256()), _mm256_set1_epi32(255));
}

// Eight pixels a step, in 32-bit lanes (the plain arithmetic, exactly);
// each step stores 32 bytes for its 24, so it runs only while at least 11
// pixels remain. Returns the pixels done.
__attribute__((target("avx2"))) std::size_t ycc_to_rgb_avx2(const std::uint8_t* y, const std::uint8_t* cb,
                                                           const std::uint8_t* cr, std::size_t count,
                                                           std::uint8_t* rgb) {
    const __m256i centre = _mm256_set1_epi32(128), half = _mm256_set1_epi32(32768);
    const __m256i k_cr_r = _mm256_set1_epi32(fix_cr_r), k_cb_b = _mm256_set1_epi32(fix_cb_b);
    const __m256i k_cb_g = _mm256_set1_epi32(-fix_cb_g), k_cr_g = _mm256_set1_epi32(-fix_cr_g);
    // The R, G, B bytes of each 32-bit pixel, four pixels to a lane, packed
    // into that lane's first 12 bytes.
    const __m256i pack = _mm256_setr_epi8(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1,  //
                                          0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1);
    std::size_t i = 0;
    for (; i + 11 <= count; i += 8) {
        const __m256i luma = load8(y + i);
        const __m256i b = _mm256_sub_epi32(load8(cb + i), centre);
        const __m256i r = _mm256_sub_epi32(load8(cr + i), centre);
        const __m256i red = _mm256_add_epi32(
            luma, _mm256_srai_epi32(_mm256_add_epi32(_mm256_mullo_epi32(r, k_cr_r), half), 16));
        const __m256i green = _mm256_add_epi32(
            luma, _mm256_srai_epi32(_mm256_add_epi32(_mm256_add_epi32(_mm256_mullo_epi32(b, k_cb_g), half),
                                                     _mm256_mullo_epi32(r, k_cr_g)),
                                    16));
        const __m256i blue = _mm256_add_epi32(
            luma, _mm256_srai_epi32(_mm256_add_epi32(_mm256_mullo_epi32(b, k_cb_b), half), 16));
        const __m256i pixels = _mm256_or_si256(
            limit(red), _mm256_or_si256(_mm256_slli_epi32(limit(green), 8), _mm256_slli_epi32(limit(blue), 16)));
        const __m256i packed = _mm256_shuffle_epi8(pixels, pack);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(rgb + i * 3), _mm256_castsi256_si128(packed));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(rgb + i * 3 + 12), _mm256_extracti128_si256(packed, 1));
    }
    return i;
}
#endif

void ycc_to_rgb(const std::uint8_t* y, const std::uint8_t* cb, const std::uint8_t* cr, std::size_t count,
                std::uint8_t* rgb) {
    std::size_t i = 0;
#if defined(QUIBBET_X86_KERNELS)
    if (have_avx2()) i = ycc_to_rgb_avx2(y, cb, cr, count, rgb);
#endif
    ycc_to_rgb_plain(y + i, cb + i, cr + i, count - i, rgb + i * 3);
}

// The gray of the same RGB, (19595 R + 38470 G + 7471 B + 32768) >> 16,
// without the RGB ever being stored.
void ycc_to_gray_plain(const std::uint8_t* y, const std::uint8_t* cb, const std::uint8_t* cr, std::size_t count,
                       std::uint8_t* gray) {
    for (std::size_t i = 0; i < count; ++i) {
        const int luma = y[i], b = cb[i] - 128, r = cr[i] - 128;
        const unsigned red = clamp_byte(luma + ((fix_cr_r * r + 32768) >> 16));
        const unsigned green = clamp_byte(luma + ((-fix_cb_g * b + 32768 - fix_cr_g * r) >> 16));
        const unsigned blue = clamp_byte(luma + ((fix_cb_b * b + 32768) >> 16));
        gray[i] = static_cast<std::uint8_t>((19595u * red + 38470u * green + 7471u * blue + 32768u) >> 16);
    }
}

#if defined(QUIBBET_X86_KERNELS)
// Eight pixels' R, G, B in 32-bit lanes (the plain arithmetic, exactly),
// then their gray: the weights as 16-bit pairs, 38470 = 2 x 19235, so
// (R, G) . (19595, 19235) + (G, B) . (19235, 7471) is the exact sum.
__attribute__((target("avx2"))) inline __m256i gray_of_eight_ycc(const std::uint8_t* y, const std::uint8_t* cb,
                                                                const std::uint8_t* cr) {
    const __m256i centre = _mm256_set1_epi32(128), half = _mm256_set1_epi32(32768);
    const __m256i luma = load8(y);
    const __m256i b = _mm256_sub_epi32(load8(cb), centre);
    const __m256i r = _mm256_sub_epi32(load8(cr), centre);
    const __m256i red = limit(_mm256_add_epi32(
        luma, _mm256_srai_epi32(_mm256_add_epi32(_mm256_mullo_epi32(r, _mm256_set1_epi32(fix_cr_r)), half), 16)));
    const __m256i green = limit(_mm256_add_epi32(
        luma, _mm256_srai_epi32(_mm256_add_epi32(_mm256_add_epi32(_mm256_mullo_epi32(b, _mm256_set1_epi32(-fix_cb_g)), half),
                                                 _mm256_mullo_epi32(r, _mm256_set1_epi32(-fix_cr_g))),
                                16)));
    const __m256i blue = limit(_mm256_add_epi32(
        luma, _mm256_srai_epi32(_mm256_add_epi32(_mm256_mullo_epi32(b, _mm256_set1_epi32(fix_cb_b)), half), 16)));
    const __m256i rg = _mm256_or_si256(red, _mm256_slli_epi32(green, 16));
    const __m256i gb = _mm256_or_si256(green, _mm256_slli_epi32(blue, 16));
    const __m256i sum = _mm256_add_epi32(_mm256_madd_epi16(rg, _mm256_set1_epi32(19595 | 19235 << 16)),
                                         _mm256_madd_epi16(gb, _mm256_set1_epi32(19235 | 7471 << 16)));
    return _mm256_srli_epi32(_mm256_add_epi32(sum, half), 16);
}

// 16 pixels a step; returns the pixels done.
__attribute__((target("avx2"))) std::size_t ycc_to_gray_avx2(const std::uint8_t* y, const std::uint8_t* cb,
                                                            const std::uint8_t* cr, std::size_t count,
                                                            std::uint8_t* gray) {
    const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
    std::size_t i = 0;
    for (; i + 16 <= count; i += 16) {
        const __m256i words =
            _mm256_packus_epi32(gray_of_eight_ycc(y + i, cb + i, cr + i), gray_of_eight_ycc(y + i + 8, cb + i + 8, cr + i + 8));
        const __m128i bytes =
            _mm256_castsi256_si128(_mm256_permutevar8x32_epi32(_mm256_packus_epi16(words, words), order));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(gray + i), bytes);
    }
    return i;
}
#endif

void ycc_to_gray(const std::uint8_t* y, const std::uint8_t* cb, const std::uint8_t* cr, std::size_t count,
                 std::uint8_t* gray) {
    std::size_t i = 0;
#if defined(QUIBBET_X86_KERNELS)
    if (have_avx2()) i = ycc_to_gray_avx2(y, cb, cr, count, gray);
#endif
    ycc_to_gray_plain(y + i, cb + i, cr + i, count - i, gray + i);
}

// The codec's fancy upsampling of chroma at half width, for one image row:
// each output is 3/4 of the nearer chroma sample and 1/4 of the further one
// (each way, when the chroma is also at half height), the halves rounded
// alternately down and up, the edges repeating the first and last sample.
// Vertically this is a column sum per chroma sample (3 × nearest row +
// next nearest), across it is the same weighting of neighbouring sums.
struct HalfWidthUpsampling {
    std::size_t v;  // 2: column sums of two rows; 1: the samples themselves
    int shift() const { return v == 2 ? 4 : 2; }
    int even_bias() const { return v == 2 ? 8 : 1; }
    int odd_bias() const { return v == 2 ? 7 : 2; }
};

// Column sums of chroma samples [first, first + count).
void column_sums_plain(const std::uint8_t* near, const std::uint8_t* far, std::size_t v, std::size_t first,
                       std::size_t count, std::int16_t* sums) {
    for (std::size_t k = 0; k < count; ++k)
        sums[k] = static_cast<std::int16_t>(v == 2 ? 3 * near[first + k] + far[first + k] : near[first + k]);
}

// Outputs 2k and 2k + 1 from sums[k] (the sample) between sums[k - 1] and
// sums[k + 1], for k in [0, count): `sums` points one past its left edge.
void widen_plain(const std::int16_t* sums, std::size_t count, HalfWidthUpsampling u, std::uint8_t* out) {
    for (std::size_t k = 0; k < count; ++k) {
        const int three = 3 * sums[k];
        out[2 * k] = static_cast<std::uint8_t>((three + sums[k - 1] + u.even_bias()) >> u.shift());
        out[2 * k + 1] = static_cast<std::uint8_t>((three + sums[k + 1] + u.odd_bias()) >> u.shift());
    }
}

#if defined(QUIBBET_X86_KERNELS)
// 16 sums a step; returns the sums done.
__attribute__((target("avx2"))) std::size_t column_sums_avx2(const std::uint8_t* near, const std::uint8_t* far,
                                                            std::size_t v, std::size_t first, std::size_t count,
                                                            std::int16_t* sums) {
    std::size_t k = 0;
    for (; k + 16 <= count; k += 16) {
        __m256i n = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(near + first + k)));
        if (v == 2) {
            const __m256i f = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(far + first + k)));
            n = _mm256_add_epi16(_mm256_add_epi16(n, _mm256_add_epi16(n, n)), f);
        }
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(sums + k), n);
    }
    return k;
}

// 16 samples (32 outputs) a step, in 16-bit lanes (no sum passes 4,088);
// packing the even and odd outputs of a lane interleaved puts them in
// order. Returns the samples done.
__attribute__((target("avx2"))) std::size_t widen_avx2(const std::int16_t* sums, std::size_t count,
                                                      HalfWidthUpsampling u, std::uint8_t* out) {
    const __m256i even_bias = _mm256_set1_epi16(static_cast<std::int16_t>(u.even_bias()));
    const __m256i odd_bias = _mm256_set1_epi16(static_cast<std::int16_t>(u.odd_bias()));
    const __m128i shift = _mm_cvtsi32_si128(u.shift());
    std::size_t k = 0;
    for (; k + 16 <= count; k += 16) {
        const __m256i c = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(sums + k));
        const __m256i left = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(sums + k - 1));
        const __m256i right = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(sums + k + 1));
        const __m256i three = _mm256_add_epi16(c, _mm256_add_epi16(c, c));
        const __m256i even = _mm256_srl_epi16(_mm256_add_epi16(_mm256_add_epi16(three, left), even_bias), shift);
        const __m256i odd = _mm256_srl_epi16(_mm256_add_epi16(_mm256_add_epi16(three, right), odd_bias), shift);
        const __m256i bytes = _mm256_packus_epi16(_mm256_unpacklo_epi16(even, odd), _mm256_unpackhi_epi16(even, odd));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 2 * k), bytes);
    }
    return k;
}
#endif

// Image columns [x0, x1) of one image row (x0 even) from chroma rows `near`
// and `far` of `width` samples; `out` has room for x1 - x0 + 1 bytes.
void upsample_chroma(const std::uint8_t* near, const std::uint8_t* far, std::size_t width, std::size_t v,
                     std::size_t x0, std::size_t x1, std::uint8_t* out) {
    const HalfWidthUpsampling u{v};
    const std::size_t first = x0 / 2, count = (x1 + 1) / 2 - first;
    // The sums of the samples and of one neighbour each side, the edges
    // repeated.
    std::int16_t sums[chunk / 2 + 2];
    std::size_t k = 0;
#if defined(QUIBBET_X86_KERNELS)
    if (have_avx2()) k = column_sums_avx2(near, far, v, first, count, sums + 1);
#endif
    column_sums_plain(near, far, v, first + k, count - k, sums + 1 + k);
    column_sums_plain(near, far, v, first > 0 ? first - 1 : 0, 1, sums);
    column_sums_plain(near, far, v, std::min(first + count, width - 1), 1, sums + 1 + count);
    k = 0;
#if defined(QUIBBET_X86_KERNELS)
    if (have_avx2()) k = widen_avx2(sums + 1, count, u, out);
#endif
    widen_plain(sums + 1 + k, count - k, u, out + 2 * k);
}

}  // namespace

YccPlanes::YccPlanes(std::size_t width, std::size_t height, std::size_t h, std::size_t v,
                     const std::size_t (&strides)[3])
    : width_(width),
      height_(height),
      h_(h),
      v_(v),
      chroma_width_((width + h - 1) / h),
      chroma_height_((height + v - 1) / v),
      bands_((height + 8 * v - 1) / (8 * v)),
      ring_(std::max<std::size_t>(4, ring_rows / (8 * v))) {
    for (std::size_t c = 0; c < 3; ++c) strides_[c] = strides[c];
}

std::uint8_t* YccPlanes::band_row(std::size_t band, std::size_t c, std::size_t row) {
    // The ring is made with the first band, after the sink's begin(): the
    // sink's output (larger than the ring) then lies below it in the heap,
    // the ring's release leaves no hole under the output, and the allocator
    // keeps the memory for the next page rather than hand it back to the
    // system, whose page faults on touching it again cost more than the
    // conversion itself.
    if (!planes_[0]) {
        for (std::size_t c = 0; c < 3; ++c) {
            // Left unzeroed: only samples the decoder has written are read.
            planes_[c] = std::make_unique_for_overwrite<std::uint8_t[]>(ring_ * (c == 0 ? 8 * v_ : 8) * strides_[c]);
        }
    }
    const std::size_t rows = c == 0 ? 8 * v_ : 8;
    return planes_[c].get() + ((band % ring_) * rows + row) * strides_[c];
}

const std::uint8_t* YccPlanes::row(std::size_t c, std::size_t y) const {
    const std::size_t rows = c == 0 ? 8 * v_ : 8;
    return planes_[c].get() + (((y / rows) % ring_) * rows + y % rows) * strides_[c];
}

std::size_t YccPlanes::rows_ready(std::size_t decoded) const {
    if (decoded >= bands_) return height_;
    // With chroma at half height, the last row of a band needs the first
    // chroma row of the next.
    const std::size_t rows = decoded * band_rows();
    return rows == 0 ? 0 : std::min(height_, rows - (v_ == 2 ? 1 : 0));
}

std::size_t YccPlanes::rows_before_band(std::size_t band) const {
    if (band < ring_) return 0;
    // The band it overwrites, and with chroma at half height the first row
    // of the band after that, which reads its last chroma row.
    return std::min(height_, (band - ring_ + 1) * band_rows() + (v_ == 2 ? 1 : 0));
}

template <typename Convert>
void YccPlanes::convert_rows(std::size_t first, std::size_t count, std::uint8_t* out, std::size_t out_bytes,
                             Convert convert) const {
    std::uint8_t cb[chunk + 1], cr[chunk + 1];
    for (std::size_t y = first; y < first + count; ++y, out += width_ * out_bytes) {
        std::size_t near = y, far = y;
        if (v_ == 2) {
            near = y / 2;
            far = y % 2 ? std::min(near + 1, chroma_height_ - 1) : (near > 0 ? near - 1 : 0);
        }
        const std::uint8_t* luma = row(0, y);
        if (h_ == 1) {
            convert(luma, row(1, y), row(2, y), width_, out);
            continue;
        }
        for (std::size_t x0 = 0; x0 < width_; x0 += chunk) {
            const std::size_t x1 = std::min(width_, x0 + chunk);
            upsample_chroma(row(1, near), row(1, far), chroma_width_, v_, x0, x1, cb);
            upsample_chroma(row(2, near), row(2, far), chroma_width_, v_, x0, x1, cr);
            convert(luma + x0, cb, cr, x1 - x0, out + x0 * out_bytes);
        }
    }
}

void YccPlanes::rgb_rows(std::size_t first, std::size_t count, std::uint8_t* out) const {
    convert_rows(first, count, out, 3, ycc_to_rgb);
}

void YccPlanes::gray_rows(std::size_t first, std::size_t count, std::uint8_t* out) const {
    convert_rows(first, count, out, 1, ycc_to_gray);
}

}  // namespace quibbet::image
