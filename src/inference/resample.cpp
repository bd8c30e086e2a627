#include "inference/resample.hpp"

#include "inference/helper_thread.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <limits>
#include <optional>

// Vector kernels on x86-64, chosen at run time by what the processor has;
// QUIBBET_PORTABLE_KERNELS builds the plain loops alone (a test build runs
// both and compares).
#if defined(__x86_64__) && !defined(QUIBBET_PORTABLE_KERNELS)
#define QUIBBET_X86_KERNELS 1
#include <immintrin.h>
#endif

namespace quibbet::inference {
namespace {

constexpr double fixed_one = 4194304.0;  // 1 << 22
constexpr std::int32_t fixed_half = 2097152;

std::uint8_t clamp_byte(std::int32_t accumulator) {
    const std::int32_t v = accumulator >> 22;
    return static_cast<std::uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v);
}

// One output row of the vertical pass over columns [x, w): the plain sum.
// `rows` points at the window's first input row.
void vertical_row_plain(const std::uint8_t* rows, std::size_t w, std::size_t count, const std::int32_t* k,
                        std::size_t x, std::uint8_t* dst) {
    for (; x < w; ++x) {
        std::int32_t accumulator = fixed_half;
        for (std::size_t j = 0; j < count; ++j) accumulator += static_cast<std::int32_t>(rows[j * w + x]) * k[j];
        dst[x] = clamp_byte(accumulator);
    }
}

// `rows` rows of the horizontal pass (in_w bytes each at src, out_w bytes
// each at dst): the plain sum.
void horizontal_rows_plain(const std::uint8_t* src, std::size_t in_w, std::size_t rows, const AxisWeights& weights,
                           std::size_t out_w, std::uint8_t* dst) {
    for (std::size_t y = 0; y < rows; ++y) {
        const std::uint8_t* row = src + y * in_w;
        std::uint8_t* out = dst + y * out_w;
        for (std::size_t x = 0; x < out_w; ++x) {
            const AxisWindow window = weights.windows[x];
            const std::int32_t* k = &weights.coefficients[x * weights.taps];
            const std::uint8_t* s = row + window.first;
            std::int32_t accumulator = fixed_half;
            for (std::size_t j = 0; j < window.count; ++j) accumulator += static_cast<std::int32_t>(s[j]) * k[j];
            out[x] = clamp_byte(accumulator);
        }
    }
}

#if defined(QUIBBET_X86_KERNELS)
bool have_avx2() {
    static const bool avx2 = __builtin_cpu_supports("avx2");
    return avx2;
}

// The vector kernels add the same 32-bit products as the plain sums (the
// coefficients are never negative and sum to about 1 << 22, so no partial
// sum leaves the 32-bit range), shift by 22 and saturate to 0..255 by
// packing: the same bytes.

// Eight 32-bit sums of eight output bytes, in order.
__attribute__((target("avx2"))) inline __m128i bytes_of_eight(__m256i sums) {
    const __m256i v = _mm256_srai_epi32(sums, 22);
    const __m128i words = _mm_packs_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
    return _mm_packus_epi16(words, words);
}

// One output row of the vertical pass, 32 columns a step; returns the
// columns done.
__attribute__((target("avx2"))) std::size_t vertical_row_avx2(const std::uint8_t* rows, std::size_t w,
                                                              std::size_t count, const std::int32_t* k,
                                                              std::uint8_t* dst) {
    const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
    std::size_t x = 0;
    for (; x + 32 <= w; x += 32) {
        __m256i a0 = _mm256_set1_epi32(fixed_half), a1 = a0, a2 = a0, a3 = a0;
        for (std::size_t j = 0; j < count; ++j) {
            const __m256i c = _mm256_set1_epi32(k[j]);
            const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(rows + j * w + x));
            const __m128i l = _mm256_castsi256_si128(b), h = _mm256_extracti128_si256(b, 1);
            a0 = _mm256_add_epi32(a0, _mm256_mullo_epi32(_mm256_cvtepu8_epi32(l), c));
            a1 = _mm256_add_epi32(a1, _mm256_mullo_epi32(_mm256_cvtepu8_epi32(_mm_srli_si128(l, 8)), c));
            a2 = _mm256_add_epi32(a2, _mm256_mullo_epi32(_mm256_cvtepu8_epi32(h), c));
            a3 = _mm256_add_epi32(a3, _mm256_mullo_epi32(_mm256_cvtepu8_epi32(_mm_srli_si128(h, 8)), c));
        }
        const __m256i w01 = _mm256_packs_epi32(_mm256_srai_epi32(a0, 22), _mm256_srai_epi32(a1, 22));
        const __m256i w23 = _mm256_packs_epi32(_mm256_srai_epi32(a2, 22), _mm256_srai_epi32(a3, 22));
        const __m256i bytes = _mm256_permutevar8x32_epi32(_mm256_packus_epi16(w01, w23), order);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + x), bytes);
    }
    for (; x + 8 <= w; x += 8) {
        __m256i a = _mm256_set1_epi32(fixed_half);
        for (std::size_t j = 0; j < count; ++j) {
            const __m128i b = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(rows + j * w + x));
            a = _mm256_add_epi32(a, _mm256_mullo_epi32(_mm256_cvtepu8_epi32(b), _mm256_set1_epi32(k[j])));
        }
        _mm_storel_epi64(reinterpret_cast<__m128i*>(dst + x), bytes_of_eight(a));
    }
    return x;
}

// 8 rows of 16 bytes (row r at src + r * stride) to 16 columns of 8 bytes at out.
__attribute__((target("avx2"))) inline void transpose_8x16(const std::uint8_t* src, std::size_t stride,
                                                           std::uint8_t* out) {
    __m128i a[8];
    for (int r = 0; r < 8; ++r) a[r] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + r * stride));
    const __m128i t0 = _mm_unpacklo_epi8(a[0], a[1]), t1 = _mm_unpackhi_epi8(a[0], a[1]);
    const __m128i t2 = _mm_unpacklo_epi8(a[2], a[3]), t3 = _mm_unpackhi_epi8(a[2], a[3]);
    const __m128i t4 = _mm_unpacklo_epi8(a[4], a[5]), t5 = _mm_unpackhi_epi8(a[4], a[5]);
    const __m128i t6 = _mm_unpacklo_epi8(a[6], a[7]), t7 = _mm_unpackhi_epi8(a[6], a[7]);
    const __m128i u0 = _mm_unpacklo_epi16(t0, t2), u1 = _mm_unpackhi_epi16(t0, t2);
    const __m128i u2 = _mm_unpacklo_epi16(t1, t3), u3 = _mm_unpackhi_epi16(t1, t3);
    const __m128i u4 = _mm_unpacklo_epi16(t4, t6), u5 = _mm_unpackhi_epi16(t4, t6);
    const __m128i u6 = _mm_unpacklo_epi16(t5, t7), u7 = _mm_unpackhi_epi16(t5, t7);
    const __m128i v[8] = {_mm_unpacklo_epi32(u0, u4), _mm_unpackhi_epi32(u0, u4), _mm_unpacklo_epi32(u1, u5),
                          _mm_unpackhi_epi32(u1, u5), _mm_unpacklo_epi32(u2, u6), _mm_unpackhi_epi32(u2, u6),
                          _mm_unpacklo_epi32(u3, u7), _mm_unpackhi_epi32(u3, u7)};
    for (int i = 0; i < 8; ++i) _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16 * i), v[i]);
}

// 16 columns of 8 bytes at src to 8 rows of 16 bytes (row r at out + r * stride).
__attribute__((target("avx2"))) inline void transpose_16x8(const std::uint8_t* src, std::uint8_t* out,
                                                           std::size_t stride) {
    __m128i w[8];
    for (int i = 0; i < 8; ++i) {
        w[i] = _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(src + 16 * i)),
                                 _mm_loadl_epi64(reinterpret_cast<const __m128i*>(src + 16 * i + 8)));
    }
    const __m128i a_lo = _mm_unpacklo_epi16(w[0], w[1]), a_hi = _mm_unpackhi_epi16(w[0], w[1]);
    const __m128i b_lo = _mm_unpacklo_epi16(w[2], w[3]), b_hi = _mm_unpackhi_epi16(w[2], w[3]);
    const __m128i c_lo = _mm_unpacklo_epi16(w[4], w[5]), c_hi = _mm_unpackhi_epi16(w[4], w[5]);
    const __m128i d_lo = _mm_unpacklo_epi16(w[6], w[7]), d_hi = _mm_unpackhi_epi16(w[6], w[7]);
    const __m128i ab[4] = {_mm_unpacklo_epi32(a_lo, b_lo), _mm_unpackhi_epi32(a_lo, b_lo),
                           _mm_unpacklo_epi32(a_hi, b_hi), _mm_unpackhi_epi32(a_hi, b_hi)};
    const __m128i cd[4] = {_mm_unpacklo_epi32(c_lo, d_lo), _mm_unpackhi_epi32(c_lo, d_lo),
                           _mm_unpacklo_epi32(c_hi, d_hi), _mm_unpackhi_epi32(c_hi, d_hi)};
    for (int i = 0; i < 4; ++i) {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + (2 * i) * stride), _mm_unpacklo_epi64(ab[i], cd[i]));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + (2 * i + 1) * stride), _mm_unpackhi_epi64(ab[i], cd[i]));
    }
}

// Eight rows of the horizontal pass: the rows are turned into columns of
// 8 bytes, so that each tap is one multiply-add over the 8 rows, and back.
// `columns` has room for in_w columns, `out_columns` for out_w rounded up
// to 16.
__attribute__((target("avx2"))) void horizontal_eight_rows_avx2(const std::uint8_t* src, std::size_t in_w,
                                                                const AxisWeights& weights, std::size_t out_w,
                                                                std::uint8_t* dst, std::uint8_t* columns,
                                                                std::uint8_t* out_columns) {
    std::size_t c = 0;
    for (; c + 16 <= in_w; c += 16) transpose_8x16(src + c, in_w, columns + c * 8);
    for (; c < in_w; ++c)
        for (std::size_t r = 0; r < 8; ++r) columns[c * 8 + r] = src[r * in_w + c];
    for (std::size_t x = 0; x < out_w; ++x) {
        const AxisWindow window = weights.windows[x];
        const std::int32_t* k = &weights.coefficients[x * weights.taps];
        const std::uint8_t* s = columns + window.first * 8;
        __m256i a = _mm256_set1_epi32(fixed_half);
        for (std::size_t j = 0; j < window.count; ++j) {
            const __m128i b = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(s + j * 8));
            a = _mm256_add_epi32(a, _mm256_mullo_epi32(_mm256_cvtepu8_epi32(b), _mm256_set1_epi32(k[j])));
        }
        _mm_storel_epi64(reinterpret_cast<__m128i*>(out_columns + x * 8), bytes_of_eight(a));
    }
    std::size_t x = 0;
    for (; x + 16 <= out_w; x += 16) transpose_16x8(out_columns + x * 8, dst + x, out_w);
    for (; x < out_w; ++x)
        for (std::size_t r = 0; r < 8; ++r) dst[r * out_w + x] = out_columns[x * 8 + r];
}

// v / 255 in 32-bit floats, 8 at a time (a vector division rounds each
// lane exactly as the scalar one). Returns the values done.
__attribute__((target("avx2"))) std::size_t unit_floats_avx2(const std::uint8_t* bytes, std::size_t count,
                                                             float* out) {
    const __m256 d = _mm256_set1_ps(255.0f);
    std::size_t i = 0;
    for (; i + 8 <= count; i += 8) {
        const __m128i b = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(bytes + i));
        _mm256_storeu_ps(out + i, _mm256_div_ps(_mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(b)), d));
    }
    return i;
}
#endif

// Each byte v as v / 255 in 32-bit floats.
void unit_floats(const std::uint8_t* bytes, std::size_t count, float* out) {
    std::size_t i = 0;
#if defined(QUIBBET_X86_KERNELS)
    if (have_avx2()) i = unit_floats_avx2(bytes, count, out);
#endif
    for (; i < count; ++i) out[i] = static_cast<float>(bytes[i]) / 255.0f;
}

// The scratch of the horizontal pass's vector kernel, made once per pass.
class HorizontalPass {
public:
    HorizontalPass(std::size_t in_w, std::size_t out_w)
        : weights_(triangle_weights(in_w, out_w)), in_w_(in_w), out_w_(out_w) {
#if defined(QUIBBET_X86_KERNELS)
        if (have_avx2()) {
            columns_.resize(in_w * 8);
            out_columns_.resize((out_w + 15) / 16 * 16 * 8);
        }
#endif
    }

    // `rows` rows of in_w bytes at src to rows of out_w bytes at dst.
    void run(const std::uint8_t* src, std::size_t rows, std::uint8_t* dst) {
        std::size_t y = 0;
#if defined(QUIBBET_X86_KERNELS)
        if (have_avx2()) {
            for (; y + 8 <= rows; y += 8) {
                horizontal_eight_rows_avx2(src + y * in_w_, in_w_, weights_, out_w_, dst + y * out_w_, columns_.data(),
                                           out_columns_.data());
            }
        }
#endif
        horizontal_rows_plain(src + y * in_w_, in_w_, rows - y, weights_, out_w_, dst + y * out_w_);
    }

private:
    AxisWeights weights_;
    std::size_t in_w_, out_w_;
    std::vector<std::uint8_t> columns_, out_columns_;
};

// One output row of the vertical pass; `rows` points at the window's first row.
void vertical_row(const std::uint8_t* rows, std::size_t w, std::size_t count, const std::int32_t* k,
                  std::uint8_t* dst) {
    std::size_t x = 0;
#if defined(QUIBBET_X86_KERNELS)
    if (have_avx2()) x = vertical_row_avx2(rows, w, count, k, dst);
#endif
    vertical_row_plain(rows, w, count, k, x, dst);
}

// Output rows [y0, y1) of both passes, horizontal first, without the whole
// intermediate plane: its rows are made a block at a time as the vertical
// pass reaches them, into a window of rows that slides down the page. The
// bytes are those of the two passes one after the other.
void resize_rows(const Plane& plane, const AxisWeights& vertical, std::size_t y0, std::size_t y1, Plane& out) {
    const std::size_t out_w = out.width;
    HorizontalPass horizontal(plane.width, out_w);
    constexpr std::size_t block = 8;
    const std::size_t capacity = vertical.taps + 2 * block;  // rows the window holds
    std::vector<std::uint8_t> window(capacity * out_w);
    std::size_t base = vertical.windows[y0].first;  // intermediate row held in window row 0
    std::size_t made = base;                        // intermediate rows made so far
    for (std::size_t y = y0; y < y1; ++y) {
        const AxisWindow w = vertical.windows[y];
        const std::size_t end = w.first + w.count;
        while (made < end) {
            const std::size_t rows = std::min(block, plane.height - made);
            if (made + rows - base > capacity) {
                // Drop the rows no output needs any more (windows only move down).
                const std::size_t keep_from = std::min(w.first, made);
                std::memmove(window.data(), window.data() + (keep_from - base) * out_w, (made - keep_from) * out_w);
                base = keep_from;
            }
            horizontal.run(plane.pixels.data() + made * plane.width, rows, window.data() + (made - base) * out_w);
            made += rows;
        }
        vertical_row(window.data() + (w.first - base) * out_w, out_w, w.count,
                     &vertical.coefficients[y * vertical.taps], out.pixels.data() + y * out_w);
    }
}

// A plane of about a megapixel or more is resized in two halves of output
// rows at once; each half makes the intermediate rows it needs itself.
constexpr std::size_t split_pixels = std::size_t{1} << 20;

Plane resize_horizontal_then_vertical(const Plane& plane, std::size_t out_w, std::size_t out_h) {
    const AxisWeights vertical = triangle_weights(plane.height, out_h);
    Plane out;
    out.width = out_w;
    out.height = out_h;
    out.pixels.resize(out_w * out_h);
    if (plane.width * plane.height >= split_pixels && out_h >= 2) {
        const std::size_t middle = out_h / 2;
        in_two_parts([&](int part) {
            if (part == 0) resize_rows(plane, vertical, 0, middle, out);
            else resize_rows(plane, vertical, middle, out_h, out);
        });
    } else {
        resize_rows(plane, vertical, 0, out_h, out);
    }
    return out;
}

}  // namespace

AxisWeights triangle_weights(std::size_t in, std::size_t out) {
    const double scale = static_cast<double>(in) / static_cast<double>(out);
    const double fs = std::max(1.0, scale);
    const std::size_t taps = 2 * static_cast<std::size_t>(std::ceil(fs)) + 1;
    const double ss = 1.0 / fs;

    AxisWeights weights;
    weights.taps = taps;
    weights.windows.resize(out);
    std::vector<double> k(out * taps, 0.0);
    for (std::size_t i = 0; i < out; ++i) {
        const double center = (static_cast<double>(i) + 0.5) * scale;
        std::int64_t first = static_cast<std::int64_t>((center - fs) + 0.5);
        if (first < 0) first = 0;
        std::int64_t end = static_cast<std::int64_t>((fs + center) + 0.5);
        if (end > static_cast<std::int64_t>(in)) end = static_cast<std::int64_t>(in);
        const std::size_t count = end > first ? static_cast<std::size_t>(end - first) : 0;
        weights.windows[i] = {static_cast<std::size_t>(first), std::min(count, taps)};
        double* row = &k[i * taps];
        double sum = 0.0;
        for (std::size_t j = 0; j < weights.windows[i].count; ++j) {
            const double x = static_cast<double>(first + static_cast<std::int64_t>(j));
            const double w = ((x - center) + 0.5) * ss;
            const double a = std::fabs(w);
            row[j] = a < 1.0 ? 1.0 - a : 0.0;
            sum += row[j];
        }
        if (sum != 0.0) {
            for (std::size_t j = 0; j < weights.windows[i].count; ++j) row[j] = row[j] / sum;
        }
    }
    weights.coefficients.resize(out * taps);
    for (std::size_t i = 0; i < k.size(); ++i) {
        const double scaled = k[i] < 0.0 ? k[i] * fixed_one - 0.5 : k[i] * fixed_one + 0.5;
        const double held = std::clamp(std::trunc(scaled), double(std::numeric_limits<std::int32_t>::min()),
                                       double(std::numeric_limits<std::int32_t>::max()));
        weights.coefficients[i] = static_cast<std::int32_t>(held);
    }
    return weights;
}

Plane resample_vertical(const Plane& plane, std::size_t out_height) {
    const AxisWeights weights = triangle_weights(plane.height, out_height);
    Plane out;
    out.width = plane.width;
    out.height = out_height;
    out.pixels.resize(out.width * out_height);
    for (std::size_t y = 0; y < out_height; ++y) {
        const AxisWindow w = weights.windows[y];
        vertical_row(plane.pixels.data() + w.first * plane.width, plane.width, w.count,
                     &weights.coefficients[y * weights.taps], out.pixels.data() + y * plane.width);
    }
    return out;
}

Plane resample_horizontal(const Plane& plane, std::size_t out_width) {
    Plane out;
    out.width = out_width;
    out.height = plane.height;
    out.pixels.resize(out_width * plane.height);
    HorizontalPass(plane.width, out_width).run(plane.pixels.data(), plane.height, out.pixels.data());
    return out;
}

Plane resize_plane(const Plane& plane, std::size_t out_width, std::size_t out_height) {
    if (plane.width == 0 || plane.height == 0 || out_width == 0 || out_height == 0) {
        std::fprintf(stderr, "resize of an empty plane\n");
        std::abort();
    }
    // A plane far taller than wide that loses height shrinks first, so the
    // horizontal pass does not run over every one of its many rows.
    if (plane.width * 100 < plane.height && out_height < plane.height) {
        Plane tall = resample_vertical(plane, out_height);
        return plane.width != out_width ? resample_horizontal(tall, out_width) : tall;
    }
    if (plane.width != out_width) {
        if (plane.height != out_height) return resize_horizontal_then_vertical(plane, out_width, out_height);
        return resample_horizontal(plane, out_width);
    }
    if (plane.height != out_height) return resample_vertical(plane, out_height);
    return plane;
}

DetectorPlanes detector_planes(const PageImage& page, double padding_factor) {
    std::size_t rows = 0;
    if (padding_factor > 0.0) {
        const double r = std::nearbyint(padding_factor * static_cast<double>(std::max(page.width, page.height)));
        rows = r > 0.0 ? static_cast<std::size_t>(r) : 0;
    }
    DetectorPlanes out;
    out.width = page.width;
    out.padded_height = page.height + rows;
    // The page's own gray plane is resized in place of a copy.
    auto add = [&](const Plane& source) {
        out.planes.push_back(rows > 0 ? resize_plane(pad_plane_bottom(source, rows, 255), detector_side, detector_side)
                                      : resize_plane(source, detector_side, detector_side));
    };
    if (const auto* rgb = std::get_if<RgbImage>(&page.pixels)) {
        for (int c = 0; c < 3; ++c) add(channel_plane(*rgb, c));
    } else {
        add(std::get<Plane>(page.pixels));
    }
    return out;
}

DetectorInput detector_tensor(const PageImage& page, double padding_factor) {
    DetectorPlanes planes = detector_planes(page, padding_factor);
    DetectorInput input;
    input.width = planes.width;
    input.padded_height = planes.padded_height;
    constexpr std::size_t area = detector_side * detector_side;
    // Grown a slice at a time inside the one full-size allocation, each
    // slice written while the cache holds it, so the whole tensor is never
    // zeroed first.
    input.values.reserve(3 * area);
    constexpr std::size_t slice = 4096;
    static_assert(area % slice == 0);
    for (std::size_t c = 0; c < 3; ++c) {
        for (std::size_t at = 0; at < area; at += slice) {
            input.values.resize(input.values.size() + slice);
            float* values = input.values.data() + input.values.size() - slice;
            if (c < planes.planes.size()) {
                unit_floats(planes.planes[c].pixels.data() + at, slice, values);
            } else {
                // A gray page: the other channels repeat the first.
                std::memcpy(values, input.values.data() + at, slice * sizeof(float));
            }
        }
    }
    return input;
}

std::optional<Plane> ocr_crop_plane(const PageImage& page, const std::array<double, 4>& box) {
    const double W = static_cast<double>(page.width);
    const double H = static_cast<double>(page.height);
    const auto [x0, y0, x1, y1] = box;
    const double x_lo = std::max(std::min(x0, x1), 0.0);
    const double x_hi = std::min(std::max(x0, x1), W);
    const double y_lo = std::max(std::min(y0, y1), 0.0);
    const double y_hi = std::min(std::max(y0, y1), H);
    // Written so that a NaN coordinate also gives no input.
    if (!(x_hi - x_lo >= 2.0) || !(y_hi - y_lo >= 2.0)) return std::nullopt;
    const auto cx0 = static_cast<std::size_t>(x_lo), cx1 = static_cast<std::size_t>(x_hi);
    const auto cy0 = static_cast<std::size_t>(y_lo), cy1 = static_cast<std::size_t>(y_hi);
    Plane crop;
    if (const auto* rgb = std::get_if<RgbImage>(&page.pixels)) {
        crop = gray_plane(crop_rgb(*rgb, cx0, cy0, cx1, cy1));
    } else {
        crop = crop_plane(std::get<Plane>(page.pixels), cx0, cy0, cx1, cy1);
    }
    return resize_plane(crop, ocr_side, ocr_side);
}

std::optional<std::vector<float>> ocr_crop_tensor(const PageImage& page, const std::array<double, 4>& box) {
    std::optional<Plane> plane = ocr_crop_plane(page, box);
    if (!plane) return std::nullopt;
    float table[256];
    for (int v = 0; v < 256; ++v) {
        const float scaled = static_cast<float>(static_cast<double>(v) * 0.00392156862745098);
        table[v] = (scaled + -0.5f) * 2.0f;
    }
    constexpr std::size_t area = ocr_side * ocr_side;
    std::vector<float> values(3 * area);
    for (std::size_t i = 0; i < area; ++i) values[i] = table[plane->pixels[i]];
    std::copy_n(values.begin(), area, values.begin() + area);
    std::copy_n(values.begin(), area, values.begin() + 2 * area);
    return values;
}

}  // namespace quibbet::inference
