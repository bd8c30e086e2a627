// Tables for the pure functions of detection and OCR: preprocessing,
// resampling, crops, suppression, rounding, beam search, clean-up, manifest.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <map>
#include <numeric>
#include <random>

#include "inference/beam.hpp"
#include "inference/manifest.hpp"
#include "inference/models.hpp"
#include "inference/page_cache.hpp"
#include "inference/plane.hpp"
#include "inference/postprocess.hpp"
#include "inference/resample.hpp"
#include "inference/text_cleanup.hpp"

namespace quibbet::inference {
namespace {

// The caller must pass exactly w x h bytes in row order, since the helper doesn't compare the
// vector's size with the sides.
Plane plane_of(std::size_t w, std::size_t h, std::vector<std::uint8_t> px) { return {std::move(px), w, h}; }
Plane uniform(std::size_t w, std::size_t h, std::uint8_t v) { return {std::vector<std::uint8_t>(w * h, v), w, h}; }

TEST(Preprocess, GrayWeightsAndPercentiles) {
    const RgbImage rgb = rgb_image(3, 1, {255, 0, 0, 0, 255, 0, 7, 7, 7});
    // The weights fit 0.299 for red and 0.587 for green, rounded to nearest: 76.2 gives 76 and
    // 149.7 gives 150. Equal channels must come back unchanged, as 7 does.
    EXPECT_EQ(gray_plane(rgb).pixels, (std::vector<std::uint8_t>{76, 150, 7}));
    EXPECT_EQ(channel_plane(rgb, 1).pixels, (std::vector<std::uint8_t>{0, 255, 7}));

    std::array<std::uint64_t, 256> h{};
    h[10] = 50;
    h[200] = 50;
    // With 100 samples the 2nd percentile sits at rank 0.02 x 99 = 1.98 and the 98th at 97.02.
    // Both neighbours of each rank hold the same value, so interpolation can't move the result off
    // 10 or 200.
    EXPECT_DOUBLE_EQ(histogram_percentile(h, 2.0), 10.0);
    EXPECT_DOUBLE_EQ(histogram_percentile(h, 98.0), 200.0);
    std::array<std::uint64_t, 256> two{};
    two[10] = 1;
    two[200] = 1;
    // Two samples force interpolation: rank 0.02 x 1 lies between 10 and 200, giving 13.8. The
    // 98th percentile below is 196.2, written from the upper end.
    EXPECT_DOUBLE_EQ(histogram_percentile(two, 2.0), 10.0 + 0.02 * 190.0);
    EXPECT_DOUBLE_EQ(histogram_percentile(two, 98.0), 200.0 - (1.0 - 0.98) * 190.0);

    // "gray": 50 pixels of 10 and 50 of 200 stretch to 0 and 255.
    std::vector<std::uint8_t> px(100, 10);
    std::fill(px.begin() + 50, px.end(), 200);
    // Each gray byte is repeated three times, so the conversion to gray returns the input and only
    // the stretch can change the values.
    const auto page = apply_preprocess(rgb_image(100, 1, [&] {
                                           std::vector<std::uint8_t> b;
                                           for (auto v : px) b.insert(b.end(), {v, v, v});
                                           return b;
                                       }()),
                                       32, PreprocessVariant::gray);
    const auto& gray = std::get<Plane>(page.pixels);
    EXPECT_EQ(gray.pixels[0], 0);
    EXPECT_EQ(gray.pixels[99], 255);
    // One gray value: lo == hi, no stretch.
    const auto flat = apply_preprocess(rgb_image(2, 1, {90, 90, 90, 90, 90, 90}), 32, PreprocessVariant::gray);
    EXPECT_EQ(std::get<Plane>(flat.pixels).pixels, (std::vector<std::uint8_t>{90, 90}));
    const auto none = apply_preprocess(rgb_image(1, 1, {1, 2, 3}), 77, PreprocessVariant::none);
    EXPECT_EQ(std::get<RgbImage>(none.pixels).pixels, (std::vector<std::uint8_t>{1, 2, 3}));
    // The contrast is recorded on the page even though the "none" variant doesn't use it to change
    // pixels.
    EXPECT_EQ(none.contrast, 77u);
}

// The decoded-page cache: its key (canonical path, modification time,
// contrast, variant), its order of last use and its eviction, and the path
// checks that run before every lookup.
TEST(PageCache, KeyOrderAndEviction) {
    namespace fs = std::filesystem;
    // The process id in the name keeps test processes running at the same time out of each other's
    // directory.
    const fs::path dir = fs::temp_directory_path() / ("quibbet-cache-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir / "scans");
    auto page_path = [&](int i) { return (dir / "scans" / ("p" + std::to_string(i) + ".png")).string(); };
    // Nine copies of one image have the same content but different paths, so entries for them can
    // differ only by what the key holds. Nine is one more than the cache keeps.
    for (int i = 0; i < 9; ++i) fs::copy_file(std::string(QUIBBET_FIXTURES) + "/page-640.png", page_path(i));

    PageCache cache;
    using Page = std::shared_ptr<const PageImage>;
    // Returns the raw result so that failing lookups can be checked too; the helper below is for
    // lookups that must succeed.
    auto look = [&](const std::string& path, std::uint32_t contrast, PreprocessVariant variant = PreprocessVariant::gray) {
        return page_cache_lookup(cache, path, contrast, variant);
    };
    // A failed lookup is recorded as a test failure and gives a null page, so the test goes on
    // instead of reading a value that isn't there.
    auto page = [&](const std::string& path, std::uint32_t contrast) {
        auto result = look(path, contrast);
        EXPECT_TRUE(result.ok()) << result.error();
        return result.ok() ? result.value() : Page();
    };

    // The contrast is part of the key even for "gray"; a hit moves to the back.
    const Page c10 = page(page_path(0), 10);
    const Page c32 = page(page_path(0), 32);
    // Pages are compared as shared pointers, so equality means the very same decoded object. The
    // test holds its pages alive, so a new page can't reuse an old address and pass for a hit.
    EXPECT_NE(c10, c32);
    EXPECT_EQ(page(page_path(0), 10), c10);
    ASSERT_EQ(cache.entries.size(), 2u);
    // The lookups ran 10, 32, 10, so the order of last use is now 32, 10. If a hit left its entry
    // in place, 32 would be at the back.
    EXPECT_EQ(cache.entries.back().contrast, 10u);

    // "~/" goes through HOME; the canonical path makes both texts one entry.
    const char* old_home = std::getenv("HOME");
    // The value is copied before the variable changes, because setenv may invalidate the pointer
    // that getenv returned.
    const std::string saved_home = old_home ? old_home : "";
    ::setenv("HOME", dir.c_str(), 1);
    EXPECT_EQ(page("~/scans/p0.png", 10), c10);
    ::unsetenv("HOME");
    // Without HOME the tilde can't be expanded, and the message repeats the path as the caller
    // wrote it. The entry cached for the same file doesn't help, as the lookup is refused first.
    EXPECT_EQ(look("~/scans/p0.png", 10).error(), "not a file: ~/scans/p0.png");
    // HOME is put back only if it was set before; otherwise it stays unset, as the test found it.
    if (old_home) ::setenv("HOME", saved_home.c_str(), 1);

    // A new modification time is a new page.
    fs::last_write_time(page_path(0), fs::last_write_time(page_path(0)) + std::chrono::seconds(5));
    EXPECT_NE(page(page_path(0), 10), c10);

    // Nine pages in a row leave the last eight; the first is decoded again.
    cache.entries.clear();
    // This pointer is held until after the eviction, so that the later comparison tells a fresh
    // decode from a cached one.
    const Page first = page(page_path(0), 32);
    for (int i = 1; i < 9; ++i) page(page_path(i), 32);
    ASSERT_EQ(cache.entries.size(), 8u);
    // Pages 0 to 8 went in, so page 0 was pushed out and page 1 is now the least recently used.
    EXPECT_EQ(cache.entries.front().canonical_path, fs::canonical(page_path(1)));
    EXPECT_NE(page(page_path(0), 32), first);
    // Decoding page 0 again filled the cache past eight once more, which evicted page 1 and left
    // page 2 at the front.
    EXPECT_EQ(cache.entries.front().canonical_path, fs::canonical(page_path(2)));

    // The checks run before the lookup: a cached page whose file is gone.
    fs::remove(page_path(0));
    // Page 0 was decoded just above and is still cached, so this error shows that a hit isn't
    // served once its file is gone.
    EXPECT_EQ(look(page_path(0), 32).error(), "not a file: " + page_path(0));
    // The part before the NUL names an existing, cached file. Code that handed the text to a C
    // call would stop there and accept it. Finding the prefix at position 0 is a starts-with test.
    EXPECT_EQ(look(page_path(1) + std::string(1, '\0') + "x", 32).error().rfind("not a file: ", 0), 0u);
    // The two refused lookups neither added an entry nor removed one.
    EXPECT_EQ(cache.entries.size(), 8u);

    // EXIF orientation 6 turns the page: its upright size is reported.
    const auto turned = look(std::string(QUIBBET_FIXTURES) + "/orient-6.jpg", 0, PreprocessVariant::none);
    ASSERT_TRUE(turned.ok());
    const auto& rgb = std::get<RgbImage>(turned.value()->pixels);
    EXPECT_EQ(turned.value()->width, rgb.width);
    // The upright picture is taller than wide. The reported width must match the turned pixels, or
    // boxes scaled to the page would use swapped sides.
    EXPECT_LT(rgb.width, rgb.height);
    fs::remove_all(dir);
}

TEST(Preprocess, FixedLevels) {
    std::vector<std::uint8_t> all(256);
    // The counter is an int because a byte would wrap from 255 to 0 and the loop would not end.
    for (int v = 0; v < 256; ++v) all[v] = static_cast<std::uint8_t>(v);
    const Plane p = plane_of(256, 1, all);
    EXPECT_EQ(stretch_fixed_levels(p, 0, 255).pixels, all);  // contrast 0 changes nothing
    // Levels 32 to 223 map onto 0 to 255 and values outside are clamped, so 31 gives 0 and 224
    // gives 255. For 128 the sum is (128 - 32) x 255 / 191 = 128.2, which rounds to 128.
    const auto c32 = stretch_fixed_levels(p, 32, 223).pixels;
    EXPECT_EQ(c32[32], 0);
    EXPECT_EQ(c32[31], 0);
    EXPECT_EQ(c32[128], 128);
    EXPECT_EQ(c32[223], 255);
    EXPECT_EQ(c32[224], 255);
    const auto c120 = stretch_fixed_levels(p, 120, 135).pixels;
    EXPECT_EQ(c120[120], 0);
    EXPECT_EQ(c120[135], 255);
    // Equal levels leave no range to divide by, so the plane comes back unchanged. The percentile
    // version on the next line keeps the same rule.
    EXPECT_EQ(stretch_fixed_levels(p, 130, 130).pixels, all);
    EXPECT_EQ(stretch_levels(p, 5.0, 5.0).pixels, all);
}

TEST(Resample, WeightsForTheEdgeSizes) {
    // Shrinking widens the triangle by the scale, 1000 / 640 = 1.5625. Rounded up that is 2 on
    // each side plus the middle one, so 5 taps.
    const auto shrink = triangle_weights(1000, 640);
    EXPECT_EQ(shrink.taps, 5u);
    // Enlarging keeps the triangle at a half-width of 1, which gives 1 + 1 + 1 = 3 taps however
    // large the output is.
    const auto grow = triangle_weights(100, 224);
    EXPECT_EQ(grow.taps, 3u);
    for (const auto& w : {shrink, grow}) {
        for (std::size_t i = 0; i < w.windows.size(); ++i) {
            std::int64_t sum = 0;
            // Windows are stored with a fixed stride of taps, not packed by their count. The sum
            // runs over the whole stride, so slots past the count must add nothing.
            for (std::size_t j = 0; j < w.taps; ++j) sum += w.coefficients[i * w.taps + j];
            // Coefficients are fixed-point with 1 << 22 standing for one. Each is rounded by
            // itself, so a window may miss the exact sum by a few units.
            EXPECT_NEAR(sum, 1 << 22, 4) << i;  // each window sums to one
            EXPECT_GE(w.windows[i].count, 1u);
        }
    }
    // Output 0 of 1000 -> 640: center 0.78125, window 0 .. 2 (end = 2.84 + 0.5 -> 2... 3).
    EXPECT_EQ(shrink.windows[0].first, 0u);
    // The end is exclusive: 0.78125 + 1.5625 + 0.5 = 2.84375 is cut to 2, so the window holds
    // inputs 0 and 1.
    EXPECT_EQ(shrink.windows[0].count, 2u);
}

TEST(Resample, PassOrderAndUniformPlanes) {
    // A 2 x 300 plane shrinks vertically first, a 3 x 300 plane widens first;
    // the two orders give different bytes, so check against each pass order.
    for (std::size_t w : {2u, 3u}) {
        std::vector<std::uint8_t> px(w * 300);
        // Neighbouring bytes jump by 37 modulo 256, so the plane isn't smooth and the rounding
        // between the two passes leaves traces.
        for (std::size_t i = 0; i < px.size(); ++i) px[i] = static_cast<std::uint8_t>((i * 37) % 256);
        const Plane p = plane_of(w, 300, px);
        const Plane vertical_first = resample_horizontal(resample_vertical(p, 224), 224);
        const Plane horizontal_first = resample_vertical(resample_horizontal(p, 224), 224);
        // This guards the test itself: if both orders gave the same bytes, the next check could
        // not tell which one was used.
        ASSERT_NE(vertical_first.pixels, horizontal_first.pixels);
        EXPECT_EQ(resize_plane(p, 224, 224).pixels, w == 2 ? vertical_first.pixels : horizontal_first.pixels) << w;
    }
    // The cases stretch a single pixel, shrink one side while the other grows, and do the reverse
    // on a tall narrow plane.
    for (auto [w, h, ow, oh] : std::vector<std::array<std::size_t, 4>>{{1, 1, 640, 640}, {1654, 3, 640, 7}, {5, 999, 224, 224}}) {
        const Plane out = resize_plane(uniform(w, h, 200), ow, oh);
        EXPECT_EQ(out.width, ow);
        EXPECT_EQ(out.height, oh);
        // A window's sum may be off by about 4 units in 1 << 22, which moves a value of 200 by
        // only 0.0002. A flat plane must therefore stay flat to the byte, also at its edges.
        EXPECT_EQ(out.pixels, std::vector<std::uint8_t>(ow * oh, 200)) << w << "x" << h;
    }
    const Plane same = plane_of(2, 1, {3, 4});
    // When the size already fits, the bytes must come back as they were.
    EXPECT_EQ(resize_plane(same, 2, 1).pixels, same.pixels);
}

TEST(ModelInputs, DetectorTensorOfAGrayPage) {
    PageImage page;
    Plane p = uniform(640, 640, 0);
    // The pattern repeats every 251 pixels, which doesn't divide the row length of 640. Rows
    // therefore differ from one another, and a shifted or transposed read would show.
    for (std::size_t i = 0; i < p.pixels.size(); ++i) p.pixels[i] = static_cast<std::uint8_t>(i % 251);
    page.pixels = p;
    page.width = page.height = 640;
    const auto input = detector_tensor(page, 0.0);
    ASSERT_EQ(input.values.size(), 3u * 640 * 640);
    for (std::size_t c = 0; c < 3; ++c) {
        // The indexes are the first pixel, one holding the pattern's highest value 250, and the
        // last of the 409600 pixels in a channel.
        for (std::size_t i : {0u, 250u, 409599u}) {
            // Channels lie one after the other, 640 x 640 = 409600 values each, and a gray page
            // fills all three alike. The comparison is exact, so the division must be done in
            // float.
            EXPECT_EQ(input.values[c * 409600 + i], static_cast<float>(p.pixels[i]) / 255.0f);
        }
    }
    EXPECT_EQ(input.width, 640u);
    EXPECT_EQ(input.padded_height, 640u);
    // Padding rows: round(0.1 * 640) = 64 white rows below.
    EXPECT_EQ(detector_planes(page, 0.1).padded_height, 704u);
}

TEST(ModelInputs, CropsClampAndNormalise) {
    PageImage page;
    Plane p = uniform(100, 100, 0);
    // The value x + y reaches at most 198, so it fits a byte, and moving a crop by one pixel in
    // either direction changes its content.
    for (std::size_t y = 0; y < 100; ++y)
        for (std::size_t x = 0; x < 100; ++x) p.pixels[y * 100 + x] = static_cast<std::uint8_t>(x + y);
    page.pixels = p;
    page.width = page.height = 100;
    // Both results are dereferenced unchecked, so use this only with boxes that do give a crop.
    auto expect_same = [&](std::array<double, 4> a, std::array<double, 4> b) {
        EXPECT_EQ(ocr_crop_plane(page, a)->pixels, ocr_crop_plane(page, b)->pixels);
    };
    // [10.5, 20.5, 30.7, 40.2] crops columns 10..29 and rows 20..39.
    expect_same({10.5, 20.5, 30.7, 40.2}, {10, 20, 30, 40});
    // The helper above compares two results of the same function; this line ties the crop to plain
    // cropping and resizing. Coordinates are cut toward zero, not rounded: 30.7 ends the crop at
    // 30.
    EXPECT_EQ(ocr_crop_plane(page, {10.5, 20.5, 30.7, 40.2})->pixels,
              resize_plane(crop_plane(p, 10, 20, 30, 40), 224, 224).pixels);
    // Two pixels a side is the smallest crop tried here that is accepted: 0.5 is cut to 0 and 2.6
    // to 2.
    EXPECT_EQ(ocr_crop_plane(page, {0.5, 0.5, 2.6, 2.6})->pixels, resize_plane(crop_plane(p, 0, 0, 2, 2), 224, 224).pixels);
    // Corners given in reverse are put in order, so x from 30 to 10 means 10 to 30.
    expect_same({30, 40, 10, 20}, {10, 20, 30, 40});
    // Negative coordinates are clamped to the page edge, which shortens the crop instead of
    // failing it.
    expect_same({-20, -5, 50, 60}, {0, 0, 50, 60});
    // The limit applies after cutting to whole pixels: 5 to 6.9 becomes 5 to 6, one pixel wide,
    // and yields no crop. The next line does the same for the height.
    EXPECT_FALSE(ocr_crop_plane(page, {5, 5, 6.9, 50}));
    EXPECT_FALSE(ocr_crop_plane(page, {5, 5, 50, 6.99}));
    EXPECT_FALSE(ocr_crop_plane(page, {99, 5, 150, 50}));  // one pixel left inside
    // NaN has no pixel to convert to, so the box is refused.
    EXPECT_FALSE(ocr_crop_plane(page, {std::nan(""), 5, 50, 50}));

    PageImage values;
    values.pixels = plane_of(2, 2, {0, 255, 128, 128});
    values.width = values.height = 2;
    PageImage zero;
    zero.pixels = uniform(2, 2, 0);
    zero.width = zero.height = 2;
    // Pixels are normalised as (v / 255 - 0.5) / 0.5, so black becomes -1 and white becomes 1.
    EXPECT_EQ((*ocr_crop_tensor(zero, {0, 0, 2, 2}))[0], -1.0f);
    PageImage full = zero;
    full.pixels = uniform(2, 2, 255);
    // Index 150527 is the last value of the tensor: 3 x 224 x 224 = 150528.
    EXPECT_EQ((*ocr_crop_tensor(full, {0, 0, 2, 2}))[150527], 1.0f);
    PageImage mid = zero;
    mid.pixels = uniform(2, 2, 128);
    // 128 / 255 = 0.50196, and twice that minus one is 0.00392. The plane is uniform, so the index
    // checked makes no difference.
    EXPECT_NEAR((*ocr_crop_tensor(mid, {0, 0, 2, 2}))[77], 0.0039216, 5e-8);

    // A colour page is read gray for OCR.
    PageImage colour;
    colour.pixels = rgb_image(2, 2, std::vector<std::uint8_t>(12, 0));
    // Only the red byte of the top-left pixel is set. If the channels were passed through as
    // colour, the first would differ from the other two at that corner.
    std::get<RgbImage>(colour.pixels).pixels[0] = 255;
    colour.width = colour.height = 2;
    const auto t = *ocr_crop_tensor(colour, {0, 0, 2, 2});
    // One channel holds 224 x 224 = 50176 values, so these are the same pixel in the first and
    // second channel, and the next line compares the third.
    EXPECT_EQ(t[0], t[50176]);
    EXPECT_EQ(t[0], t[100352]);
}

TEST(Postprocess, DecodingThresholdAndClamping) {
    // The arrays hold 300 queries, with two logits and four box values each. A logit of -20 scores
    // about 2e-9, so queries left alone can't pass the threshold.
    std::vector<float> logits(600, -20.0f), boxes(1200, 0.0f);
    // Box values are centre x, centre y, width and height as fractions of the page. The larger
    // logit picks the class, the first for a panel and the second for text.
    auto set = [&](std::size_t q, float l0, float l1, std::array<float, 4> b) {
        logits[2 * q] = l0;
        logits[2 * q + 1] = l1;
        std::copy(b.begin(), b.end(), boxes.begin() + 4 * q);
    };
    set(0, 3.0f, 3.0f, {0.5f, 0.5f, 0.2f, 0.2f});    // equal: a panel
    set(1, 0.0f, 4.0f, {0.95f, 0.5f, 0.2f, 0.2f});   // text, cut at the right edge
    set(2, 0.0f, 4.0f, {2.0f, 2.0f, 0.1f, 0.1f});    // wholly outside: dropped
    set(3, 0.0f, 4.0f, {0.5f, 0.5f, 0.0001f, 0.5f}); // under one pixel wide
    const auto d = decode_detections(logits, boxes, 0.6, 100, 200, 100, 200);
    ASSERT_EQ(d.panels.size(), 1u);
    // The sigmoid is computed in float and only then widened. Computing it in double here would
    // give other last digits.
    EXPECT_DOUBLE_EQ(d.panels[0].score, static_cast<double>(1.0f / (1.0f + std::exp(-3.0f))));
    // Three text queries passed the threshold, but one lies outside the page and one is 0.0001 x
    // 100 = 0.01 pixels wide, so a single box remains.
    ASSERT_EQ(d.texts.size(), 1u);
    EXPECT_DOUBLE_EQ(d.texts[0].x1, 100.0);
    // The centre 95 with width 20 spans 85 to 105, and the right side is clamped to 100. The
    // tolerance covers 0.95 and 0.2 being inexact in float.
    EXPECT_NEAR(d.texts[0].x0, 85.0, 1e-4);
    // The threshold is inclusive and compared with the widened float score.
    const double exact = static_cast<double>(1.0f / (1.0f + std::exp(-4.0f)));
    EXPECT_EQ(decode_detections(logits, boxes, exact, 100, 200, 100, 200).texts.size(), 1u);
    // This threshold is the next double above the score. Narrowed to float it would round back to
    // the score and the box would pass, so the comparison must happen in double.
    EXPECT_EQ(decode_detections(logits, boxes, std::nextafter(exact, 2.0), 100, 200, 100, 200).texts.size(), 0u);
}

TEST(Postprocess, SuppressionAndContainment) {
    auto b = [](double x0, double y0, double x1, double y1, double s) { return ScoredBox{x0, y0, x1, y1, s}; };
    // IoU exactly 0.6 keeps both: [0,10]x[0,10] and [0,10]x[0,6] => 60/100.
    EXPECT_EQ(suppress_overlaps({b(0, 0, 10, 10, 0.9), b(0, 0, 10, 6, 0.8)}, 0.6, false).size(), 2u);
    // 60.1 / 100 = 0.601 is just over the limit, so the box with the lower score goes.
    EXPECT_EQ(suppress_overlaps({b(0, 0, 10, 10, 0.9), b(0, 0, 10, 6.01, 0.8)}, 0.6, false).size(), 1u);
    // A small box inside a big one: kept as a panel, dropped as a text region.
    const std::vector<ScoredBox> nested = {b(0, 0, 100, 100, 0.7), b(10, 10, 20, 20, 0.9)};
    // The overlap is 100 / 10000 = 0.01, far below the threshold, so plain IoU doesn't notice that
    // one box lies inside the other.
    EXPECT_EQ(suppress_overlaps(nested, 0.6, false).size(), 2u);
    // The last argument turns on the containment rule. The score decides which box survives, so
    // here the small one at 0.9 stays and the big one around it goes.
    const auto text = suppress_overlaps(nested, 0.55, true);
    ASSERT_EQ(text.size(), 1u);
    EXPECT_EQ(text[0].score, 0.9);
    // Touching edges never overlap; equal scores keep their order, the first wins.
    EXPECT_EQ(suppress_overlaps({b(0, 0, 10, 10, 0.5), b(10, 0, 20, 10, 0.5)}, 0.0, true).size(), 2u);
    // The first two boxes overlap by 90 / 110 = 0.82 and have equal scores, so only input order
    // can decide between them. The far box has the highest score and comes out first.
    const auto tie = suppress_overlaps({b(0, 0, 10, 10, 0.5), b(1, 0, 11, 10, 0.5), b(50, 50, 60, 60, 0.7)}, 0.6, false);
    ASSERT_EQ(tie.size(), 2u);
    EXPECT_EQ(tie[0].x0, 50);
    EXPECT_EQ(tie[1].x0, 0);
    // NaN scores are kept, after every number.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // NaN fits no ordering, so a plain comparison by score would break the sort's requirements.
    // Placing NaN after the numbers keeps the order defined.
    const auto with_nan = suppress_overlaps({b(0, 0, 1, 1, nan), b(5, 5, 6, 6, 0.1), b(9, 9, 10, 10, nan)}, 0.6, false);
    ASSERT_EQ(with_nan.size(), 3u);
    EXPECT_EQ(with_nan[0].score, 0.1);
}

TEST(Postprocess, Rounding) {
    // Rounding works on the exact stored value, with true ties going to the even digit. 12.25 is
    // stored exactly and gives 12.2; 0.45 is stored slightly above its decimal and gives 0.5; 0.15
    // is stored slightly below and gives 0.1.
    const std::vector<std::tuple<double, unsigned, double>> cases = {
        {12.25, 1, 12.2}, {12.75, 1, 12.8}, {0.45, 1, 0.5}, {0.15, 1, 0.1}, {100.25, 1, 100.2},
        {100.75, 1, 100.8}, {0.65625, 4, 0.6562}, {0.99996, 4, 1.0}, {-0.04, 1, -0.0}, {3.0, 4, 3.0},
    };
    // The comparison treats -0.0 and 0.0 as equal, so the sign of a zero result isn't checked.
    for (auto [x, n, want] : cases) EXPECT_EQ(round_to_decimals(x, n), want) << x;
    EXPECT_TRUE(std::isnan(round_to_decimals(std::nan(""), 1)));
    // At this size a double has no decimal places left, so rounding must return it untouched.
    EXPECT_EQ(round_to_decimals(1e300, 4), 1e300);
}

// A scripted step function: rows[prefix's last token] gives the scores.
StepFunction scripted(std::map<std::int64_t, std::vector<float>> table, std::size_t v, int* calls = nullptr) {
    // The table is moved into the function, but the counter is only pointed to and must outlive
    // it. The search carries the prefixes itself, so the function needs no memory of earlier
    // steps.
    return [table = std::move(table), v, calls](const std::vector<TokenIds>& prefixes) -> StepResult {
        // One call covers all prefixes of a step, so this counts steps and not beams.
        if (calls) ++*calls;
        StepRows rows;
        for (const auto& p : prefixes) {
            auto it = table.find(p.back());
            // A token without a row gets all zeros, which makes every next token equally likely.
            rows.rows.push_back(it != table.end() ? it->second : std::vector<float>(v, 0.0f));
        }
        return rows;
    };
}

TEST(BeamSearch, PairwiseSumShapes) {
    std::vector<double> v(200);
    // Values such as 1/3 and 1/7 are inexact, so adding them in another order changes the last
    // bits. The exact comparisons below depend on that.
    for (std::size_t i = 0; i < v.size(); ++i) v[i] = 1.0 / static_cast<double>(i + 3);
    auto left = [](std::span<const double> s) { double t = 0.0; for (double x : s) t += x; return t; };
    // Eight running sums are joined as a tree, and what doesn't fill a group of eight is added at
    // the end. The bracketing is part of the expected result, so don't simplify it.
    auto lanes = [](std::span<const double> s) {
        double a[8];
        for (int j = 0; j < 8; ++j) a[j] = s[j];
        std::size_t b = 8;
        for (; b + 8 <= s.size(); b += 8) for (int j = 0; j < 8; ++j) a[j] += s[b + j];
        double t = ((a[0] + a[1]) + (a[2] + a[3])) + ((a[4] + a[5]) + (a[6] + a[7]));
        for (; b < s.size(); ++b) t += s[b];
        return t;
    };
    const std::span<const double> s(v);
    EXPECT_EQ(pairwise_sum(s.first(7)), left(s.first(7)));
    // Up to 128 values are summed as one block: 100 is twelve groups of eight and four left over.
    EXPECT_EQ(pairwise_sum(s.first(100)), lanes(s.first(100)));
    // One value more splits the input at half its length, 129 / 2 = 64, and the two parts are
    // summed separately.
    EXPECT_EQ(pairwise_sum(s.first(129)), lanes(s.first(64)) + lanes(s.subspan(64, 65)));
    // The split point is rounded down to a multiple of eight: half of 200 is 100, which becomes 96
    // and leaves 104 for the other part.
    EXPECT_EQ(pairwise_sum(s), lanes(s.first(96)) + lanes(s.subspan(96)));
    EXPECT_EQ(pairwise_sum({}), 0.0);
}

TEST(BeamSearch, BannedNgrams) {
    const TokenIds p = {2, 5, 6, 5};
    EXPECT_TRUE(banned_ngram_tokens(p, 0).empty());
    // At size 1 each token of the prefix is banned, and a repeated one is listed again, so users
    // of the list must accept duplicates.
    EXPECT_EQ(banned_ngram_tokens(p, 1), (TokenIds{2, 5, 6, 5}));
    // The prefix ends in 5, and the earlier 5 was followed by 6, so another 6 would repeat the
    // pair.
    EXPECT_EQ(banned_ngram_tokens(p, 2), (TokenIds{6}));
    // A prefix shorter than the n-gram can't contain one to repeat.
    EXPECT_TRUE(banned_ngram_tokens(TokenIds{2, 5}, 3).empty());
    // The last two tokens 2, 5 also open the prefix, where 6 followed them.
    EXPECT_EQ(banned_ngram_tokens(TokenIds{2, 5, 6, 2, 5}, 3), (TokenIds{6}));
}

TEST(BeamSearch, FinishedListAndLengthPenalty) {
    FinishedHypotheses list;
    list.num_beams = 2;
    list.length_penalty = 1.0;
    add_hypothesis(list, {1}, -6.0, 3);  // -2
    add_hypothesis(list, {2}, -2.0, 2);  // -1
    // The worst score belongs to the list as a whole and is the bar a newcomer must beat once the
    // list is full.
    EXPECT_EQ(list.worst_score, -2.0);
    add_hypothesis(list, {3}, -4.0, 2);  // -2: equal to the worst, not taken
    ASSERT_EQ(list.entries.size(), 2u);
    // On an equal score the earlier entry keeps its place.
    EXPECT_EQ(list.entries[0].tokens, TokenIds{1});
    add_hypothesis(list, {4}, -1.5, 3);  // -0.5 replaces the lowest
    ASSERT_EQ(list.entries.size(), 2u);
    EXPECT_EQ(list.entries[0].tokens, TokenIds{2});
    EXPECT_EQ(list.entries[1].tokens, TokenIds{4});
    // The worst score must be worked out again after a replacement: -2 is gone, which leaves -1
    // and -0.5.
    EXPECT_EQ(list.worst_score, -1.0);

    FinishedHypotheses squared;
    squared.num_beams = 1;
    squared.length_penalty = 2.0;
    add_hypothesis(squared, {1}, -8.0, 2);  // -8 / 2^2
    // The summed score is divided by the length raised to the penalty. Scores are negative, so a
    // larger penalty favours longer texts.
    EXPECT_EQ(squared.entries[0].score, -2.0);
}

TEST(BeamSearch, ScriptedSearches) {
    const float hi = 10.0f;
    // V = 4: 0 start, 1 eos, 2 a, 3 b. start -> a -> b -> eos.
    auto chain = scripted({{0, {0, 0, hi, 0}}, {2, {0, 0, 0, hi}}, {3, {0, hi, 0, 0}}}, 4);
    // The values are, in order: beams, banned n-gram size, length penalty, longest length, start
    // token, end token and early stopping.
    BeamConfig config{2, 0, 1.0, 10, 0, 1, true};
    // The result keeps the start token but not the end token.
    EXPECT_EQ(beam_search(chain, config).value(), (TokenIds{0, 2, 3}));

    // max_length 2: one step, unfinished beams join the list.
    int calls = 0;
    config.max_length = 2;
    auto one = beam_search(scripted({{0, {0, 0, hi, 0}}}, 4, &calls), config);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(one.value(), (TokenIds{0, 2}));

    // Ties go to the lower token id.
    config = {1, 0, 1.0, 3, 0, 1, false};
    // Tokens 2 and 3 tie at 5, while the end token is pushed down so that it can't end the search
    // first.
    EXPECT_EQ(beam_search(scripted({{0, {0, -hi, 5, 5}}}, 4), config).value().at(1), 2);

    // One beam, early stopping: eos at rank 0 ends the search at once.
    calls = 0;
    config = {1, 0, 1.0, 10, 0, 1, true};
    // The hypothesis is the prefix before the end token, here the start token alone.
    EXPECT_EQ(beam_search(scripted({{0, {0, hi, 0, 0}}}, 4, &calls), config).value(), TokenIds{0});
    EXPECT_EQ(calls, 1);

    // no_repeat_ngram_size 1 bans every token already in the prefix: a -> a is
    // forbidden, so the search takes b.
    config = {1, 1, 1.0, 3, 0, 1, false};
    // After a, the allowed tokens are eos at 0 and b at 1, so b wins. Length 3 then stops the
    // search.
    EXPECT_EQ(beam_search(scripted({{0, {0, 0, hi, 0}}, {2, {0, 0, hi, 1}}}, 4), config).value(),
              (TokenIds{0, 2, 3}));

    // Early stopping: once num_beams hypotheses are finished the search ends,
    // and the beam still running (start, a, b, sure to end) is not added.
    // Step 1 finishes [start] (eos at rank 0); step 2 finishes [start, start]
    // (eos after the second-best beam), which the length penalty 4 lifts to
    // (-3.64) / 2^4 above [start]'s -0.57 / 1^4.
    auto fork = scripted({{0, {0, 2.5f, 2.0f, 0}}, {2, {0, 0, 0, hi}}, {3, {0, hi, 0, 0}}}, 4);
    // A length penalty of 0 divides by 1, so the raw sums are compared and -0.57 beats -3.64.
    config = {2, 0, 0.0, 10, 0, 1, true};
    EXPECT_EQ(beam_search(fork, config).value(), TokenIds{0});
    // Now the longer one scores -3.64 / 16 = -0.23 against -0.57. Only the choice at the end
    // changes; both runs finish the same two hypotheses.
    config.length_penalty = 4.0;
    EXPECT_EQ(beam_search(fork, config).value(), (TokenIds{0, 0}));
}

TEST(BeamSearch, Failures) {
    BeamConfig config{2, 0, 1.0, 5, 0, 1, true};
    // One row for two beams: the count has to be checked before rows are matched to prefixes.
    StepFunction wrong_rows = [](const std::vector<TokenIds>&) -> StepResult { return StepRows{{{0.0f, 1.0f}}}; };
    EXPECT_EQ(beam_search(wrong_rows, config).error(), "decoder returned 1 rows for 2 prefixes");
    StepFunction failing = [](const std::vector<TokenIds>&) -> StepResult { return Error{"decoder run: boom"}; };
    // An error from the step function ends the search and reaches the caller with its text
    // unchanged.
    EXPECT_EQ(beam_search(failing, config).error(), "decoder run: boom");
    const float nan = std::numeric_limits<float>::quiet_NaN();
    StepFunction nan_rows = [&](const std::vector<TokenIds>& p) -> StepResult {
        return StepRows{std::vector<std::vector<float>>(p.size(), {0.0f, nan, 1.0f})};
    };
    EXPECT_FALSE(beam_search(nan_rows, config).ok());
    config.num_beams = 0;
    // Without beams there is nothing to extend, so the configuration itself is refused.
    EXPECT_FALSE(beam_search(wrong_rows, config).ok());
}

// The step's candidates as the search defines them, the plain way: every
// row scored in order on this thread, all n x V candidates stably sorted.
// Empty when a score is NaN.
std::vector<RankedCandidate> ranked_plainly(const std::vector<std::vector<float>>& rows,
                                            const std::vector<float>& beam_scores,
                                            const std::vector<TokenIds>& banned, std::size_t count) {
    const double inf = std::numeric_limits<double>::infinity();
    std::vector<double> scores;
    for (std::size_t b = 0; b < rows.size(); ++b) {
        double m = -inf;
        // The comparison is false for a NaN, so the maximum skips it. The NaN still reaches the
        // sum through the exponential and is caught further down.
        for (float x : rows[b]) m = static_cast<double>(x) > m ? static_cast<double>(x) : m;
        std::vector<double> e;
        // Subtracting the maximum keeps each exponential at 1 or below, so large logits can't
        // overflow. A row of minus infinity only gives inf - inf, which is NaN.
        for (float x : rows[b]) e.push_back(std::exp(static_cast<double>(x) - m));
        // The sum must use the same pairwise order as the ranking under test, or the scores would
        // differ in their last bits.
        const double l = std::log(pairwise_sum(e));
        for (std::size_t t = 0; t < rows[b].size(); ++t) {
            const bool is_banned =
                std::find(banned[b].begin(), banned[b].end(), static_cast<std::int64_t>(t)) != banned[b].end();
            // Banned tokens get minus infinity but keep their slot, so index / V stays the row and
            // index % V the token. The order of the two subtractions affects the last bit, so keep
            // it.
            const double c = is_banned ? -inf : (static_cast<double>(rows[b][t]) - l) - m;
            scores.push_back(c + static_cast<double>(beam_scores[b]));
        }
    }
    // This has to come before the sort, because a comparison involving NaN is not a valid
    // ordering.
    if (std::any_of(scores.begin(), scores.end(), [](double c) { return std::isnan(c); })) return {};
    std::vector<std::size_t> order(scores.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    // The stable sort keeps equal scores in index order, so ties go to the lower row and then to
    // the lower token.
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return scores[a] > scores[b]; });
    std::vector<RankedCandidate> best;
    // The count must not exceed the number of candidates, since the order is read without a check.
    for (std::size_t r = 0; r < count; ++r) best.push_back({scores[order[r]], order[r]});
    return best;
}

// The whole search the plain way: every step's candidates all stably
// sorted, then the walk, the new beams and the choice of the result.
TokenIds searched_plainly(const StepFunction& step, const BeamConfig& config) {
    const std::size_t k = config.num_beams;
    std::vector<TokenIds> prefixes(k, TokenIds{config.start});
    // All beams start as the same prefix. The very low score on the others keeps the first step
    // from filling the beams with copies of one continuation.
    std::vector<float> scores(k, -1e9f);
    scores[0] = 0.0f;
    // The last value is the starting worst score. It is replaced once entries are added.
    FinishedHypotheses finished{{}, config.num_beams, config.length_penalty, 1e9};
    bool done = false;
    for (;;) {
        const auto rows = step(prefixes).value().rows;
        const std::size_t V = rows[0].size(), L = prefixes[0].size();
        std::vector<TokenIds> banned;
        for (const TokenIds& p : prefixes) banned.push_back(banned_ngram_tokens(p, config.no_repeat_ngram_size));
        const auto order = ranked_plainly(rows, scores, banned, rows.size() * V);
        std::vector<TokenIds> next;
        std::vector<float> next_scores;
        // Each beam has one end-token candidate, so at most k of the first 2k candidates are ends
        // and the rest are enough to refill k beams.
        for (std::size_t r = 0; r < order.size() && r < 2 * k && next.size() < k; ++r) {
            const auto token = static_cast<std::int64_t>(order[r].index % V);
            const std::size_t parent = order[r].index / V;
            if (token == config.eos) {
                // An end token finishes a hypothesis only within the first k ranks; further down
                // it is passed over and its slot goes to the next candidate. The length excludes
                // the end token.
                if (r < k) add_hypothesis(finished, prefixes[parent], order[r].score, L);
                continue;
            }
            next.push_back(prefixes[parent]);
            next.back().push_back(token);
            next_scores.push_back(static_cast<float>(order[r].score));
        }
        // This is read after the walk, so hypotheses finished in this very step count.
        done = config.early_stopping && finished.entries.size() >= k;
        // With no new beams the old prefixes stay in place for the final collection below.
        if (next.empty()) break;
        prefixes = next;
        scores = next_scores;
        if (done || L + 1 >= config.max_length) break;
    }
    // Beams still running join the list unless early stopping ended the search. Size minus one
    // equals the L of the step that made them, so they are scaled like hypotheses finished in that
    // step.
    for (std::size_t b = 0; !done && b < prefixes.size(); ++b) {
        add_hypothesis(finished, prefixes[b], static_cast<double>(scores[b]), prefixes[b].size() - 1);
    }
    const Hypothesis* best = &finished.entries.at(0);
    // The strict comparison keeps the earliest entry among equal scores.
    for (const Hypothesis& h : finished.entries) best = h.score > best->score ? &h : best;
    return best->tokens;
}

// The one-pass ranking gives the very candidates and score bits of the plain
// scoring, one working space serving steps of every size; whole searches
// choose the tokens of the plain search.
TEST(BeamSearch, RankingMatchesPlainScoring) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    struct Case {
        const char* why;
        unsigned seed;
        std::size_t rows, width;
        float step;  // logits rounded to multiples of it (0: not rounded), for ties
        bool copies;  // rows 1 and 3 copy row 0, beam scores as at the first step
        bool holes;   // some -inf logits, and -0.0 and 0.0 as the highest
        bool sharp;   // one logit 0.0, the rest far below, beam scores 0: the top
                      // score is minus the log of the row's sum, to its last bit
        float poison;  // put into row 1 (0: nothing)
        // Whether the ranking is expected to report failure instead of candidates.
        bool fails;
    };
    const std::vector<Case> cases = {
        {"random logits at a real vocabulary", 1, 5, 6144, 0.0f, false, false, false, 0.0f, false},
        {"coarse logits: equal scores within and across rows", 2, 5, 6144, 0.5f, false, false, false, 0.0f, false},
        {"copied rows with equal beam scores: ties go to the lower row", 3, 5, 6144, 0.25f, true, false, false, 0.0f,
         false},
        {"minus infinity logits and a signed zero maximum", 4, 4, 5001, 0.0f, false, true, false, 0.0f, false},
        {"one long row of odd length", 5, 1, 20011, 0.125f, false, true, false, 0.0f, false},
        {"rows whose sums decide the top scores, odd lengths", 8, 3, 5001, 0.0f, false, false, true, 0.0f, false},
        {"a long row whose sum decides the top scores", 9, 1, 40961, 0.0f, false, false, true, 0.0f, false},
        {"a NaN logit fails the step", 6, 5, 6144, 0.0f, false, false, false, nan, true},
        {"a row of minus infinity only fails the step", 7, 3, 4099, 0.0f, false, false, false, -inf, true},
    };
    // One working space serves all cases on purpose: row counts and widths go up and down, so
    // leftovers from a larger step would spoil a smaller one.
    RankingSpace space;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        std::mt19937 random(c.seed);
        std::normal_distribution<float> logit(0.0f, 3.0f);
        std::vector<std::vector<float>> rows(c.rows, std::vector<float>(c.width));
        for (auto& row : rows) {
            for (float& x : row) x = c.step > 0 ? std::round(logit(random) / c.step) * c.step : logit(random);
            if (c.holes) {
                // Every seventh logit is minus infinity, which adds nothing to the row's sum but
                // still takes up a candidate index.
                for (std::size_t t = 0; t < row.size(); t += 7) row[t] = -inf;
                // Making the positive values negative leaves the two zeros set below as the row's
                // maximum. They compare equal but differ in their sign bit.
                for (float& x : row) x = x > 0 ? -x : x;
                row[3] = -0.0f;
                row[100] = 0.0f;
            }
            if (c.sharp) {
                // With one logit at 0 and the rest around -20, the sum is 1 plus tiny parts, and
                // those parts alone make up the top score.
                for (float& x : row) x -= 20.0f;
                row[17] = 0.0f;
            }
        }
        std::vector<float> beam_scores(c.rows);
        for (float& s : beam_scores) s = -std::abs(logit(random));
        if (c.sharp) beam_scores.assign(c.rows, 0.0f);
        if (c.copies) {
            rows[1] = rows[3] = rows[0];
            beam_scores.assign(c.rows, -1e9f);
            beam_scores[0] = 0.0f;
        }
        // Minus infinity fills the whole row, since a single one is harmless. A NaN fails this
        // test, differs from 0 and so is put into one logit only.
        if (c.poison == -inf) std::fill(rows[1].begin(), rows[1].end(), -inf);
        else if (c.poison != 0.0f) rows[1][77] = c.poison;
        std::vector<TokenIds> banned(c.rows);
        for (std::size_t b = 0; b < c.rows; ++b) {
            // The list holds a duplicate, the last valid token and two ids outside the row. Those
            // two must be ignored, not used as an index.
            banned[b] = {static_cast<std::int64_t>(b), 5, 5, static_cast<std::int64_t>(c.width - 1),
                         static_cast<std::int64_t>(c.width + 3), -2};
        }
        const std::size_t count = 10;
        const auto plain = ranked_plainly(rows, beam_scores, banned, count);
        std::vector<RankedCandidate> best;
        const bool ok = rank_candidates(rows, beam_scores, banned, count, best, space);
        ASSERT_EQ(ok, !c.fails);
        if (!ok) continue;
        ASSERT_EQ(best.size(), plain.size());
        for (std::size_t r = 0; r < plain.size(); ++r) {
            EXPECT_EQ(best[r].index, plain[r].index) << "rank " << r;
            // Comparing the bits also catches a difference in the sign of zero, which an ordinary
            // comparison would accept.
            EXPECT_EQ(std::bit_cast<std::uint64_t>(best[r].score), std::bit_cast<std::uint64_t>(plain[r].score))
                << "rank " << r;
        }
    }

    // Whole searches over random steps of 6,144 tokens, with repeats banned
    // and the end token lifted every third step, so that hypotheses finish
    // along the way.
    for (unsigned seed : {11u, 12u, 13u}) {
        auto steps = [seed](const std::vector<TokenIds>& prefixes) -> StepResult {
            // The generator is seeded afresh from the prefix length on each call. Equal prefixes
            // therefore give equal rows, and both searches can run the same steps independently.
            std::mt19937 random(seed + static_cast<unsigned>(prefixes[0].size()));
            std::normal_distribution<float> logit(0.0f, 2.0f);
            StepRows rows;
            for (std::size_t b = 0; b < prefixes.size(); ++b) {
                std::vector<float> row(6144);
                // Rounding to quarters makes equal scores common, so the tie rules are exercised
                // in whole searches too.
                for (float& x : row) x = std::round(logit(random) * 4.0f) / 4.0f;
                // Raising the last token invites repeats, which gives the ban on repeated pairs
                // something to prevent.
                row[static_cast<std::size_t>(prefixes[b].back()) % 6144] += 4.0f;
                // Token 3 is the end token here. Its lift goes through 0, 2.5, 5 and 7.5 as prefix
                // length plus beam number runs modulo 4, so the beams favour ending at different
                // steps.
                row[3] += 2.5f * static_cast<float>((prefixes[b].size() + b) % 4);
                rows.rows.push_back(std::move(row));
            }
            return rows;
        };
        // Only seed 13 stops early; the other two also cover adding the unfinished beams at the
        // end.
        const BeamConfig config{5, 2, 1.0, 24, 2, 3, seed == 13u};
        const auto found = beam_search(steps, config);
        ASSERT_TRUE(found.ok());
        EXPECT_EQ(found.value(), searched_plainly(steps, config)) << "seed " << seed;
    }
}

TEST(TextCleanup, Detokenize) {
    Vocab v;
    v.tokens = {"[PAD]", "[UNK]", "[CLS]", "[SEP]", "[MASK]", "ab", "##cd", "x", "", "##e"};
    v.pad_id = 0; v.unk_id = 1; v.cls_id = 2; v.sep_id = 3; v.mask_id = 4;
    // The special tokens are left out, and "##" marks a piece that is joined to the text before it
    // without its marks.
    EXPECT_EQ(detokenize(v, std::vector<std::int64_t>{2, 5, 6, 3}), "abcd");
    // A leading piece has nothing to join, so its "##" stays. The ids -1 and 10 lie outside the
    // ten tokens and are skipped, as is the padding token 0.
    EXPECT_EQ(detokenize(v, std::vector<std::int64_t>{6, 7, -1, 10, 0}), "##cdx");
    EXPECT_EQ(detokenize(v, std::vector<std::int64_t>{8, 9}), "e");  // an empty token counts as appended
    EXPECT_EQ(clean_ocr_text(detokenize(v, std::vector<std::int64_t>{6})), "＃＃ｃｄ");
}

TEST(TextCleanup, EveryRule) {
    // Several cases fix the order of steps. A pair of full-width middle dots becomes full stops,
    // but a half-width pair only becomes full-width dots, so runs are replaced before kana are
    // widened. A voicing mark without a combined form stays half-width.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"ｶﾞﾝﾊﾞﾚ", "ガンバレ"},
        {"ﾊﾟﾝ", "パン"},
        {"ﾃﾞｰﾀ", "データ"},
        {"ｶ", "カ"},
        {"ｳﾞ", "ヴ"},
        {"ﾜﾞ", "ワﾞ"},
        {"ｶﾟ", "カﾟ"},
        {"ｦ｡｢｣､･ｧｯｰﾝ", "ヲ。「」、・ァッーン"},
        {"…", "．．．"},
        {"・・", "．．"},
        {"・", "・"},
        {"。・.・", "。．．．"},
        {".", "．"},
        {"A B", "ＡＢ"},
        {"\t\u3000\u00a0 \u2028x\u001c", "ｘ"},
        {" \n ", ""},
        {"･･", "・・"},
        {"カタカナ！", "カタカナ！"},
        {"#~!", "＃～！"},
        {"\x7f", "\x7f"},
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(clean_ocr_text(in), want) << in;
    // A space does have a full-width form, yet the cleaned text has none, because whitespace is
    // stripped before widening.
    EXPECT_EQ(to_fullwidth(" "), "\u3000");
    // Whitespace inside the text is removed as well, including the less common Unicode spaces.
    EXPECT_EQ(strip_whitespace("a\u205fb\u1680c"), "abc");
}

TEST(OcrModel, VocabLinesAndDecoderEntryChecks) {
    // Lines are taken exactly as they are. A carriage return or a leading space becomes part of
    // the token, so the special token isn't found.
    const std::vector<std::pair<std::string, std::string>> failures = {
        {"", "vocab has no [PAD] token"},
        {"[PAD]\r\n[UNK]\r\n[CLS]\r\n[SEP]\r\n[MASK]\r\n", "vocab has no [PAD] token"},
        {"[PAD]\n[UNK]\n[SEP]\n[MASK]\n", "vocab has no [CLS] token"},
        {"[PAD]\n[UNK]\n[CLS]\n[SEP]\n [MASK]\n", "vocab has no [MASK] token"},
    };
    for (const auto& [text, want] : failures) EXPECT_EQ(parse_vocab(text).error(), want) << text;
    const Vocab v = parse_vocab("x\n[MASK]\n[SEP]\n[CLS]\n[UNK]\n[PAD]\n[CLS]\n\nlast").value();
    EXPECT_EQ(v.tokens.size(), 9u);
    EXPECT_EQ(v.tokens[7], "");
    EXPECT_EQ(v.tokens[8], "last");
    EXPECT_EQ((std::array{v.pad_id, v.unk_id, v.cls_id, v.sep_id, v.mask_id}), (std::array<std::uint64_t, 5>{5, 4, 3, 2, 1}));
    // One newline ends the [MASK] line; the second one adds an empty token, which takes an id of
    // its own.
    EXPECT_EQ(parse_vocab("[PAD]\n[UNK]\n[CLS]\n[SEP]\n[MASK]\n\n").value().tokens.back(), "");

    // The test vocabulary has [CLS] at 2 and [SEP] at 3.
    const std::filesystem::path dir = QUIBBET_TEST_MODELS;
    const ModelManifest manifest = read_manifest(dir).value();
    // Each call changes its own copy of the manifest, so one case can't affect the next.
    auto failure = [&](auto change) {
        ModelManifest m = manifest;
        change(m[decoder_file]);
        auto loaded = load_ocr_model(dir, m);
        return !loaded.ok() ? loaded.error() : "loaded";
    };
    // Both parts are missing here, and the message shows that the generation config is checked
    // first.
    EXPECT_EQ(failure([](ManifestEntry& e) { e.generation.reset(); e.special_tokens.reset(); }),
              "decoder manifest entry has no generation config");
    EXPECT_EQ(failure([](ManifestEntry& e) { e.special_tokens.reset(); }), "decoder manifest entry has no special tokens");
    // The start token has to be [CLS], which is 2, and the end token [SEP], which is 3. Each case
    // moves one of them off its id.
    EXPECT_EQ(failure([](ManifestEntry& e) { e.special_tokens->start = 3; }), "manifest special tokens disagree with the vocab");
    EXPECT_EQ(failure([](ManifestEntry& e) { e.special_tokens->eos = 2; }), "manifest special tokens disagree with the vocab");
    // The padding and unknown ids are not compared with the vocabulary, so wrong values there
    // don't stop the loading.
    EXPECT_EQ(failure([](ManifestEntry& e) { e.special_tokens->pad = 9; e.special_tokens->unk = 9; }), "loaded");
    ModelManifest without = manifest;
    without.erase(decoder_file);
    EXPECT_EQ(load_ocr_model(dir, without).error(), "manga-ocr-decoder-v1.onnx is not in the model manifest");
}

TEST(Manifest, Forms) {
    const std::string sha(64, 'a');
    auto ok = [](std::string_view text) { return parse_manifest(text).value(); };
    auto bad = [](std::string_view text) { return parse_manifest(text).error(); };
    EXPECT_TRUE(ok("{}").empty());
    // An entry may be an object or an array. The array order is sha256, bytes, epoch, special
    // tokens, generation, and unknown object fields are skipped whatever they contain.
    auto m = ok(R"({"a": {"sha256": "x", "bytes": 1, "note": [1, {"z": null}]},
                    "b": ["y", 2],
                    "a": ["z", 3, 9, [0, 1, 2, 3], [4, 3, 1.5, true, 20]]} )");
    ASSERT_EQ(m.size(), 2u);
    EXPECT_EQ(m["a"].sha256, "z");  // the later member replaces the earlier
    EXPECT_EQ(m["a"].epoch, 9u);
    EXPECT_EQ(m["a"].special_tokens->eos, 3);
    EXPECT_EQ(m["a"].generation->length_penalty, 1.5);
    EXPECT_TRUE(m["a"].generation->early_stopping);
    EXPECT_FALSE(m["b"].epoch);
    // An explicit null counts as absent for the optional fields.
    EXPECT_EQ(ok(R"({"c": {"sha256": "x", "bytes": 1, "epoch": null, "generation": null}})")["c"].epoch, std::nullopt);
    // This is the largest 64-bit value. Reading the number through a double would lose its last
    // digits.
    EXPECT_EQ(ok(R"({"c": {"sha256": "x", "bytes": 18446744073709551615}})")["c"].bytes, 18446744073709551615ull);

    const std::vector<std::pair<std::string, std::string>> failures = {
        {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
        {R"({"a": {"sha256": "x", "bytes": 1, "bytes": 2}})", "duplicate field `bytes`"},
        {R"({"a": {"sha256": "x"}})", "missing field `bytes`"},
        {R"({"a": ["x"]})", "invalid length 1, expected struct ManifestEntry with 5 elements"},
        {R"({"a": ["x", 1, 2, 3, 4, 5]})", "invalid length 6, expected struct ManifestEntry with 5 elements"},
        {R"({"a": 5})", "expected struct ManifestEntry"},
        {R"({"a": ["x", 1, null, [1, 2, 3]]})", "expected struct SpecialTokens with 4 elements"},
        {R"({"a": ["x", 1, null, null, {"num_beams": 1}]})", "missing field `no_repeat_ngram_size`"},
        {R"({"a": ["x", -1]})", "invalid value: integer `-1`, expected u64"},
        {R"({"a": ["x", 1.5]})", "invalid type: floating point `1.5`, expected u64"},
        {R"({"a": ["x", 1, 4294967296]})", "expected u32"},
        {R"({} x)", "trailing characters at line 1 column 4"},
        {"{\n  \"a\": [\"x\",\n", "EOF while parsing a value at line 3 column 0"},
        {"[]", "expected a map"},
    };
    for (const auto& [text, part] : failures) {
        const std::string message = bad(text);
        // Only a part of the message has to match, so the rest of its wording is free to change.
        EXPECT_NE(message.find(part), std::string::npos) << text << " -> " << message;
    }
}

}  // namespace
}  // namespace quibbet::inference
