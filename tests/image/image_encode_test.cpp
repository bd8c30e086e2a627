// JPEG and PNG encoding of the image module: round trips through the
// decoders and the structure of the JPEG files the encoder writes.
#include <gtest/gtest.h>
#include <png.h>
#include <sched.h>
#include <zlib.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "image/image.hpp"

namespace img = quibbet::image;

namespace {

// A picture with smooth gradients and a few hard edges, odd-sized so that
// partial blocks and row ends are exercised.
img::RgbImage test_picture(std::size_t width = 37, std::size_t height = 23) {
    img::RgbImage image{std::vector<std::uint8_t>(width * height * 3), width, height};
    for (std::size_t y = 0; y < height; ++y) {
        for (std::size_t x = 0; x < width; ++x) {
            auto* p = &image.pixels[(y * width + x) * 3];
            p[0] = static_cast<std::uint8_t>(x * 255 / (width - 1));
            p[1] = static_cast<std::uint8_t>(y * 255 / (height - 1));
            p[2] = static_cast<std::uint8_t>(x < width / 2 ? 40 : 200);
        }
    }
    return image;
}

img::RgbImage decode(const std::vector<std::uint8_t>& file) {
    return img::decode_rgb(file, img::sniff_format(file));
}

// Decodes an 8-bit RGBA PNG as stored, alpha kept.
std::vector<std::uint8_t> decode_rgba(const std::vector<std::uint8_t>& file, png_uint_32& width,
                                      png_uint_32& height) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    EXPECT_TRUE(png_image_begin_read_from_memory(&image, file.data(), file.size())) << image.message;
    image.format = PNG_FORMAT_RGBA;
    std::vector<std::uint8_t> pixels(PNG_IMAGE_SIZE(image));
    EXPECT_TRUE(png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr)) << image.message;
    width = image.width;
    height = image.height;
    return pixels;
}

struct PngHeader {
    std::uint32_t width, height;
    int bit_depth, color_type, interlace;
};

PngHeader ihdr(const std::vector<std::uint8_t>& file) {
    auto be32 = [&](std::size_t at) {
        return std::uint32_t(file[at]) << 24 | std::uint32_t(file[at + 1]) << 16 | std::uint32_t(file[at + 2]) << 8 |
               std::uint32_t(file[at + 3]);
    };
    EXPECT_EQ(std::string(file.begin() + 12, file.begin() + 16), "IHDR");
    return {be32(16), be32(20), file[24], file[25], file[28]};
}

// The zlib stream the IDAT chunks carry, inflated (checking its Adler-32);
// empty when it does not inflate to exactly `size` bytes.
std::vector<std::uint8_t> inflate_idat(const std::vector<std::uint8_t>& file, std::size_t size) {
    std::vector<std::uint8_t> stream;
    for (std::size_t at = 8; at + 12 <= file.size();) {
        const std::size_t length = std::size_t(file[at]) << 24 | std::size_t(file[at + 1]) << 16 |
                                   std::size_t(file[at + 2]) << 8 | file[at + 3];
        if (std::string(file.begin() + at + 4, file.begin() + at + 8) == "IDAT")
            stream.insert(stream.end(), file.begin() + at + 8, file.begin() + at + 8 + length);
        at += 12 + length;
    }
    std::vector<std::uint8_t> out(size + 1);
    uLongf out_size = out.size();
    if (uncompress(out.data(), &out_size, stream.data(), stream.size()) != Z_OK || out_size != size) return {};
    out.resize(out_size);
    return out;
}

// ---- JPEG segments ----

struct Segment {
    std::uint8_t marker;
    std::vector<std::uint8_t> body;
};

// The marker segments up to the start of scan.
std::vector<Segment> jpeg_segments(const std::vector<std::uint8_t>& file) {
    std::vector<Segment> segments;
    EXPECT_TRUE(file.size() > 4 && file[0] == 0xFF && file[1] == 0xD8);
    std::size_t at = 2;
    while (at + 4 <= file.size()) {
        EXPECT_EQ(file[at], 0xFF);
        const std::uint8_t marker = file[at + 1];
        const std::size_t length = std::size_t(file[at + 2]) << 8 | file[at + 3];
        segments.push_back({marker, {file.begin() + at + 4, file.begin() + at + 2 + length}});
        if (marker == 0xDA) break;
        at += 2 + length;
    }
    return segments;
}

// ITU-T T.81 Annex K, tables K.1 and K.2, in natural (row-major) order.
constexpr int luminance_table[64] = {
    16, 11, 10, 16, 24,  40,  51,  61,  12, 12, 14, 19, 26,  58,  60,  55,  //
    14, 13, 16, 24, 40,  57,  69,  56,  14, 17, 22, 29, 51,  87,  80,  62,  //
    18, 22, 37, 56, 68,  109, 103, 77,  24, 35, 55, 64, 81,  104, 113, 92,  //
    49, 64, 78, 87, 103, 121, 120, 101, 72, 92, 95, 98, 112, 100, 103, 99};
constexpr int chrominance_table[64] = {
    17, 18, 24, 47, 99, 99, 99, 99, 18, 21, 26, 66, 99, 99, 99, 99,  //
    24, 26, 56, 99, 99, 99, 99, 99, 47, 66, 99, 99, 99, 99, 99, 99,  //
    99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99,  //
    99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99};
// Natural-order position of each zig-zag position, the order DQT stores.
constexpr int zigzag[64] = {0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,
                            12, 19, 26, 33, 40, 48, 41, 34, 27, 20, 13, 6,  7,  14, 21, 28,
                            35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23, 30, 37, 44, 51,
                            58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};

// The quality rule: scale by 200 - 2q percent (5000 / q below 50), round
// with +50, never below 1.
int scaled(int entry, int quality) {
    const int percent = quality < 50 ? 5000 / quality : 200 - 2 * quality;
    const int value = (entry * percent + 50) / 100;
    return value < 1 ? 1 : value > 255 ? 255 : value;
}

}  // namespace

TEST(EncodePng, RgbRoundTripIsExact) {
    const auto picture = test_picture();
    const auto file = img::encode_png(picture);
    const auto header = ihdr(file);
    EXPECT_EQ(header.width, 37u);
    EXPECT_EQ(header.height, 23u);
    EXPECT_EQ(header.bit_depth, 8);
    EXPECT_EQ(header.color_type, PNG_COLOR_TYPE_RGB);
    EXPECT_EQ(header.interlace, PNG_INTERLACE_NONE);
    const auto back = decode(file);
    EXPECT_EQ(back.width, picture.width);
    EXPECT_EQ(back.height, picture.height);
    EXPECT_EQ(back.pixels, picture.pixels);
}

TEST(EncodePng, RgbaRoundTripKeepsAlphaExactly) {
    const std::size_t width = 19, height = 11;
    img::RgbaImage picture{std::vector<std::uint8_t>(width * height * 4), width, height};
    for (std::size_t i = 0; i < width * height; ++i) {
        auto* p = &picture.pixels[i * 4];
        p[0] = static_cast<std::uint8_t>(i * 7);
        p[1] = static_cast<std::uint8_t>(i * 13);
        p[2] = static_cast<std::uint8_t>(255 - i);
        p[3] = static_cast<std::uint8_t>(i * 29);  // every alpha level, transparent and opaque included
    }
    const auto file = img::encode_png(picture);
    const auto header = ihdr(file);
    EXPECT_EQ(header.bit_depth, 8);
    EXPECT_EQ(header.color_type, PNG_COLOR_TYPE_RGBA);
    png_uint_32 w = 0, h = 0;
    EXPECT_EQ(decode_rgba(file, w, h), picture.pixels);
    EXPECT_EQ(w, width);
    EXPECT_EQ(h, height);
}

// Every row takes the filter that suits it (noise, flat rows, gradients
// and their mixtures pick different ones), and every filter must undo
// exactly. Rows may lie in a wider buffer.
TEST(EncodePng, RgbRowsRoundTripExactlyWhateverFilterEachRowTakes) {
    struct Case {
        std::size_t width, height, padding;
        int noise_every;  // rows of noise among flat ones; 1 = all noise, 0 = none
    };
    for (const Case c : {Case{1224, 300, 0, 3}, Case{997, 211, 12, 1}, Case{613, 800, 4, 0}, Case{40000, 5, 0, 2},
                         Case{301, 1000, 0, 7}, Case{5, 9, 3, 2}, Case{1, 1, 0, 1}}) {
        SCOPED_TRACE(std::to_string(c.width) + " x " + std::to_string(c.height));
        const std::size_t stride = c.width * 3 + c.padding;
        std::vector<std::uint8_t> buffer(stride * c.height, 0xAB);
        std::uint32_t seed = static_cast<std::uint32_t>(c.width);
        img::RgbImage expected{{}, c.width, c.height};
        for (std::size_t y = 0; y < c.height; ++y) {
            const bool noisy = c.noise_every != 0 && y % static_cast<std::size_t>(c.noise_every) == 0;
            for (std::size_t i = 0; i < c.width * 3; ++i) {
                seed = seed * 1103515245u + 12345u;
                const auto value = static_cast<std::uint8_t>(noisy ? seed >> 24 : (y / 17 + i / 64) * 9 + (i % 3) * y);
                buffer[y * stride + i] = value;
                expected.pixels.push_back(value);
            }
        }
        const auto file = img::encode_png(img::RgbRows{buffer.data(), c.width, c.height, stride});
        EXPECT_EQ(ihdr(file).color_type, PNG_COLOR_TYPE_RGB);
        const auto back = decode(file);
        EXPECT_TRUE(back.pixels == expected.pixels);
        EXPECT_EQ(back.width, c.width);
        EXPECT_EQ(back.height, c.height);
    }
}

// Images are filtered and deflated in stripes of rows, joined into one
// zlib stream; runs of blank rows are deflated apart. Every join must
// decode: one row, a stripe's rows give or take one, many stripes, rows
// wider than a stripe, blank runs long and short across the joins, in RGB
// and RGBA, rows in a wider buffer.
TEST(EncodePng, StripedRowsRoundTripExactlyAcrossEveryJoin) {
    struct Case {
        std::size_t channels, width;
        long height_from_stripe;  // rows: this many past a stripe's (negative: short of it)
        std::size_t stripes, padding;
    };
    const Case cases[] = {
        {4, 1224, 0, 0, 0},   {4, 1224, -1, 1, 0},  {4, 1224, 0, 1, 3},   {4, 1224, 1, 1, 0},
        {4, 1224, 7, 9, 0},   {3, 1224, -1, 1, 5},  {3, 1224, 1, 1, 0},   {3, 997, 13, 6, 0},
        {4, 70000, 1, 3, 0},  {4, 1, 1, 2, 0},      {3, 5, 0, 0, 2},
    };
    for (const Case& c : cases) {
        const std::size_t line = c.width * c.channels + 1;
        const std::size_t per_stripe = std::max<std::size_t>(1, img::png_stripe_bytes / line);
        const std::size_t height = c.stripes == 0 ? 1 : per_stripe * c.stripes + c.height_from_stripe;
        SCOPED_TRACE(std::to_string(c.channels) + " channels, " + std::to_string(c.width) + " x " +
                     std::to_string(height));
        const std::size_t row_bytes = c.width * c.channels;
        const std::size_t stride = row_bytes + c.padding;
        std::vector<std::uint8_t> buffer(stride * height, 0xAB);
        std::vector<std::uint8_t> expected;
        std::uint32_t seed = static_cast<std::uint32_t>(c.width + height);
        for (std::size_t y = 0; y < height; ++y) {
            // Blocks of 23 rows: noise, then 6 blank (the row above again),
            // a gradient, 2 blank, noise and 11 blank.
            const std::size_t phase = y % 23;
            const bool blank = y > 0 && ((phase >= 1 && phase <= 6) || phase == 8 || phase == 9 || phase >= 12);
            for (std::size_t i = 0; i < row_bytes; ++i) {
                seed = seed * 1103515245u + 12345u;
                std::uint8_t value = static_cast<std::uint8_t>(phase == 7 ? (i / 64) * 9 + y : seed >> 24);
                if (blank) value = buffer[(y - 1) * stride + i];
                buffer[y * stride + i] = value;
                expected.push_back(value);
            }
        }
        std::vector<std::uint8_t> file;
        if (c.channels == 4) {
            file = img::encode_png(img::RgbaRows{buffer.data(), c.width, height, stride});
            png_uint_32 w = 0, h = 0;
            EXPECT_TRUE(decode_rgba(file, w, h) == expected);
            EXPECT_EQ(w, c.width);
            EXPECT_EQ(h, height);
        } else {
            file = img::encode_png(img::RgbRows{buffer.data(), c.width, height, stride});
            const auto back = decode(file);
            EXPECT_TRUE(back.pixels == expected);
            EXPECT_EQ(back.width, c.width);
            EXPECT_EQ(back.height, height);
        }
        EXPECT_EQ(ihdr(file).color_type, c.channels == 4 ? PNG_COLOR_TYPE_RGBA : PNG_COLOR_TYPE_RGB);
        EXPECT_FALSE(inflate_idat(file, height * line).empty()) << "one zlib stream with its checksum";
    }
}

// The file does not depend on how many processors were free to make it.
TEST(EncodePng, SameBytesOnOneProcessorAsOnAll) {
    const std::size_t width = 1224, height = 1584;
    std::vector<std::uint8_t> pixels(width * height * 4, 255);
    std::uint32_t seed = 7;
    for (std::size_t y = 0; y < height; y += 3) {
        for (std::size_t i = 0; i < width * 4; i += 4) {
            seed = seed * 1103515245u + 12345u;
            pixels[y * width * 4 + i + (seed >> 30)] = static_cast<std::uint8_t>(seed >> 20);
        }
    }
    const img::RgbaRows rows{pixels.data(), width, height, width * 4};
    const auto on_all = img::encode_png(rows);

    cpu_set_t all, one;
    ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
    CPU_ZERO(&one);
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (CPU_ISSET(cpu, &all)) {
            CPU_SET(cpu, &one);
            break;
        }
    }
    ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
    const auto on_one = img::encode_png(rows);
    ASSERT_EQ(sched_setaffinity(0, sizeof all, &all), 0);
    EXPECT_TRUE(on_one == on_all);
}

TEST(EncodeJpeg, RoundTripAtQuality92StaysClose) {
    const auto picture = test_picture(64, 48);
    const auto back = decode(img::encode_jpeg(picture, 92));
    ASSERT_EQ(back.width, picture.width);
    ASSERT_EQ(back.height, picture.height);
    long total = 0;
    int worst = 0;
    for (std::size_t i = 0; i < picture.pixels.size(); ++i) {
        const int diff = std::abs(int(back.pixels[i]) - int(picture.pixels[i]));
        total += diff;
        worst = std::max(worst, diff);
    }
    EXPECT_LT(double(total) / double(picture.pixels.size()), 2.0);
    // Without chroma subsampling the blue edge stays sharp.
    EXPECT_LE(worst, 24);
}

// Baseline frame, three components each sampled 1x1 (Y on table 0, Cb and
// Cr on table 1), and both tables scaled from Annex K by the quality rule.
TEST(EncodeJpeg, FileIsBaseline444WithScaledAnnexKTables) {
    for (int quality : {92, 50, 75, 10, 100}) {
        SCOPED_TRACE("quality " + std::to_string(quality));
        const auto file = img::encode_jpeg(test_picture(), quality);
        std::vector<std::vector<int>> tables(4);
        std::optional<Segment> frame;
        for (const auto& segment : jpeg_segments(file)) {
            EXPECT_FALSE(segment.marker >= 0xC1 && segment.marker <= 0xCF && segment.marker != 0xC4 &&
                         segment.marker != 0xC8 && segment.marker != 0xCC)
                << "non-baseline frame marker " << int(segment.marker);
            if (segment.marker == 0xC0) frame = segment;
            if (segment.marker != 0xDB) continue;
            for (std::size_t at = 0; at < segment.body.size(); at += 65) {
                ASSERT_EQ(segment.body[at] >> 4, 0) << "8-bit table precision";
                const int id = segment.body[at] & 15;
                ASSERT_LT(id, 4);
                tables[id].assign(segment.body.begin() + at + 1, segment.body.begin() + at + 65);
            }
        }
        ASSERT_EQ(tables[0].size(), 64u);
        ASSERT_EQ(tables[1].size(), 64u);
        for (int k = 0; k < 64; ++k) {
            EXPECT_EQ(tables[0][k], scaled(luminance_table[zigzag[k]], quality)) << "luminance " << k;
            EXPECT_EQ(tables[1][k], scaled(chrominance_table[zigzag[k]], quality)) << "chrominance " << k;
        }
        if (quality == 92) {
            EXPECT_EQ(tables[0][0], 3);  // (16 * 16 + 50) / 100
            EXPECT_EQ(tables[1][0], 3);  // (16 * 17 + 50) / 100
        }

        ASSERT_TRUE(frame.has_value());
        const auto& sof = frame->body;
        EXPECT_EQ(sof[0], 8);                                  // sample precision
        EXPECT_EQ((sof[1] << 8 | sof[2]), 23);                 // height
        EXPECT_EQ((sof[3] << 8 | sof[4]), 37);                 // width
        ASSERT_EQ(sof[5], 3);                                  // components
        for (int c = 0; c < 3; ++c) {
            EXPECT_EQ(sof[6 + c * 3 + 1], 0x11) << "component " << c << " sampled 1x1";
            EXPECT_EQ(sof[6 + c * 3 + 2], c == 0 ? 0 : 1) << "component " << c << " table";
        }
    }
}

// The turned JPEG is made from the image as it lies, a few rows at a time,
// and is byte for byte the JPEG of the image turned first, for every
// orientation and quality, on sizes that end inside a block and a strip.
TEST(EncodeJpeg, TurnedAsItIsEncodedIsTheJpegOfTheTurnedImage) {
    for (const auto& [width, height] : {std::pair{37, 23}, std::pair{150, 71}}) {
        const auto picture = test_picture(width, height);
        for (int orientation = 1; orientation <= 8; ++orientation) {
            for (const int quality : {90, 97}) {
                const auto turned = img::encode_jpeg(img::apply_orientation(picture, orientation), quality);
                EXPECT_TRUE(img::encode_jpeg_upright(picture, orientation, quality, 1 << 20) == turned)
                    << width << " x " << height << ", orientation " << orientation << ", quality " << quality;
            }
        }
    }
}

// The turned JPEG grows only to the bytes it is allowed, else it fails.
TEST(EncodeJpeg, ATurnedJpegPastItsRoomFails) {
    const auto picture = test_picture(150, 71);
    const std::size_t size = img::encode_jpeg_upright(picture, 6, 90, 1 << 20).size();
    EXPECT_EQ(img::encode_jpeg_upright(picture, 6, 90, size).size(), size);
    try {
        img::encode_jpeg_upright(picture, 6, 90, size - 1);
        ADD_FAILURE() << "encoded past its room";
    } catch (const img::ImageError& e) {
        EXPECT_NE(std::string(e.what()).find(std::to_string(size - 1) + " bytes"), std::string::npos) << e.what();
    }
}

TEST(Encode, RefusesWhatCannotBeEncoded) {
    const auto picture = test_picture();
    EXPECT_THROW(img::encode_jpeg(picture, 0), img::ImageError);
    EXPECT_THROW(img::encode_jpeg(picture, 101), img::ImageError);

    img::RgbImage empty;
    EXPECT_THROW(img::encode_jpeg(empty, 92), img::ImageError);
    EXPECT_THROW(img::encode_png(empty), img::ImageError);

    img::RgbImage short_buffer{std::vector<std::uint8_t>(10 * 10 * 3 - 1), 10, 10};
    EXPECT_THROW(img::encode_jpeg(short_buffer, 92), img::ImageError);
    EXPECT_THROW(img::encode_png(short_buffer), img::ImageError);
    img::RgbaImage rgb_sized{std::vector<std::uint8_t>(10 * 10 * 3), 10, 10};
    EXPECT_THROW(img::encode_png(rgb_sized), img::ImageError);

    img::RgbImage too_wide{std::vector<std::uint8_t>(70000 * 3), 70000, 1};
    EXPECT_THROW(img::encode_jpeg(too_wide, 92), img::ImageError);
    EXPECT_THROW(img::encode_jpeg_upright(too_wide, 6, 92, 1 << 20), img::ImageError);
}
