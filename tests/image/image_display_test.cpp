// Reduced, upright copies of page images for the screen.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "image/image.hpp"
#include "support/exif.hpp"
#include "support/fixture_bytes.hpp"
#include "support/png_writer.hpp"

namespace img = quibbet::image;
using quibbet::testing::PngFixture;
using quibbet::testing::write_png;

namespace {

img::RgbImage reduced(const std::vector<std::uint8_t>& file, unsigned reduce) {
    return img::decode_reduced_upright(file, img::sniff_format(file), reduce);
}

// Smooth gradients with hard edges, odd-sized so that blocks at the right
// and bottom edges are partial.
img::RgbImage picture(std::size_t width, std::size_t height) {
    img::RgbImage image{std::vector<std::uint8_t>(width * height * 3), width, height};
    for (std::size_t y = 0; y < height; ++y)
        for (std::size_t x = 0; x < width; ++x) {
            auto* p = &image.pixels[(y * width + x) * 3];
            p[0] = static_cast<std::uint8_t>(x * 255 / (width - 1));
            p[1] = static_cast<std::uint8_t>(y * 255 / (height - 1));
            p[2] = static_cast<std::uint8_t>((x / 7 + y / 5) % 2 ? 30 : 220);
        }
    return image;
}

// The rounded mean of each block of the whole image.
img::RgbImage block_means(const img::RgbImage& whole, unsigned reduce) {
    img::RgbImage out{{}, (whole.width + reduce - 1) / reduce, (whole.height + reduce - 1) / reduce};
    for (std::size_t by = 0; by < out.height; ++by)
        for (std::size_t bx = 0; bx < out.width; ++bx)
            for (std::size_t c = 0; c < 3; ++c) {
                unsigned sum = 0, n = 0;
                for (std::size_t y = by * reduce; y < std::min(whole.height, (by + 1) * reduce); ++y)
                    for (std::size_t x = bx * reduce; x < std::min(whole.width, (bx + 1) * reduce); ++x, ++n)
                        sum += whole.pixels[(y * whole.width + x) * 3 + c];
                out.pixels.push_back(static_cast<std::uint8_t>((sum + n / 2) / n));
            }
    return out;
}

// Each 8-bit sample as 16 bits of the same value (v * 257, big-endian).
std::vector<std::uint8_t> widened(const std::vector<std::uint8_t>& samples) {
    std::vector<std::uint8_t> out;
    for (std::uint8_t v : samples) out.insert(out.end(), {v, v});
    return out;
}

}  // namespace

TEST(DisplayCopy, SidesAreDividedRoundedUpThenTurnedUpright) {
    struct Case {
        const char* fixture;
        unsigned reduce;
        std::size_t width, height;  // the copy's
        std::size_t whole_width, whole_height;
    };
    const Case cases[] = {
        {"orient-1.jpg", 2, 4, 3, 8, 6},   {"orient-1.jpg", 8, 1, 1, 8, 6},  {"orient-6.jpg", 2, 3, 4, 6, 8},
        {"gray.jpg", 4, 1, 1, 4, 4},       {"cmyk-red.jpg", 2, 2, 2, 4, 4},  {"exif6.png", 2, 1, 2, 2, 3},
        {"page-640.png", 8, 80, 80, 640, 640}, {"page-640.png", 1, 640, 640, 640, 640},
    };
    for (const Case& c : cases) {
        const auto file = fixture_bytes(c.fixture);
        const auto copy = reduced(file, c.reduce);
        const std::string what = std::string(c.fixture) + " / " + std::to_string(c.reduce);
        EXPECT_EQ(copy.width, c.width) << what;
        EXPECT_EQ(copy.height, c.height) << what;
        EXPECT_EQ(copy.pixels.size(), copy.width * copy.height * 3) << what;
        const auto whole = img::upright_size(file, img::sniff_format(file));
        EXPECT_EQ(whole.width, c.whole_width) << what;
        EXPECT_EQ(whole.height, c.whole_height) << what;
    }
    // The red of a CMYK page survives the codec's scaling.
    EXPECT_GT(reduced(fixture_bytes("cmyk-red.jpg"), 2).pixels[0], 200);
}

TEST(DisplayCopy, APngIsTheMeanOfEachBlockTurnedUpright) {
    const auto whole = picture(37, 23);
    const auto png = img::encode_png(whole);
    for (unsigned reduce : {2u, 4u, 8u}) {
        const auto copy = reduced(png, reduce);
        EXPECT_EQ(copy.pixels, block_means(whole, reduce).pixels) << reduce;
    }
    // 3 x 2 pixels numbered 0..17, stored turned (orientation 6): the left
    // block holds pixels 0, 1, 3, 4 and the right one 2 and 5; upright, the
    // left block is on top.
    EXPECT_EQ(reduced(fixture_bytes("exif6.png"), 2).pixels, (std::vector<std::uint8_t>{6, 7, 8, 11, 12, 13}));
}

TEST(DisplayCopy, AJpegScaledByTheCodecLooksLikeTheBlockMeans) {
    const auto whole = picture(203, 157);
    const auto jpeg = img::encode_jpeg(whole, 95);
    const auto decoded = img::decode_rgb(jpeg, img::ImageFormat::jpeg);
    for (unsigned reduce : {2u, 4u, 8u}) {
        const auto copy = reduced(jpeg, reduce);
        const auto means = block_means(decoded, reduce);
        ASSERT_EQ(copy.pixels.size(), means.pixels.size()) << reduce;
        double error = 0;
        for (std::size_t i = 0; i < copy.pixels.size(); ++i) error += std::abs(copy.pixels[i] - means.pixels[i]);
        EXPECT_LT(error / copy.pixels.size(), 4.0) << reduce;
    }
}

// The JPEG copy of a page that must be turned is turned as it is encoded:
// its pixels are held once, never beside a turned copy of them, and the
// copy is the page upright. Each copy is made in a child process of its
// own, whose peak memory is then its own.
TEST(DisplayCopy, ATurnedCopyHoldsItsPixelsOnce) {
    const std::size_t width = 3000, height = 2000, pixels = width * height * 3;
    const auto page = img::encode_jpeg(picture(width, height), 90);
    auto peak_kib = [] {
        std::ifstream in("/proc/self/status");
        std::string line;
        while (std::getline(in, line))
            if (line.rfind("VmHWM:", 0) == 0) return std::stoull(line.substr(6));
        return 0ull;
    };
    for (const int orientation : {1, 3, 6, 8}) {
        const auto file = quibbet::testing::with_orientation(page, orientation);
        int pipe_ends[2];
        ASSERT_EQ(::pipe(pipe_ends), 0);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            const auto before = peak_kib();
            img::MemoryBytes bytes(file);
            const auto copy = img::reduced_upright_jpeg(bytes, img::ImageFormat::jpeg, 1, 90, orientation);
            const auto upright = img::decode_rgb(copy, img::ImageFormat::jpeg);
            const unsigned long long grown = (peak_kib() - before) * 1024;
            const std::size_t sides[2] = {upright.width, upright.height};
            (void)!::write(pipe_ends[1], &grown, sizeof grown);
            (void)!::write(pipe_ends[1], sides, sizeof sides);
            ::_exit(0);
        }
        ::close(pipe_ends[1]);
        unsigned long long grown = 0;
        std::size_t sides[2] = {};
        ASSERT_EQ(::read(pipe_ends[0], &grown, sizeof grown), static_cast<ssize_t>(sizeof grown));
        ASSERT_EQ(::read(pipe_ends[0], sides, sizeof sides), static_cast<ssize_t>(sizeof sides));
        ::close(pipe_ends[0]);
        ::waitpid(child, nullptr, 0);
        const bool swap = orientation >= 5;
        EXPECT_EQ(sides[0], swap ? height : width) << orientation;
        EXPECT_EQ(sides[1], swap ? width : height) << orientation;
        // The copy's pixels and its JPEG (the decode back comes after the
        // copy is gone): a turned copy beside them would pass this.
        EXPECT_LT(grown, pixels + pixels * 7 / 10) << orientation;
    }
}

TEST(DisplayCopy, OnlyTheCodecsReductionsAreOffered) {
    const auto png = img::encode_png(picture(9, 9));
    for (unsigned reduce : {0u, 3u, 16u})
        EXPECT_THROW(img::decode_reduced_upright(png, img::ImageFormat::png, reduce), img::ImageError) << reduce;
}

// Transparent pixels are laid over white, as the page is drawn on white
// paper; at every reduction, the loupe's sharper ones included. Decoding
// for detection and OCR still drops the alpha.
TEST(DisplayCopy, TransparencyIsLaidOverWhite) {
    // 2 x 2 pixels: transparent red, half-transparent black, opaque, a
    // quarter opaque.
    const std::vector<std::uint8_t> rgba = {255, 0, 0, 0, 0, 0, 0, 128, 10, 20, 30, 255, 200, 100, 50, 64};
    const std::vector<std::uint8_t> over_white = {255, 255, 255, 127, 127, 127, 10, 20, 30, 241, 216, 204};
    const std::vector<std::uint8_t> alpha_dropped = {255, 0, 0, 0, 0, 0, 10, 20, 30, 200, 100, 50};
    auto gray = [](std::vector<std::uint8_t> values) {
        std::vector<std::uint8_t> out;
        for (std::uint8_t v : values) out.insert(out.end(), {v, v, v});
        return out;
    };
    const std::vector<png_color> palette = {{255, 0, 0}, {0, 0, 0}, {10, 20, 30}, {200, 100, 50}};
    struct Case {
        const char* what;
        PngFixture png;
        std::vector<std::uint8_t> shown;    // the copy at full size
        std::vector<std::uint8_t> decoded;  // what detection and OCR decode
    };
    const Case cases[] = {
        {"RGBA", {PNG_COLOR_TYPE_RGBA, 8, 2, 2, rgba}, over_white, alpha_dropped},
        {"RGBA, 16 bits", {PNG_COLOR_TYPE_RGBA, 16, 2, 2, widened(rgba)}, over_white, alpha_dropped},
        {"gray and alpha", {PNG_COLOR_TYPE_GRAY_ALPHA, 8, 2, 2, {0, 0, 0, 128, 100, 255, 200, 64}},
         gray({255, 127, 100, 241}), gray({0, 0, 100, 200})},
        {"palette with alphas", {PNG_COLOR_TYPE_PALETTE, 8, 2, 2, {0, 1, 2, 3}, palette, {0, 128, 255, 64}},
         over_white, alpha_dropped},
        {"gray with a transparent value",
         {PNG_COLOR_TYPE_GRAY, 8, 2, 2, {0, 100, 0, 255}, {}, {}, png_color_16{0, 0, 0, 0, 0}},
         gray({255, 100, 255, 255}), gray({0, 100, 0, 255})},
        {"RGB with a transparent colour",
         {PNG_COLOR_TYPE_RGB, 8, 2, 2, {255, 0, 0, 1, 2, 3, 255, 0, 0, 0, 0, 0}, {}, {},
          png_color_16{0, 255, 0, 0, 0}},
         {255, 255, 255, 1, 2, 3, 255, 255, 255, 0, 0, 0}, {255, 0, 0, 1, 2, 3, 255, 0, 0, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        const auto file = write_png(c.png);
        const img::RgbImage shown{c.shown, 2, 2};
        for (unsigned reduce : {1u, 2u, 4u}) {
            EXPECT_EQ(reduced(file, reduce).pixels, reduce == 1 ? c.shown : block_means(shown, reduce).pixels)
                << c.what << " / " << reduce;
        }
        EXPECT_EQ(img::decode_rgb(file, img::ImageFormat::png).pixels, c.decoded) << c.what;
    }
}
