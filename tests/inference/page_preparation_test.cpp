// Page preparation gives exactly the bytes of the plain formulas: every page
// is also made the straightforward way here (whole-image TurboJPEG decode,
// RGB orientation, per-pixel gray, level stretch, scalar two-pass resize) and
// the loader's planes and the model inputs must match it byte for byte.
#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "image/image.hpp"
#include "inference/page_cache.hpp"
#include "inference/plane.hpp"
#include "inference/resample.hpp"
#include "support/fixture_bytes.hpp"
#include "support/png_writer.hpp"

namespace quibbet::inference {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

// ---- The formulas, written the plain way ----

namespace reference {

// The three weights add up to 65536, so the shift by 16 divides by their sum and 32768 rounds to
// nearest. A pixel with equal channels keeps its value, and pure red gives (19595 * 255 + 32768)
// >> 16 = 76.
Plane gray(const RgbImage& image) {
    Plane out{Bytes(image.width * image.height), image.width, image.height};
    for (std::size_t i = 0; i < out.pixels.size(); ++i) {
        const std::uint8_t* p = &image.pixels[i * 3];
        out.pixels[i] = static_cast<std::uint8_t>((19595u * p[0] + 38470u * p[1] + 7471u * p[2] + 32768u) >> 16);
    }
    return out;
}

// Interpolates between the two sorted pixels around a fractional rank, reading them from the
// counts instead of sorting. For the levels 10, 20, 30 and 40, two percent is rank 0.06 and gives
// 10.6. The histogram must hold at least one pixel, because n - 1 would wrap for an empty one.
double percentile(const std::array<std::uint64_t, 256>& h, double percent) {
    std::uint64_t n = 0;
    for (auto c : h) n += c;
    const double last = static_cast<double>(n - 1);
    const double r = (percent / 100.0) * last;
    std::uint64_t lower = 0, upper = 0;
    double t = 0.0;
    if (r >= last) {
        lower = upper = n - 1;
    } else {
        lower = static_cast<std::uint64_t>(std::floor(r));
        upper = lower + 1;
        t = r - std::floor(r);
    }
    // Finds the level of the pixel at a zero-based rank: the first level whose running count
    // exceeds it. With three pixels at 10 and two at 20, rank 2 gives 10 and rank 3 gives 20.
    auto value = [&](std::uint64_t rank) {
        std::uint64_t cumulative = 0;
        for (std::size_t j = 0; j < 256; ++j) {
            cumulative += h[j];
            if (cumulative > rank) return static_cast<double>(j);
        }
        return 255.0;
    };
    const double a = value(lower), b = value(upper);
    // The two forms are equal on paper but round differently in floating point. Since the result
    // feeds a truncating conversion, merging them could move a pixel by one level.
    return t < 0.5 ? a + t * (b - a) : b - (1.0 - t) * (b - a);
}

// Makes the expected plane for the two gray variants. The gray variant stretches between the
// page's own percentiles and ignores the contrast; the other branch cuts the contrast from both
// ends of the scale. The variant none has no plane, and expect_exact compares its RGB pixels
// directly instead.
Plane preprocess(const RgbImage& image, std::uint32_t contrast, PreprocessVariant variant) {
    Plane g = gray(image);
    if (variant == PreprocessVariant::gray) {
        std::array<std::uint64_t, 256> h{};
        for (auto v : g.pixels) ++h[v];
        const double lo = percentile(h, 2.0), hi = percentile(h, 98.0);
        // A page with almost one level only has equal percentiles. It is returned unstretched,
        // which also keeps the divisor below above zero.
        if (lo >= hi) return g;
        const double d = hi - lo;
        for (auto& v : g.pixels) {
            double x = (static_cast<double>(v) - lo) / d;
            // Clamping comes before the conversion because levels outside the percentiles fall
            // below 0 or above 1. The conversion truncates: with limits 50 and 150, level 100
            // becomes 127.5 and is stored as 127.
            x = std::min(std::max(x, 0.0), 1.0) * 255.0;
            v = static_cast<std::uint8_t>(x);
        }
    } else {
        const float lo = static_cast<float>(contrast);
        // This branch works in float where the percentile stretch works in double, and the
        // precision is part of the expected bytes. Contrast 32 gives a span of 191, so 32 maps to
        // 0, 223 to 255 and 100 to 90. The signed type lets the difference go below zero without
        // wrapping; the span is positive up to contrast 127.
        const float span = static_cast<float>(255 - 2 * static_cast<std::int64_t>(contrast));
        for (auto& v : g.pixels) {
            float x = (static_cast<float>(v) - lo) / span;
            x = std::min(std::max(x, 0.0f), 1.0f) * 255.0f;
            v = static_cast<std::uint8_t>(x);
        }
    }
    return g;
}

// Coefficients of one resize axis. Output sample i reads count[i] input samples starting at
// first[i], and its coefficients start at k[i * taps]. Each row is padded with zeros to taps
// entries, so rows can be found by multiplication.
struct Weights {
    std::vector<std::size_t> first, count;
    std::vector<std::int32_t> k;
    std::size_t taps;
};

// Builds a triangle filter for one axis. When shrinking, the filter widens with the scale so that
// every input sample contributes; when enlarging, its half-width stays 1. For 4 samples to 2, the
// scale is 2, and output 0 has its center at 1.0 and reads samples 0 to 2 with raw weights 0.75,
// 0.75 and 0.25.
Weights weights(std::size_t in, std::size_t out) {
    const double scale = static_cast<double>(in) / static_cast<double>(out);
    const double fs = std::max(1.0, scale);
    Weights w;
    w.taps = 2 * static_cast<std::size_t>(std::ceil(fs)) + 1;
    const double ss = 1.0 / fs;
    for (std::size_t i = 0; i < out; ++i) {
        const double center = (static_cast<double>(i) + 0.5) * scale;
        // The window is cut off at the image edges, so edge samples have fewer inputs than the
        // ones in the middle.
        std::int64_t first = std::max<std::int64_t>(static_cast<std::int64_t>((center - fs) + 0.5), 0);
        std::int64_t end = std::min<std::int64_t>(static_cast<std::int64_t>((fs + center) + 0.5), in);
        std::vector<double> ks(w.taps, 0.0);
        double sum = 0.0;
        for (std::int64_t x = first; x < end; ++x) {
            const double a = std::fabs(((static_cast<double>(x) - center) + 0.5) * ss);
            ks[x - first] = a < 1.0 ? 1.0 - a : 0.0;
            sum += ks[x - first];
        }
        // Dividing by the sum of the weights actually used keeps the brightness the same at the
        // edges, where part of the filter is cut off.
        for (std::int64_t x = first; x < end && sum != 0.0; ++x) ks[x - first] = ks[x - first] / sum;
        // Coefficients become fixed-point numbers scaled by 2^22. They are never negative here, so
        // adding a half and truncating rounds to nearest.
        for (double k : ks) w.k.push_back(static_cast<std::int32_t>(std::trunc(k * 4194304.0 + 0.5)));
        w.first.push_back(static_cast<std::size_t>(first));
        w.count.push_back(static_cast<std::size_t>(end - first));
    }
    return w;
}

// Undoes the 2^22 scale. The callers start their sum at 1 << 21, which is one half at that scale,
// so the shift rounds to nearest. The clamp catches rounded coefficients that add up to slightly
// more than one. A full-scale sum of about 255 * 2^22 still fits in 32 bits.
std::uint8_t byte_of(std::int32_t acc) { return static_cast<std::uint8_t>(std::clamp(acc >> 22, 0, 255)); }

// Every output row has one set of coefficients, shared by all its columns. The result is rounded
// to bytes here, before any second pass.
Plane vertical(const Plane& p, std::size_t out_h) {
    const Weights w = weights(p.height, out_h);
    Plane out{Bytes(p.width * out_h), p.width, out_h};
    for (std::size_t y = 0; y < out_h; ++y)
        for (std::size_t x = 0; x < p.width; ++x) {
            std::int32_t acc = 1 << 21;
            for (std::size_t j = 0; j < w.count[y]; ++j)
                acc += p.pixels[(w.first[y] + j) * p.width + x] * w.k[y * w.taps + j];
            out.pixels[y * p.width + x] = byte_of(acc);
        }
    return out;
}

Plane horizontal(const Plane& p, std::size_t out_w) {
    const Weights w = weights(p.width, out_w);
    Plane out{Bytes(out_w * p.height), out_w, p.height};
    for (std::size_t y = 0; y < p.height; ++y)
        for (std::size_t x = 0; x < out_w; ++x) {
            std::int32_t acc = 1 << 21;
            for (std::size_t j = 0; j < w.count[x]; ++j)
                acc += p.pixels[y * p.width + w.first[x] + j] * w.k[x * w.taps + j];
            out.pixels[y * out_w + x] = byte_of(acc);
        }
    return out;
}

// The order of the passes changes the bytes, since the first one rounds before the second reads.
// Rows go first only for a very narrow plane that gets shorter: 2x300 to 224x224 qualifies because
// 200 < 300, but 3x300 does not because 300 is not below 300. A pass whose size already matches is
// skipped, as running it is unnecessary.
Plane resize(const Plane& p, std::size_t ow, std::size_t oh) {
    if (p.width * 100 < p.height && oh < p.height) {
        Plane t = vertical(p, oh);
        return p.width != ow ? horizontal(t, ow) : t;
    }
    Plane t = p.width != ow ? horizontal(p, ow) : p;
    return p.height != oh ? vertical(t, oh) : t;
}

Plane channel(const RgbImage& image, int c) {
    Plane out{Bytes(image.width * image.height), image.width, image.height};
    for (std::size_t i = 0; i < out.pixels.size(); ++i) out.pixels[i] = image.pixels[i * 3 + c];
    return out;
}

// Stretches the page to 640x640 without keeping its proportions and lays the values out channel
// after channel, 3 * 640 * 640 in all. It starts from the loaded page, so a mismatch here points
// to the tensor step and not to the loading.
std::vector<float> detector(const PageImage& page) {
    std::vector<Plane> planes;
    if (const auto* rgb = std::get_if<RgbImage>(&page.pixels)) {
        for (int c = 0; c < 3; ++c) planes.push_back(resize(channel(*rgb, c), 640, 640));
    } else {
        planes.push_back(resize(std::get<Plane>(page.pixels), 640, 640));
    }
    std::vector<float> values;
    // A gray page has a single plane; the minimum makes all three channels read that one, while an
    // RGB page uses planes 0, 1 and 2.
    for (std::size_t c = 0; c < 3; ++c)
        for (auto v : planes[std::min(c, planes.size() - 1)].pixels) values.push_back(static_cast<float>(v) / 255.0f);
    return values;
}

// Expects the box already clipped to the page, with x1 and y1 exclusive. Colour is turned gray
// before the resize, not after, because the rounding in between makes the two orders differ.
std::vector<float> ocr(const PageImage& page, std::size_t x0, std::size_t y0, std::size_t x1, std::size_t y1) {
    Plane crop{Bytes((x1 - x0) * (y1 - y0)), x1 - x0, y1 - y0};
    for (std::size_t y = y0; y < y1; ++y)
        for (std::size_t x = x0; x < x1; ++x) {
            std::uint8_t v;
            if (const auto* rgb = std::get_if<RgbImage>(&page.pixels)) {
                const std::uint8_t* p = &rgb->pixels[(y * rgb->width + x) * 3];
                v = static_cast<std::uint8_t>((19595u * p[0] + 38470u * p[1] + 7471u * p[2] + 32768u) >> 16);
            } else {
                v = std::get<Plane>(page.pixels).pixels[y * page.width + x];
            }
            crop.pixels[(y - y0) * crop.width + (x - x0)] = v;
        }
    std::vector<float> values;
    // The same gray crop fills all three channels. Values run from -1 for 0 to 1 for 255. The
    // product is taken in double and narrowed to float before the offset is added; another order
    // could change the last bits, which same_floats compares.
    for (int c = 0; c < 3; ++c)
        for (auto v : resize(crop, 224, 224).pixels)
            values.push_back((static_cast<float>(v * 0.00392156862745098) + -0.5f) * 2.0f);
    return values;
}

// The whole image through TurboJPEG in one call; PNG through the image module.
RgbImage decode(const Bytes& file) {
    const image::ImageFormat format = image::sniff_format(file);
    if (format != image::ImageFormat::jpeg) return image::decode_rgb(file, format);
    tjhandle tj = tjInitDecompress();
    int w = 0, h = 0, sub = 0, cs = 0;
    EXPECT_EQ(tjDecompressHeader3(tj, file.data(), file.size(), &w, &h, &sub, &cs), 0);
    const bool cmyk = cs == TJCS_CMYK || cs == TJCS_YCCK;
    Bytes out(static_cast<std::size_t>(w) * h * (cmyk ? 4 : 3));
    // The stop-on-warning flag makes damaged data an error, so a half-decoded image cannot become
    // the expected result.
    EXPECT_EQ(tjDecompress2(tj, file.data(), file.size(), out.data(), w, 0, h, cmyk ? TJPF_CMYK : TJPF_RGB,
                            TJFLAG_STOPONWARNING),
              0);
    tjDestroy(tj);
    const auto width = static_cast<std::size_t>(w), height = static_cast<std::size_t>(h);
    RgbImage image{Bytes(width * height * 3), width, height};
    // Four-component pixels are multiplied by their fourth component with rounding: at 255 a
    // colour stays as it is, and at 0 it becomes black.
    for (std::size_t i = 0; i < image.width * image.height; ++i)
        for (int c = 0; c < 3; ++c)
            image.pixels[i * 3 + c] = cmyk ? static_cast<std::uint8_t>((out[i * 4 + c] * out[i * 4 + 3] + 127) / 255)
                                           : out[i * 3 + c];
    return image;
}

}  // namespace reference

// ---- Test pages ----

// Paper with flat areas, strokes, noise and a gradient, so that every path
// of the kernels (runs of one value, mixed bytes, every level) is taken.
RgbImage test_page(std::size_t w, std::size_t h, unsigned seed) {
    std::mt19937 rng(seed);
    RgbImage image{Bytes(w * h * 3, 250), w, h};
    for (std::size_t y = 0; y < h; ++y)
        for (std::size_t x = 0; x < w; ++x) {
            std::uint8_t* p = &image.pixels[(y * w + x) * 3];
            // Noise fills blocks of 60 by 20 pixels, repeated every 131 columns and 97 rows, and
            // leaves flat paper of level 250 between them.
            if (y % 97 < 20 && x % 131 < 60) {
                for (int c = 0; c < 3; ++c) p[c] = static_cast<std::uint8_t>(rng());
            } else if (x * 3 < w && y * 2 > h) {
                p[0] = static_cast<std::uint8_t>(x * 255 / w);
                p[1] = static_cast<std::uint8_t>(y * 255 / h);
                p[2] = static_cast<std::uint8_t>((x + y) & 255);
            }
        }
    // The added one gives even a 1x1 page a stroke. Strokes are dark, with levels 0 to 119, and
    // are clipped at the right and bottom edges by the loops below.
    for (int stroke = 0; stroke < static_cast<int>(w * h / 2000) + 1; ++stroke) {
        const std::size_t x = rng() % w, y = rng() % h, sw = 1 + rng() % 30, sh = 1 + rng() % 8;
        const auto v = static_cast<std::uint8_t>(rng() % 120);
        for (std::size_t yy = y; yy < std::min(h, y + sh); ++yy)
            for (std::size_t xx = x; xx < std::min(w, x + sw); ++xx)
                std::fill_n(&image.pixels[(yy * w + xx) * 3], 3, v);
    }
    return image;
}

Bytes exif_tiff(int orientation) {
    // Little-endian TIFF: one IFD0 entry, tag 0x0112 SHORT count 1.
    return {'I', 'I', 42, 0, 8, 0, 0, 0, 1, 0, 0x12, 0x01, 3, 0, 1, 0, 0, 0,
            static_cast<std::uint8_t>(orientation), 0, 0, 0, 0, 0, 0, 0};
}

// Compresses at quality 90 and, unless the orientation is 0, adds an EXIF segment. TurboJPEG
// allocates the output buffer, so it is copied into the vector and then given back with tjFree.
Bytes jpeg_of(const RgbImage& image, int subsampling, int flags, int orientation) {
    tjhandle tj = tjInitCompress();
    unsigned char* out = nullptr;
    unsigned long size = 0;
    EXPECT_EQ(tjCompress2(tj, image.pixels.data(), static_cast<int>(image.width), 0, static_cast<int>(image.height),
                          TJPF_RGB, &out, &size, subsampling, 90, flags),
              0)
        << tjGetErrorStr2(tj);
    Bytes file(out, out + size);
    tjFree(out);
    tjDestroy(tj);
    if (orientation != 0) {
        Bytes app1 = {0xFF, 0xE1, 0, 0, 'E', 'x', 'i', 'f', 0, 0};
        const Bytes tiff = exif_tiff(orientation);
        app1.insert(app1.end(), tiff.begin(), tiff.end());
        // The length is filled in once the TIFF block is attached. It counts its own two bytes but
        // not the two marker bytes: 36 bytes in total are stored as 34, high byte first.
        app1[2] = static_cast<std::uint8_t>((app1.size() - 2) >> 8);
        app1[3] = static_cast<std::uint8_t>(app1.size() - 2);
        // The segment goes directly behind the two-byte start-of-image marker, which has to stay
        // first in the file.
        file.insert(file.begin() + 2, app1.begin(), app1.end());
    }
    return file;
}

Bytes png_of(const RgbImage& image, bool interlaced, int orientation) {
    return testing::write_png({.color_type = PNG_COLOR_TYPE_RGB,
                               .bit_depth = 8,
                               .width = image.width,
                               .height = image.height,
                               .samples = image.pixels,
                               .interlaced = interlaced,
                               .exif = orientation != 0 ? exif_tiff(orientation) : Bytes{}});
}

// Compares bit patterns, which is stricter than comparing values: 0.0 and -0.0 count as different.
// The size check comes first so that memcmp never reads past the shorter vector.
bool same_floats(const std::vector<float>& a, const std::vector<float>& b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

class PagePreparation : public ::testing::Test {
protected:
    // The process id keeps test processes that run at the same time out of each other's files.
    fs::path dir = fs::temp_directory_path() / ("quibbet-page-preparation-" + std::to_string(::getpid()));
    void SetUp() override { fs::create_directories(dir); }
    void TearDown() override { fs::remove_all(dir); }

    // Loads the file under every variant (and a few contrasts) and checks
    // the page, the detector input and OCR inputs against the plain way.
    void expect_exact(const std::string& name, const Bytes& file) {
        const fs::path path = dir / name;
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(file.data()), file.size());
        const RgbImage decoded = reference::decode(file);
        // Decoding leaves the stored orientation alone, so the reference has to turn the image
        // itself before its size and pixels can be compared with the loaded page.
        const RgbImage upright =
            image::apply_orientation(decoded, image::read_orientation(file, image::sniff_format(file)));
        struct Case {
            PreprocessVariant variant;
            std::uint32_t contrast;
        };
        // The gray and none cases carry a contrast that their expected pixels do not depend on.
        // The page must still report it, as the check on page.contrast below shows.
        for (const Case c : {Case{PreprocessVariant::gray, 32}, Case{PreprocessVariant::gray_fixed, 0},
                             Case{PreprocessVariant::gray_fixed, 32}, Case{PreprocessVariant::gray_fixed, 120},
                             Case{PreprocessVariant::none, 7}}) {
            const std::string what = name + " variant " + std::to_string(static_cast<int>(c.variant)) + " contrast " +
                                     std::to_string(c.contrast);
            auto loaded = load_page_image(path, c.contrast, c.variant);
            // A fatal assertion leaves only this helper, so the calling test goes on with its next
            // file.
            ASSERT_TRUE(loaded.ok()) << what << ": " << loaded.error();
            const PageImage& page = loaded.value();
            EXPECT_EQ(page.width, upright.width) << what;
            EXPECT_EQ(page.height, upright.height) << what;
            EXPECT_EQ(page.variant, c.variant) << what;
            EXPECT_EQ(page.contrast, c.contrast) << what;
            if (c.variant == PreprocessVariant::none) {
                ASSERT_TRUE(std::holds_alternative<RgbImage>(page.pixels)) << what;
                EXPECT_TRUE(std::get<RgbImage>(page.pixels).pixels == upright.pixels) << what;
            } else {
                ASSERT_TRUE(std::holds_alternative<Plane>(page.pixels)) << what;
                const Plane& got = std::get<Plane>(page.pixels);
                EXPECT_EQ(got.width, page.width) << what;
                EXPECT_TRUE(got.pixels == reference::preprocess(upright, c.contrast, c.variant).pixels) << what;
            }
            // Contrasts 0 and 120 are checked for their pixels only, which spares the slow
            // reference resizes for two of the five cases.
            if (c.variant == PreprocessVariant::gray_fixed && c.contrast != 32) continue;
            EXPECT_TRUE(same_floats(detector_tensor(page, 0.0).values, reference::detector(page))) << what;
            const double W = static_cast<double>(page.width), H = static_cast<double>(page.height);
            // The boxes are the whole page, a tall sliver 2.5 pixels wide, and a flat strip over
            // half the width. On tiny pages they reach past the edge or become too small.
            for (const std::array<double, 4> box : {std::array<double, 4>{0, 0, W, H},
                                                    {W * 0.25, H * 0.3, W * 0.25 + 2.5, H * 0.3 + 40.7},
                                                    {W * 0.1, H * 0.1, W * 0.6, H * 0.2}}) {
                const auto got = ocr_crop_tensor(page, box);
                const double x_hi = std::min(box[2], W), y_hi = std::min(box[3], H);
                // A box with a side under two pixels after clipping must give no tensor. On a 1x1
                // page this holds for all three boxes.
                if (x_hi - box[0] < 2 || y_hi - box[1] < 2) {
                    EXPECT_FALSE(got) << what;
                    continue;
                }
                // Both corners are rounded down: on a page 641 wide the sliver runs from 160.25 to
                // 162.75 and covers columns 160 and 161. As the sides are at least 2 before
                // rounding, the crop also keeps at least two pixels each way.
                const auto x0 = static_cast<std::size_t>(box[0]), y0 = static_cast<std::size_t>(box[1]);
                const auto x1 = static_cast<std::size_t>(x_hi), y1 = static_cast<std::size_t>(y_hi);
                ASSERT_TRUE(got) << what;
                EXPECT_TRUE(same_floats(*got, reference::ocr(page, x0, y0, x1, y1))) << what << " box " << box[0];
            }
        }
    }
};

TEST_F(PagePreparation, JpegPagesOfEverySamplingAndOrientation) {
    struct Case {
        std::size_t w, h;
        int subsampling, flags, orientation;
    };
    // Orientations 0 to 8 all occur, and 5 to 8 swap width and height. The sizes 640 and 641 lie
    // on either side of the detector's input size, so the horizontal pass is skipped for one and
    // needed for the other. The 5x999 page is narrow enough for the vertical pass to go first.
    for (const Case c : std::vector<Case>{
             {1, 1, TJSAMP_444, 0, 0},
             {3, 2, TJSAMP_420, 0, 6},
             {641, 640, TJSAMP_420, 0, 0},
             {640, 640, TJSAMP_444, 0, 1},
             {333, 517, TJSAMP_422, TJFLAG_PROGRESSIVE, 3},
             {517, 333, TJSAMP_420, 0, 2},
             {517, 333, TJSAMP_420, 0, 4},
             {517, 333, TJSAMP_420, 0, 5},
             {517, 333, TJSAMP_420, TJFLAG_PROGRESSIVE, 6},
             {517, 333, TJSAMP_444, 0, 7},
             {517, 333, TJSAMP_440, 0, 8},
             // One-component pages decode straight to the plane: the same
             // bytes as the codec's RGB turned gray, which the reference makes.
             {300, 400, TJSAMP_GRAY, 0, 0},
             {1, 1, TJSAMP_GRAY, 0, 0},
             {1654, 2339, TJSAMP_GRAY, 0, 0},
             {517, 333, TJSAMP_GRAY, TJFLAG_PROGRESSIVE, 6},
             {333, 517, TJSAMP_GRAY, 0, 3},
             {5, 999, TJSAMP_420, 0, 0},
             {1654, 2339, TJSAMP_420, 0, 0},
             {1501, 1203, TJSAMP_422, 0, 6},
             {1200, 1000, TJSAMP_444, TJFLAG_PROGRESSIVE, 6},
         }) {
        const std::string name = "p" + std::to_string(c.w) + "x" + std::to_string(c.h) + "-s" +
                                 std::to_string(c.subsampling) + "-f" + std::to_string(c.flags) + "-o" +
                                 std::to_string(c.orientation) + ".jpg";
        // The seed depends on the size alone, so all 517x333 cases draw the same picture and
        // differ only in how it is stored.
        expect_exact(name, jpeg_of(test_page(c.w, c.h, static_cast<unsigned>(c.w * 7 + c.h)), c.subsampling, c.flags,
                                   c.orientation));
    }
}

TEST_F(PagePreparation, PngPagesPlainAndInterlaced) {
    struct Case {
        std::size_t w, h;
        bool interlaced;
        int orientation;
    };
    for (const Case c : std::vector<Case>{{1, 1, false, 0},
                                          {3, 2, false, 0},
                                          {2, 300, false, 0},
                                          {641, 640, false, 8},
                                          {401, 299, true, 6},
                                          {1240, 1754, false, 0},
                                          {1100, 1000, true, 5}}) {
        const std::string name = "p" + std::to_string(c.w) + "x" + std::to_string(c.h) + (c.interlaced ? "-i" : "") +
                                 "-o" + std::to_string(c.orientation) + ".png";
        const RgbImage page = test_page(c.w, c.h, static_cast<unsigned>(c.w + c.h));
        const Bytes file = png_of(page, c.interlaced, c.orientation);
        // PNG is lossless, so the decoded pixels can be compared with the drawn page itself. The
        // comparison also expects decode_rgb to leave the orientation unapplied.
        EXPECT_TRUE(image::decode_rgb(file, image::ImageFormat::png).pixels == page.pixels) << name;
        expect_exact(name, file);
    }
}

// A big page whose data ends part way fails with the decoder's text once
// some of its bands were made; the page after it loads as it should.
TEST_F(PagePreparation, BigPageBrokenPartWay) {
    const Bytes whole = jpeg_of(test_page(1654, 2339, 11), TJSAMP_420, 0, 0);
    const fs::path broken = dir / "broken.jpg";
    std::ofstream(broken, std::ios::binary).write(reinterpret_cast<const char*>(whole.data()), whole.size() / 2);
    for (const PreprocessVariant variant : {PreprocessVariant::gray, PreprocessVariant::gray_fixed}) {
        const auto loaded = load_page_image(broken, 32, variant);
        ASSERT_FALSE(loaded.ok());
        // Searching backwards from position 0 makes this a prefix test. The decoder's own words
        // after the bracket are left open.
        EXPECT_EQ(loaded.error().rfind("cannot decode image: " + broken.string() + " (", 0), 0u)
            << loaded.error();
    }
    expect_exact("whole.jpg", whole);
}

TEST_F(PagePreparation, FlatPagesAndFixtureImages) {
    // In the PNG of this page both percentiles are 131, so the gray variant has to take the path
    // that leaves the levels unstretched.
    RgbImage flat{Bytes(700 * 650 * 3, 131), 700, 650};
    expect_exact("flat.png", png_of(flat, false, 0));
    expect_exact("flat.jpg", jpeg_of(flat, TJSAMP_420, 0, 0));
    for (const char* fixture : {"orient-1.jpg", "orient-2.jpg", "orient-3.jpg", "orient-4.jpg", "orient-5.jpg",
                                "orient-6.jpg", "orient-7.jpg", "orient-8.jpg", "orient-none.jpg", "gray.jpg",
                                "cmyk-red.jpg", "exif6.png", "gray-alpha.png", "gray1.png", "gray16.png", "palette.png",
                                "rgba16.png", "page-640.png"}) {
        expect_exact(fixture, fixture_bytes(fixture));
    }
}

// The levels' histogram decides the stretch only through two percentiles,
// which a miscount could leave unchanged: check the counts themselves.
TEST(LevelCounts, GrayAndHistogramOfEveryRunShape) {
    std::mt19937 rng(11);
    // The lengths cover nothing, a single pixel and both sides of 16; the larger ones all leave a
    // remainder when divided by 16.
    for (std::size_t n : {0u, 1u, 15u, 16u, 17u, 33u, 1000u, 4099u, 70001u}) {
        RgbImage rgb{Bytes(n * 3), n, 1};
        for (std::size_t i = 0; i < n; ++i) {
            // Runs of paper of every length between mixed pixels.
            const bool paper = (i / (1 + i % 23)) % 3 != 0;
            for (int c = 0; c < 3; ++c) rgb.pixels[i * 3 + c] = paper ? 250 : static_cast<std::uint8_t>(rng());
        }
        const Plane want = reference::gray(rgb);
        LevelHistogram want_counts{};
        for (auto v : want.pixels) ++want_counts[v];

        Bytes gray(n);
        LevelHistogram counts{};
        counts[7] = 5;  // counts are added to what the histogram holds
        gray_pixels_counted(rgb.pixels.data(), n, gray.data(), counts);
        // Taking the preset five away again must leave the plain counts; a kernel that overwrote
        // the histogram instead of adding to it would be five short at level 7.
        counts[7] -= 5;
        EXPECT_TRUE(gray == want.pixels) << n;
        EXPECT_TRUE(counts == want_counts) << n;
        LevelHistogram plain{};
        count_levels(want.pixels.data(), n, plain);
        EXPECT_TRUE(plain == want_counts) << n;
    }
}

TEST(ResizeExactness, EverySizePairMatchesThePlainPasses) {
    std::mt19937 rng(5);
    struct Case {
        std::size_t w, h, ow, oh;
    };
    // The pairs cover enlarging, shrinking and both at once, such as 4000x3 to 640x640. The 2x300
    // and 3x300 planes lie on either side of the rule that picks the first pass, and 100x100 to
    // itself needs no pass at all.
    for (const Case c : std::vector<Case>{{1, 1, 640, 640},     {3, 2, 640, 640},     {2, 300, 224, 224},
                                          {3, 300, 224, 224},   {641, 640, 640, 640}, {640, 641, 640, 640},
                                          {1654, 2339, 640, 640}, {2480, 3508, 640, 640}, {17, 9, 224, 224},
                                          {1000, 37, 640, 640}, {8, 8, 3, 5},         {250, 380, 224, 224},
                                          {4000, 3, 640, 640},  {33, 7000, 224, 224},  {100, 100, 100, 100}}) {
        Plane p{Bytes(c.w * c.h), c.w, c.h};
        // Seven of every 35 pixels form a run of level 250 and the rest are noise, so flat and
        // mixed stretches both reach the filter.
        for (std::size_t i = 0; i < p.pixels.size(); ++i)
            p.pixels[i] = (i / 7) % 5 == 0 ? 250 : static_cast<std::uint8_t>(rng());
        const Plane got = resize_plane(p, c.ow, c.oh);
        EXPECT_EQ(got.width, c.ow);
        EXPECT_EQ(got.height, c.oh);
        EXPECT_TRUE(got.pixels == reference::resize(p, c.ow, c.oh).pixels) << c.w << "x" << c.h;
    }
}

}  // namespace
}  // namespace quibbet::inference
