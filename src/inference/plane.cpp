/*
 * Turns RGB pixels into gray planes, stretches their contrast through 256-entry level tables, and
 * cuts or pads the results. A whole image enters at apply_preprocess, which makes and counts the
 * gray and passes it to gray_page; a caller that makes its gray in bands uses the row functions
 * itself and joins at gray_page with the counts in hand. Vector kernels do as many full steps as
 * fit and return how far they got, and the plain loops finish from there with the same arithmetic.
 */
#include "inference/plane.hpp"

#include "inference/helper_thread.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

// Vector kernels on x86-64, chosen at run time by what the processor has;
// QUIBBET_PORTABLE_KERNELS builds the plain loops alone (a test build runs
// both and compares).
#if defined(__x86_64__) && !defined(QUIBBET_PORTABLE_KERNELS)
#define QUIBBET_X86_KERNELS 1
#include <immintrin.h>
#endif

namespace quibbet::inference {
namespace {

// Counts 16 levels (the bytes of a and b), each byte position into its own
// bank, so that equal levels side by side do not wait on one counter. Paper
// makes long runs of one level, counted 16 at once; anything else is counted
// without a branch per byte or word, which would be mispredicted on the
// mixed bytes near ink.
inline void count_sixteen(std::uint64_t a, std::uint64_t b, std::uint64_t (*banks)[256]) {
    // The product repeats the low byte of a eight times, so the test holds only when all 16 bytes
    // are equal. Such a run may go to bank 0 whole, because add_banks sums the banks in the end.
    if (a == b && a == (a & 0xFF) * 0x0101010101010101ull) {
        banks[0][a & 0xFF] += 16;
        return;
    }
    // Bank k takes byte k of a and then of b, so a call touches each bank just twice.
    for (int k = 0; k < 8; ++k) {
        ++banks[k][(a >> (8 * k)) & 0xFF];
        ++banks[k][(b >> (8 * k)) & 0xFF];
    }
}

#if defined(QUIBBET_X86_KERNELS)
// The processor is asked once; later calls read the stored answer.
bool have_avx2() {
    static const bool avx2 = __builtin_cpu_supports("avx2");
    return avx2;
}

// The gray values of 8 pixels (16 bytes at p and 16 at p + 12) as 32-bit
// lanes. The weights as 16-bit pairs: 38470 = 2 x 19235, so
// (R, G) . (19595, 19235) + (G, B) . (19235, 7471) is the exact 32-bit sum.
__attribute__((target("avx2"))) inline __m256i gray_of_eight(const std::uint8_t* p) {
    // An index of -1 writes a zero, which widens each colour byte to 16 bits. The shuffle works
    // within each 128-bit half, so the pattern is given twice; loading the upper half from p + 12
    // puts pixels 4 to 7 where the same indices find them.
    const __m256i pick_rg = _mm256_setr_epi8(0, -1, 1, -1, 3, -1, 4, -1, 6, -1, 7, -1, 9, -1, 10, -1,  //
                                             0, -1, 1, -1, 3, -1, 4, -1, 6, -1, 7, -1, 9, -1, 10, -1);
    const __m256i pick_gb = _mm256_setr_epi8(1, -1, 2, -1, 4, -1, 5, -1, 7, -1, 8, -1, 10, -1, 11, -1,  //
                                             1, -1, 2, -1, 4, -1, 5, -1, 7, -1, 8, -1, 10, -1, 11, -1);
    // The multiply takes signed 16-bit factors, at most 32767, so green's 38470 cannot stand in
    // one of them and is shared between the two sums.
    const __m256i w_rg = _mm256_set1_epi32(19595 | 19235 << 16);
    const __m256i w_gb = _mm256_set1_epi32(19235 | 7471 << 16);
    const __m256i px = _mm256_inserti128_si256(
        _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p))),
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 12)), 1);
    const __m256i sum = _mm256_add_epi32(_mm256_madd_epi16(_mm256_shuffle_epi8(px, pick_rg), w_rg),
                                         _mm256_madd_epi16(_mm256_shuffle_epi8(px, pick_gb), w_gb));
    // Adding 32768, half of 65536, rounds to nearest. The weights add up to 65536, so white gives
    // exactly 255.
    return _mm256_srli_epi32(_mm256_add_epi32(sum, _mm256_set1_epi32(32768)), 16);
}

// 16 pixels a step; returns the pixels done. Each step reads 4 bytes past
// its own 48, so it runs only while at least 18 pixels remain.
template <bool count_levels>
__attribute__((target("avx2"))) std::size_t gray_pixels_avx2(const std::uint8_t* rgb, std::size_t count,
                                                             std::uint8_t* gray, std::uint64_t (*banks)[256]) {
    // The packs also work within halves and leave the pixel groups as 0-3, 8-11 in the lower half
    // and 4-7, 12-15 in the upper. Taking 32-bit lanes 0, 4, 1, 5 puts them back in order.
    const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
    std::size_t i = 0;
    // The last load ends at byte 52 of the step: 18 pixels have 54 bytes, 17 would have only 51.
    for (; i + 18 <= count; i += 16) {
        const std::uint8_t* p = rgb + i * 3;
        const __m256i words = _mm256_packus_epi32(gray_of_eight(p), gray_of_eight(p + 24));
        const __m128i bytes =
            _mm256_castsi256_si128(_mm256_permutevar8x32_epi32(_mm256_packus_epi16(words, words), order));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(gray + i), bytes);
        if constexpr (count_levels) {
            // The levels are counted from the register, without reading the stored row again.
            count_sixteen(static_cast<std::uint64_t>(_mm_cvtsi128_si64(bytes)),
                          static_cast<std::uint64_t>(_mm_extract_epi64(bytes, 1)), banks);
        }
    }
    return i;
}

// Both features are needed: the byte permutes come from VBMI, the byte masks and blends from BW.
bool have_vbmi() {
    static const bool vbmi = __builtin_cpu_supports("avx512vbmi") && __builtin_cpu_supports("avx512bw");
    return vbmi;
}

// 64 bytes a step through the whole table: two 128-entry byte permutes,
// chosen between by each byte's top bit. Returns the bytes done.
__attribute__((target("avx512f,avx512bw,avx512vbmi"))) std::size_t apply_table_vbmi(const LevelTable& table,
                                                                                   std::uint8_t* pixels,
                                                                                   std::size_t count) {
    const __m512i t0 = _mm512_loadu_si512(table.data()), t1 = _mm512_loadu_si512(table.data() + 64);
    const __m512i t2 = _mm512_loadu_si512(table.data() + 128), t3 = _mm512_loadu_si512(table.data() + 192);
    std::size_t i = 0;
    for (; i + 64 <= count; i += 64) {
        const __m512i v = _mm512_loadu_si512(pixels + i);
        // Each permute uses only the low seven bits of a byte. Level 200 picks entry 72 of both
        // pairs; its top bit is set, so the blend keeps the one from the upper pair, table[200].
        const __m512i low = _mm512_permutex2var_epi8(t0, v, t1);
        const __m512i high = _mm512_permutex2var_epi8(t2, v, t3);
        _mm512_storeu_si512(pixels + i, _mm512_mask_blend_epi8(_mm512_movepi8_mask(v), low, high));
    }
    return i;
}

// 32 bytes a step: the table as sixteen 16-entry rows, each looked up by
// the bytes' low nibble and kept where the high nibble names that row.
// Returns the bytes done.
__attribute__((target("avx2"))) std::size_t apply_table_avx2(const LevelTable& table, std::uint8_t* pixels,
                                                            std::size_t count) {
    // Row h holds entries 16h to 16h + 15, copied to both halves because the shuffle looks up
    // within each half.
    __m256i rows[16];
    for (int h = 0; h < 16; ++h)
        rows[h] = _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(table.data() + 16 * h)));
    const __m256i nibble = _mm256_set1_epi8(0x0F);
    std::size_t i = 0;
    for (; i + 32 <= count; i += 32) {
        const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(pixels + i));
        // Paper is mostly one level: 32 equal bytes take one look-up.
        const __m256i first = _mm256_broadcastb_epi8(_mm256_castsi256_si128(v));
        if (_mm256_movemask_epi8(_mm256_cmpeq_epi8(v, first)) == -1) {
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(pixels + i),
                                _mm256_set1_epi8(static_cast<char>(table[pixels[i]])));
            continue;
        }
        const __m256i low = _mm256_and_si256(v, nibble);
        // The shift moves 16-bit words, so bits of the neighbouring byte slide in; the mask
        // removes them.
        const __m256i high = _mm256_and_si256(_mm256_srli_epi16(v, 4), nibble);
        __m256i out = _mm256_setzero_si256();
        // Level 167 is 0xA7: every row offers its entry 7, but only row 10 passes the comparison,
        // which leaves table[167].
        for (int h = 0; h < 16; ++h) {
            const __m256i here = _mm256_cmpeq_epi8(high, _mm256_set1_epi8(static_cast<char>(h)));
            out = _mm256_or_si256(out, _mm256_and_si256(_mm256_shuffle_epi8(rows[h], low), here));
        }
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(pixels + i), out);
    }
    return i;
}

#endif

// Every byte through a 256-entry table, in place. Paper is mostly one
// level, so runs of 32 equal bytes are filled at once.
void apply_table(const LevelTable& table, std::uint8_t* pixels, std::size_t count) {
    constexpr std::uint64_t ones = 0x0101010101010101ull;
    std::size_t i = 0;
#if defined(QUIBBET_X86_KERNELS)
    if (have_vbmi()) {
        i = apply_table_vbmi(table, pixels, count);
    } else if (have_avx2()) {
        i = apply_table_avx2(table, pixels, count);
    }
#endif
    // After the 64-byte kernel up to 63 bytes may be left, so this loop can still run once; after
    // the 32-byte kernel it has nothing to do.
    for (; i + 32 <= count; i += 32) {
        std::uint64_t w[4];
        std::memcpy(w, pixels + i, 32);
        const std::uint64_t same = pixels[i] * ones;
        // Each XOR is zero only where all eight bytes match, and the OR gathers any difference
        // from the four words.
        if (((w[0] ^ same) | (w[1] ^ same) | (w[2] ^ same) | (w[3] ^ same)) == 0) {
            const std::uint64_t to = table[pixels[i]] * ones;
            const std::uint64_t out[4] = {to, to, to, to};
            std::memcpy(pixels + i, out, 32);
            continue;
        }
        // Working in place is fine, since each output depends only on the byte it replaces.
        for (std::size_t j = 0; j < 32; ++j) pixels[i + j] = table[pixels[i + j]];
    }
    for (; i < count; ++i) pixels[i] = table[pixels[i]];
}

// From about a megapixel, a pass over a plane is split with the helper.
constexpr std::size_t split_pixels = std::size_t{1} << 20;

[[noreturn]] void broken(const char* what) {
    // A broken invariant is a programming error, never bad input: stop here.
    std::fprintf(stderr, "%s\n", what);
    std::abort();
}

}  // namespace

// Takes over the bytes. The size must match the dimensions exactly, or the process ends; zero by
// zero with no bytes passes.
RgbImage rgb_image(std::size_t width, std::size_t height, std::vector<std::uint8_t> bytes) {
    if (bytes.size() != width * height * 3) broken("rgb image of the wrong size");
    RgbImage image;
    image.pixels = std::move(bytes);
    image.width = width;
    image.height = height;
    return image;
}

namespace {

// Must stay in step with gray_of_eight, since one row can be made partly by each. Pure red gives
// 19595 x 255 + 32768 = 5029493, and the shift makes that 76. White, the largest sum, is 16744448
// and fits 32 bits easily.
void gray_scalar(const std::uint8_t* rgb, std::size_t count, std::uint8_t* gray) {
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint8_t* p = rgb + i * 3;
        const std::uint32_t v = 19595u * p[0] + 38470u * p[1] + 7471u * p[2] + 32768u;
        gray[i] = static_cast<std::uint8_t>(v >> 16);
    }
}

void count_scalar(const std::uint8_t* levels, std::size_t count, std::uint64_t (*banks)[256]) {
    std::size_t i = 0;
    for (; i + 16 <= count; i += 16) {
        std::uint64_t w[2];
        // The order of bytes in the words does not matter to a count.
        std::memcpy(w, levels + i, 16);
        count_sixteen(w[0], w[1], banks);
    }
    for (; i < count; ++i) ++banks[0][levels[i]];
}

// Adds to what the histogram already holds, so counts build up over the bands of a page; the
// caller zeroes it before the first.
void add_banks(const std::uint64_t (*banks)[256], LevelHistogram& histogram) {
    for (std::size_t v = 0; v < 256; ++v) {
        std::uint64_t sum = 0;
        for (std::size_t b = 0; b < 8; ++b) sum += banks[b][v];
        histogram[v] += sum;
    }
}

}  // namespace

// With 40 pixels the vector kernel makes 32, as a third step would need 50, and the plain loop
// makes the other 8.
void gray_pixels(const std::uint8_t* rgb, std::size_t count, std::uint8_t* gray) {
    std::size_t i = 0;
#if defined(QUIBBET_X86_KERNELS)
    if (have_avx2()) i = gray_pixels_avx2<false>(rgb, count, gray, nullptr);
#endif
    gray_scalar(rgb + i * 3, count - i, gray + i);
}

void count_levels(const std::uint8_t* levels, std::size_t count, LevelHistogram& histogram) {
    // The banks take 16 KiB and are cleared on every call, so one call for many rows costs less
    // than one for each row.
    std::uint64_t banks[8][256] = {};
    count_scalar(levels, count, banks);
    add_banks(banks, histogram);
}

// Counts the gray levels as made, before any stretch, which is what the percentiles in gray_page
// need.
void gray_pixels_counted(const std::uint8_t* rgb, std::size_t count, std::uint8_t* gray, LevelHistogram& histogram) {
    std::uint64_t banks[8][256] = {};
    std::size_t i = 0;
#if defined(QUIBBET_X86_KERNELS)
    if (have_avx2()) i = gray_pixels_avx2<true>(rgb, count, gray, banks);
#endif
    gray_scalar(rgb + i * 3, count - i, gray + i);
    // The vector kernel has already counted the first i pixels, so only the tail is counted here.
    count_scalar(gray + i, count - i, banks);
    add_banks(banks, histogram);
}

Plane gray_plane(const RgbImage& image) {
    Plane out;
    out.width = image.width;
    out.height = image.height;
    out.pixels.resize(image.width * image.height);
    gray_pixels(image.pixels.data(), out.pixels.size(), out.pixels.data());
    return out;
}

// The channel must be 0, 1 or 2, for red, green or blue; it is not checked.
Plane channel_plane(const RgbImage& image, int channel) {
    Plane out;
    out.width = image.width;
    out.height = image.height;
    const std::size_t n = image.width * image.height;
    out.pixels.resize(n);
    const std::uint8_t* src = image.pixels.data() + channel;
    for (std::size_t i = 0; i < n; ++i) out.pixels[i] = src[i * 3];
    return out;
}

// Places the percentile on the ranks 0 to n - 1 and interpolates between the two nearest. For one
// pixel each at 10, 20, 30, 40 and 50, 98 percent is rank 3.92, which gives 49.2. An empty
// histogram gives 0.
double histogram_percentile(const std::array<std::uint64_t, 256>& histogram, double percent) {
    std::uint64_t n = 0;
    for (std::uint64_t c : histogram) n += c;
    if (n == 0) return 0.0;
    const double last = static_cast<double>(n - 1);
    const double r = (percent / 100.0) * last;
    std::uint64_t lower, upper;
    double t = 0.0;
    // Covers 100 percent and a single pixel, and keeps upper from passing the last rank.
    if (r >= last) {
        lower = upper = n - 1;
    } else if (r < 0.0) {
        lower = upper = 0;
    } else {
        const double k = std::floor(r);
        lower = static_cast<std::uint64_t>(k);
        upper = lower + 1;
        t = r - k;
    }
    // The level of a rank is the first whose running count exceeds it. With 3 pixels at level 0
    // and 2 at level 9, rank 2 is level 0 and rank 3 is level 9.
    auto value_of_rank = [&](std::uint64_t rank) {
        std::uint64_t cumulative = 0;
        for (std::size_t j = 0; j < 256; ++j) {
            cumulative += histogram[j];
            if (cumulative > rank) return static_cast<double>(j);
        }
        return 255.0;
    };
    const double a = value_of_rank(lower);
    const double b = value_of_rank(upper);
    // Both forms name the same point; each starts from the nearer end.
    if (t < 0.5) return a + t * (b - a);
    return b - (1.0 - t) * (b - a);
}

namespace {

// Only 256 inputs: each level's output computed once, with exactly the
// per-pixel steps.
void levels_table(double lo, double hi, LevelTable& table) {
    // Callers make sure that lo < hi, so this never divides by zero. With lo 50 and hi 200, level
    // 125 becomes 127.5 and is cut to 127; levels up to 50 become 0 and those from 200 become 255.
    const double d = hi - lo;
    for (int v = 0; v < 256; ++v) {
        double x = (static_cast<double>(v) - lo) / d;
        x = std::max(x, 0.0);
        x = std::min(x, 1.0);
        x = x * 255.0;
        table[v] = static_cast<std::uint8_t>(std::clamp(static_cast<int>(x), 0, 255));
    }
}

// Works in float where levels_table works in double. The final cut drops the fraction, so a tiny
// difference can change a level, and the two are not interchangeable. With lo 40 and hi 215, level
// 100 becomes 87.
void fixed_levels_table(std::int64_t lo, std::int64_t hi, LevelTable& table) {
    const float flo = static_cast<float>(lo);
    const float span = static_cast<float>(hi - lo);
    for (int v = 0; v < 256; ++v) {
        float x = (static_cast<float>(v) - flo) / span;
        x = std::max(x, 0.0f);
        x = std::min(x, 1.0f);
        x = x * 255.0f;
        table[v] = static_cast<std::uint8_t>(std::clamp(static_cast<int>(x), 0, 255));
    }
}

}  // namespace

// A range with no width, as on a page of one level, gives back an unchanged copy.
Plane stretch_levels(const Plane& plane, double lo, double hi) {
    if (lo >= hi) return plane;
    LevelTable table;
    levels_table(lo, hi, table);
    Plane out = plane;
    apply_table(table, out.pixels.data(), out.pixels.size());
    return out;
}

Plane stretch_fixed_levels(const Plane& plane, std::int64_t lo, std::int64_t hi) {
    if (hi - lo <= 0) return plane;
    LevelTable table;
    fixed_levels_table(lo, hi, table);
    Plane out = plane;
    apply_table(table, out.pixels.data(), out.pixels.size());
    return out;
}

// No table means that the levels stay as they are. Contrast 127 leaves the range 127 to 128, which
// makes every pixel black or white; from 128 on the range is empty. The 64-bit type keeps hi
// negative for large values instead of wrapping.
std::optional<LevelTable> fixed_level_table(std::uint32_t contrast) {
    const std::int64_t lo = contrast, hi = 255 - static_cast<std::int64_t>(contrast);
    if (hi - lo <= 0) return std::nullopt;
    LevelTable table;
    fixed_levels_table(lo, hi, table);
    return table;
}

void apply_levels(const LevelTable& table, std::uint8_t* pixels, std::size_t count) {
    apply_table(table, pixels, count);
}

// For the gray variant the histogram must describe these pixels before any stretch, and
// fixed_levels_applied is not looked at. For the fixed variant the histogram is not read, and the
// flag must be true if the rows were already leveled, or they would be stretched twice.
PageImage gray_page(Plane gray, const LevelHistogram& histogram, std::uint32_t contrast, PreprocessVariant variant,
                    bool fixed_levels_applied) {
    PageImage page;
    page.contrast = contrast;
    page.variant = variant;
    page.width = gray.width;
    page.height = gray.height;
    std::optional<LevelTable> table;
    if (variant == PreprocessVariant::gray) {
        const double lo = histogram_percentile(histogram, 2.0);
        const double hi = histogram_percentile(histogram, 98.0);
        // When both percentiles fall on one level there is nothing to stretch, and the pixels are
        // kept.
        if (lo < hi) {
            table.emplace();
            levels_table(lo, hi, *table);
        }
    } else if (!fixed_levels_applied) {
        table = fixed_level_table(contrast);
    }
    if (table) {
        // A big page is leveled in two halves at once.
        std::uint8_t* pixels = gray.pixels.data();
        const std::size_t count = gray.pixels.size();
        if (count >= split_pixels) {
            // The halves share no byte and only read the table, so they may run in any order; an
            // odd count gives the extra byte to the second.
            const std::size_t half = count / 2;
            in_two_parts([&](int part) {
                if (part == 0) apply_table(*table, pixels, half);
                else apply_table(*table, pixels + half, count - half);
            });
        } else {
            apply_table(*table, pixels, count);
        }
    }
    page.pixels = std::move(gray);
    return page;
}

// With variant none the RGB pixels move into the page untouched, and contrast is only recorded.
PageImage apply_preprocess(RgbImage image, std::uint32_t contrast, PreprocessVariant variant) {
    if (variant == PreprocessVariant::none) {
        PageImage page;
        page.contrast = contrast;
        page.variant = variant;
        page.width = image.width;
        page.height = image.height;
        page.pixels = std::move(image);
        return page;
    }
    Plane gray = gray_plane(image);
    LevelHistogram histogram{};
    // The fixed variant takes its range from contrast alone, so its histogram stays zero.
    if (variant == PreprocessVariant::gray) count_levels(gray.pixels.data(), gray.pixels.size(), histogram);
    return gray_page(std::move(gray), histogram, contrast, variant, false);
}

// The rectangle leaves out x1 and y1: x0 = 10 and x1 = 14 copy columns 10 to 13. An empty or
// overhanging rectangle ends the process, so callers must clip first.
Plane crop_plane(const Plane& plane, std::size_t x0, std::size_t y0, std::size_t x1, std::size_t y1) {
    if (!(x0 < x1 && x1 <= plane.width && y0 < y1 && y1 <= plane.height)) broken("crop out of bounds");
    Plane out;
    out.width = x1 - x0;
    out.height = y1 - y0;
    out.pixels.resize(out.width * out.height);
    for (std::size_t y = y0; y < y1; ++y) {
        // Rows are stored without gaps, so the source advances by the plane's width and the copy
        // by its own.
        std::memcpy(out.pixels.data() + (y - y0) * out.width, plane.pixels.data() + y * plane.width + x0, out.width);
    }
    return out;
}

// Keeps the bounds rule of crop_plane, with offsets and lengths three bytes to a pixel.
RgbImage crop_rgb(const RgbImage& image, std::size_t x0, std::size_t y0, std::size_t x1, std::size_t y1) {
    if (!(x0 < x1 && x1 <= image.width && y0 < y1 && y1 <= image.height)) broken("crop out of bounds");
    RgbImage out;
    out.width = x1 - x0;
    out.height = y1 - y0;
    out.pixels.resize(out.width * out.height * 3);
    for (std::size_t y = y0; y < y1; ++y) {
        std::memcpy(out.pixels.data() + (y - y0) * out.width * 3, image.pixels.data() + (y * image.width + x0) * 3,
                    out.width * 3);
    }
    return out;
}

// Rows are stored from the top, so growing the buffer adds them at the bottom and leaves the
// existing pixels at their offsets.
Plane pad_plane_bottom(const Plane& plane, std::size_t rows, std::uint8_t value) {
    Plane out = plane;
    if (rows == 0) return out;
    out.height += rows;
    out.pixels.resize(out.width * out.height, value);
    return out;
}

}  // namespace quibbet::inference
