// Page files of any size and any header against the display copies: each
// is answered, reading only what decoding needs and within the decoding
// memory limit, and transparent pages are shown on white.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "image/image.hpp"
#include "page_images/display_cache.hpp"
#include "support/test_files.hpp"

namespace fs = std::filesystem;
using quibbet::testing::TempDir;
using quibbet::testing::bytes_read_so_far;
using quibbet::testing::write_sparse;
namespace img = quibbet::image;
using quibbet::DisplayCache;
using quibbet::ViewStatus;

namespace {

// A progressive gray JPEG header that claims `width` x `height`, with a
// first scan of a few blocks: what the decoder knows of its needs before
// it decodes anything.
std::vector<std::uint8_t> progressive_header(std::uint16_t width, std::uint16_t height) {
    std::vector<std::uint8_t> out = {0xFF, 0xD8, 0xFF, 0xDB, 0, 67, 0};
    out.insert(out.end(), 64, 1);  // a quantisation table of ones
    const std::uint8_t frame[] = {0xFF, 0xC2, 0, 11, 8, std::uint8_t(height >> 8), std::uint8_t(height),
                                  std::uint8_t(width >> 8), std::uint8_t(width), 1, 1, 0x11, 0};
    out.insert(out.end(), std::begin(frame), std::end(frame));
    // A DC table whose one code, a 0 bit, is a difference of 0.
    const std::uint8_t table[] = {0xFF, 0xC4, 0, 20, 0x00, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    out.insert(out.end(), std::begin(table), std::end(table));
    const std::uint8_t scan[] = {0xFF, 0xDA, 0, 8, 1, 1, 0x00, 0, 0, 0x00, 0, 0, 0, 0, 0xFF, 0xD9};
    out.insert(out.end(), std::begin(scan), std::end(scan));
    return out;
}

constexpr std::uint64_t gib = 1ull << 30;

}  // namespace

TEST(DisplayCacheBounds, EveryPageFileIsAnsweredWithinBounds) {
    TempDir temp;
    const img::RgbImage page{std::vector<std::uint8_t>(64 * 48 * 3, 90), 64, 48};
    const img::RgbaImage clear{std::vector<std::uint8_t>(64 * 48 * 4, 0), 64, 48};
    struct Case {
        const char* name;
        std::vector<std::uint8_t> bytes;
        std::uint64_t size;  // beyond the bytes: a hole
        ViewStatus info, reduced;
        std::size_t width, height;  // the page's, when its header reads
        int shown;                  // the copy's first value, when it is made
    };
    const Case cases[] = {
        {"hole.jpg", {}, 64 * gib, ViewStatus::unreadable, ViewStatus::unreadable, 0, 0, 0},
        {"page.jpg", img::encode_jpeg(page, 90), 64 * gib, ViewStatus::ok, ViewStatus::ok, 64, 48, 90},
        {"page.png", img::encode_png(page), 64 * gib, ViewStatus::ok, ViewStatus::ok, 64, 48, 90},
        // Its whole-image coefficients alone would take 1.8 GB, even for a
        // copy at 1/8.
        {"progressive.jpg", progressive_header(30000, 30000), 0, ViewStatus::ok, ViewStatus::unreadable, 30000,
         30000, 0},
        // Transparent all over: the paper shows.
        {"clear.png", img::encode_png(clear), 0, ViewStatus::ok, ViewStatus::ok, 64, 48, 255},
    };
    DisplayCache cache(temp.path() / "cache");
    for (const Case& c : cases) {
        const fs::path path = temp.path() / c.name;
        write_sparse(path, c.bytes, std::max<std::uint64_t>(c.size, c.bytes.size()));
        const std::uint64_t before = bytes_read_so_far();
        const auto info = cache.info(path.string());
        EXPECT_EQ(info.status, c.info) << c.name;
        EXPECT_EQ(info.width, c.width) << c.name;
        EXPECT_EQ(info.height, c.height) << c.name;
        const auto copy = cache.reduced(path.string(), 8);
        EXPECT_EQ(copy.status, c.reduced) << c.name;
        if (copy.status == ViewStatus::ok) {
            const auto pixels = img::decode_rgb(copy.jpeg, img::ImageFormat::jpeg);
            EXPECT_EQ(pixels.width, 8u) << c.name;
            EXPECT_NEAR(pixels.pixels[0], c.shown, 2) << c.name;
        }
        EXPECT_LT(bytes_read_so_far() - before, 1u << 20) << c.name;
    }
    EXPECT_EQ(img::decode_memory_use().reserved, 0u);
}
