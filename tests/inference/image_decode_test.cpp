// Decoding, format recognition and EXIF orientation of the image module.
#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "image/image.hpp"
#include "support/fixture_bytes.hpp"

namespace img = quibbet::image;

namespace {

// Channels are int, so bytes read from an image and the literals in the tests meet without
// narrowing.
struct Rgb {
    int r, g, b;
};

// Pixels are packed row by row, three bytes each, with no padding between rows: in an image 8
// wide, (1, 4) starts at byte (4 * 8 + 1) * 3 = 99. Nothing checks the range, so callers must keep
// x below width and y below height.
Rgb pixel(const img::RgbImage& image, std::size_t x, std::size_t y) {
    const auto* p = &image.pixels[(y * image.width + x) * 3];
    return {p[0], p[1], p[2]};
}

// Each channel is judged on its own and none stops the test, so a wrong colour shows all three
// differences, labelled with where.
void expect_near(Rgb got, Rgb want, int tolerance, const std::string& where) {
    EXPECT_NEAR(got.r, want.r, tolerance) << where;
    EXPECT_NEAR(got.g, want.g, tolerance) << where;
    EXPECT_NEAR(got.b, want.b, tolerance) << where;
}

// The format comes from the content alone. Bytes with no known signature reach decode_rgb as
// unknown and end in an ImageError.
img::RgbImage decode(const std::vector<std::uint8_t>& file) {
    return img::decode_rgb(file, img::sniff_format(file));
}

}  // namespace

TEST(ImageSniff, SignaturesDecide) {
    const std::vector<std::uint8_t> png = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
    const std::vector<std::uint8_t> jpeg = {0xFF, 0xD8, 0xFF, 0xE0};
    const std::vector<std::uint8_t> gif = {'G', 'I', 'F', '8', '9', 'a'};
    EXPECT_EQ(img::sniff_format(png), img::ImageFormat::png);
    EXPECT_EQ(img::sniff_format(jpeg), img::ImageFormat::jpeg);
    EXPECT_EQ(img::sniff_format(gif), img::ImageFormat::unknown);
    // Seven of the eight signature bytes are not enough: a partial match must stay unknown.
    EXPECT_EQ(img::sniff_format(std::span(png).first(7)), img::ImageFormat::unknown);
    EXPECT_EQ(img::sniff_format({}), img::ImageFormat::unknown);
}

// The fixture is 8 x 6 with red, green, blue and white quadrants (top-left,
// top-right, bottom-left, bottom-right); each orientation must bring them to
// where the EXIF definition puts them.
TEST(ImageOrientation, JpegOrientationsOneToEight) {
    const Rgb R{255, 0, 0}, G{0, 255, 0}, B{0, 0, 255}, W{255, 255, 255};
    struct Case {
        int orientation;
        Rgb top_left, top_right, bottom_left, bottom_right;
    };
    // Each row lists the corners after turning. Orientation 6, for example, brings the stored
    // bottom-left quadrant, blue, to the top left and the stored top-left one, red, to the top
    // right.
    const Case cases[] = {
        {1, R, G, B, W}, {2, G, R, W, B}, {3, W, B, G, R}, {4, B, W, R, G},
        {5, R, B, G, W}, {6, B, R, W, G}, {7, W, G, B, R}, {8, G, W, R, B},
    };
    for (const Case& c : cases) {
        const std::string name = "orient-" + std::to_string(c.orientation) + ".jpg";
        const auto file = fixture_bytes(name);
        ASSERT_EQ(img::read_orientation(file, img::ImageFormat::jpeg), c.orientation) << name;
        // Decoding keeps the stored layout, so even the files with orientations 5 to 8 come out 8
        // x 6 here; only apply_orientation turns them.
        const auto stored = decode(file);
        ASSERT_EQ(stored.width, 8u);
        ASSERT_EQ(stored.height, 6u);
        const auto upright = img::apply_orientation(stored, c.orientation);
        // Orientations 5 to 8 exchange rows and columns, so the 8 x 6 image becomes 6 x 8.
        const bool swapped = c.orientation >= 5;
        ASSERT_EQ(upright.width, swapped ? 6u : 8u) << name;
        ASSERT_EQ(upright.height, swapped ? 8u : 6u) << name;
        ASSERT_EQ(upright.pixels.size(), upright.width * upright.height * 3);
        const std::size_t w = upright.width, h = upright.height;
        // Samples sit one pixel in from each corner, inside the quadrants and off the image
        // border. The wide tolerance allows for JPEG loss, yet still tells the four colours apart,
        // as they differ by 255 in at least one channel.
        expect_near(pixel(upright, 1, 1), c.top_left, 40, name + " top left");
        expect_near(pixel(upright, w - 2, 1), c.top_right, 40, name + " top right");
        expect_near(pixel(upright, 1, h - 2), c.bottom_left, 40, name + " bottom left");
        expect_near(pixel(upright, w - 2, h - 2), c.bottom_right, 40, name + " bottom right");
    }
    // A file without the tag counts as upright.
    EXPECT_EQ(img::read_orientation(fixture_bytes("orient-none.jpg"), img::ImageFormat::jpeg), 1);
}

namespace {

// Pixel i of a test image holds i in its first two bytes (low byte first)
// and the pixel size in any further bytes, so every pixel is distinct.
std::vector<std::uint8_t> numbered_pixels(std::size_t count, std::size_t pixel_bytes) {
    std::vector<std::uint8_t> pixels(count * pixel_bytes);
    for (std::size_t i = 0; i < count; ++i) {
        for (std::size_t b = 0; b < pixel_bytes; ++b) {
            // Pixel 300 of a three-byte image holds 44, 1, 3, since 300 = 1 * 256 + 44. With one
            // byte per pixel only the low byte fits, so the numbers repeat after 256 pixels.
            pixels[i * pixel_bytes + b] =
                static_cast<std::uint8_t>(b == 0 ? i & 0xFF : b == 1 ? i >> 8 : pixel_bytes);
        }
    }
    return pixels;
}

// Three bytes per pixel leave room for both number bytes, so up to 65536 pixels stay distinct.
img::RgbImage numbered_image(std::size_t width, std::size_t height) {
    return {numbered_pixels(width * height, 3), width, height};
}

// The EXIF definitions, pixel by pixel: the stored (x, y) that output
// (x, y) shows, for a stored image of w x h.
std::pair<std::size_t, std::size_t> exif_source(int orientation, std::size_t x, std::size_t y, std::size_t w,
                                                std::size_t h) {
    // w and h are those of the stored image. For 5 to 8 the output is h wide and w high, so x
    // stays below h and y below w and no subtraction wraps. In a 3 x 2 image, orientation 6 fills
    // output (0, 0) from stored (0, 1), which is pixel 3. Values outside 2 to 8 fall to the
    // default and change nothing.
    switch (orientation) {
        case 2: return {w - 1 - x, y};
        case 3: return {w - 1 - x, h - 1 - y};
        case 4: return {x, h - 1 - y};
        case 5: return {y, x};
        case 6: return {y, h - 1 - x};
        case 7: return {w - 1 - y, h - 1 - x};
        case 8: return {w - 1 - y, x};
        default: return {x, y};
    }
}

// Walks the output and fetches each pixel from where exif_source says it is stored. This is slow
// but plain, which makes it a yardstick for the library's own loops.
std::vector<std::uint8_t> reference_orientation(const std::vector<std::uint8_t>& pixels, std::size_t w,
                                                std::size_t h, std::size_t pixel_bytes, int orientation) {
    // Both ends are tested, so a value above 8 keeps the shape, in step with the default case of
    // exif_source.
    const bool swap = orientation >= 5 && orientation <= 8;
    const std::size_t out_w = swap ? h : w, out_h = swap ? w : h;
    std::vector<std::uint8_t> out(pixels.size());
    for (std::size_t y = 0; y < out_h; ++y) {
        for (std::size_t x = 0; x < out_w; ++x) {
            const auto [sx, sy] = exif_source(orientation, x, y, w, h);
            // The source index uses the stored width and the target index the output width; mixing
            // them up would only go unnoticed where both are equal.
            std::copy_n(&pixels[(sy * w + sx) * pixel_bytes], pixel_bytes, &out[(y * out_w + x) * pixel_bytes]);
        }
    }
    return out;
}

// Clockwise turns, written the other way round: where stored (x, y) lands.
img::RgbImage reference_turn(const img::RgbImage& image, int quarter_turns) {
    const std::size_t w = image.width, h = image.height;
    // Only odd turns exchange the sides. Callers pass 0 to 3; the branches below know no other
    // count.
    const bool swap = quarter_turns % 2 == 1;
    img::RgbImage out{std::vector<std::uint8_t>(image.pixels.size()), swap ? h : w, swap ? w : h};
    for (std::size_t y = 0; y < h; ++y) {
        for (std::size_t x = 0; x < w; ++x) {
            std::size_t tx = x, ty = y;
            // The branches read x and y, never tx or ty, so the first assignment cannot spoil the
            // second. In a 3 x 2 image one turn sends stored (0, 0) to (1, 0), the top right
            // corner.
            if (quarter_turns == 1) tx = h - 1 - y, ty = x;
            if (quarter_turns == 2) tx = w - 1 - x, ty = h - 1 - y;
            if (quarter_turns == 3) tx = y, ty = w - 1 - x;
            std::copy_n(&image.pixels[(y * w + x) * 3], 3, &out.pixels[(ty * out.width + tx) * 3]);
        }
    }
    return out;
}

struct Size {
    std::size_t width, height;
};
// Odd sizes, one pixel, and sizes past the tile edge in both directions.
constexpr Size odd_sizes[] = {{1, 1}, {3, 2}, {2, 3}, {17, 9}, {33, 65}, {70, 33}};

}  // namespace

// Checks three entry points on the same sizes: orient_pixels on raw buffers of one to four bytes
// per pixel, then apply_orientation and rotate_clockwise on RGB images.
TEST(ImageOrientation, EachOrientationMatchesItsDefinitionPixelByPixel) {
    for (const Size size : odd_sizes) {
        for (std::size_t pixel_bytes : {1u, 2u, 3u, 4u}) {
            const auto pixels = numbered_pixels(size.width * size.height, pixel_bytes);
            for (int orientation = 1; orientation <= 8; ++orientation) {
                const std::string where = std::to_string(size.width) + "x" + std::to_string(size.height) + ", " +
                                          std::to_string(pixel_bytes) + " bytes, orientation " +
                                          std::to_string(orientation);
                // The caller supplies the output buffer. A turn only moves pixels, so the input's
                // byte count fits every orientation, whichever way the sides fall.
                std::vector<std::uint8_t> out(pixels.size());
                img::orient_pixels(pixels.data(), size.width, size.height, pixel_bytes, orientation, out.data());
                EXPECT_EQ(out, reference_orientation(pixels, size.width, size.height, pixel_bytes, orientation))
                    << where;
            }
        }
        const auto image = numbered_image(size.width, size.height);
        for (int orientation = 1; orientation <= 8; ++orientation) {
            const auto oriented = img::apply_orientation(image, orientation);
            const bool swap = orientation >= 5;
            EXPECT_EQ(oriented.width, swap ? size.height : size.width);
            EXPECT_EQ(oriented.height, swap ? size.width : size.height);
            EXPECT_EQ(oriented.pixels, reference_orientation(image.pixels, size.width, size.height, 3, orientation))
                << size.width << "x" << size.height << " orientation " << orientation;
        }
        // The quarter turns are held against a reference that maps stored to output, the opposite
        // direction to exif_source, so a slip in one formula is not repeated in the other.
        for (int turns = 0; turns < 4; ++turns) {
            const auto turned = img::rotate_clockwise(image, turns);
            const auto want = reference_turn(image, turns);
            EXPECT_EQ(turned.width, want.width);
            EXPECT_EQ(turned.height, want.height);
            EXPECT_EQ(turned.pixels, want.pixels) << size.width << "x" << size.height << " turns " << turns;
        }
    }
}

// One pass with the composed orientation gives what two passes give: every
// EXIF orientation followed by every quarter turn (the capture path), and
// every pair of orientations.
TEST(ImageOrientation, ComposedTurnEqualsTwoPasses) {
    // The sides differ, so a composed orientation that wrongly exchanges or keeps them already
    // shows in the width.
    const auto image = numbered_image(17, 9);
    for (int first = 1; first <= 8; ++first) {
        const auto once = img::apply_orientation(image, first);
        for (int turns = 0; turns < 4; ++turns) {
            const auto twice = img::rotate_clockwise(once, turns);
            // The order of the arguments matters: the first orientation is applied first. The turn
            // count is translated into an EXIF orientation before the two can be composed.
            const int combined = img::compose_orientations(first, img::quarter_turn_orientation(turns));
            const auto single = img::apply_orientation(image, combined);
            EXPECT_EQ(single.width, twice.width) << first << " then " << turns << " turns";
            EXPECT_EQ(single.pixels, twice.pixels) << first << " then " << turns << " turns";
        }
        for (int second = 1; second <= 8; ++second) {
            const auto twice = img::apply_orientation(once, second);
            const auto single = img::apply_orientation(image, img::compose_orientations(first, second));
            EXPECT_EQ(single.width, twice.width) << first << " then " << second;
            EXPECT_EQ(single.pixels, twice.pixels) << first << " then " << second;
        }
    }
    EXPECT_EQ(img::compose_orientations(0, 6), 6) << "out of range counts as upright";
    // The second argument is treated alike: 9 counts as upright, so the first orientation comes
    // back unchanged.
    EXPECT_EQ(img::compose_orientations(6, 9), 6);
}

TEST(ImageOrientation, TurnsAreExactPermutations) {
    img::RgbImage image;
    image.width = 3;
    image.height = 2;
    for (std::uint8_t v = 0; v < 18; ++v) image.pixels.push_back(v);  // pixel i holds 3i, 3i+1, 3i+2
    // Recovers the pixel number from the first byte: pixel 4 holds 12, 13, 14, and 12 / 3 = 4.
    auto id = [](const img::RgbImage& im, std::size_t x, std::size_t y) {
        return im.pixels[(y * im.width + x) * 3] / 3;
    };
    const auto cw = img::rotate_clockwise(image, 1);
    ASSERT_EQ(cw.width, 2u);
    ASSERT_EQ(cw.height, 3u);
    // Source rows 0 1 2 / 3 4 5 turned clockwise: 3 0 / 4 1 / 5 2.
    EXPECT_EQ(id(cw, 0, 0), 3);
    EXPECT_EQ(id(cw, 1, 0), 0);
    EXPECT_EQ(id(cw, 0, 2), 5);
    EXPECT_EQ(id(cw, 1, 2), 2);
    // Half a turn is orientation 3.
    EXPECT_EQ(img::rotate_clockwise(image, 2).pixels, img::apply_orientation(image, 3).pixels);
    // Negative counts turn the other way: -1 equals three clockwise turns, which is orientation 8.
    EXPECT_EQ(img::rotate_clockwise(image, -1).pixels, img::apply_orientation(image, 8).pixels);
    // Counts wrap at a full circle, so 4 gives the image back.
    EXPECT_EQ(img::rotate_clockwise(image, 4).pixels, image.pixels);
    // Orientations 6 and 8 are quarter turns in opposite directions and cancel out.
    EXPECT_EQ(img::apply_orientation(img::apply_orientation(image, 6), 8).pixels, image.pixels);
    // 0 and 9 lie just outside 1 to 8 and must leave the pixels as they are.
    EXPECT_EQ(img::apply_orientation(image, 0).pixels, image.pixels);
    EXPECT_EQ(img::apply_orientation(image, 9).pixels, image.pixels);
}

TEST(ImageDecode, PngColourTypesBecomeEightBitRgb) {
    struct Case {
        const char* name;
        std::size_t width;
        std::vector<std::uint8_t> rgb;
    };
    const Case cases[] = {
        // 16 bits scale with rounding: 33024 / 257 = 128.498, 33025 / 257 = 128.502.
        {"gray16.png", 3, {128, 128, 128, 129, 129, 129, 255, 255, 255}},
        {"gray-alpha.png", 2, {10, 10, 10, 200, 200, 200}},  // alpha dropped, not composited
        {"gray1.png", 8, {255, 255, 255, 0, 0, 0, 255, 255, 255, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                          0, 0, 0, 0, 0, 0}},
        {"palette.png", 2, {255, 0, 0, 0, 128, 0}},
        {"rgba16.png", 1, {12, 255, 0}},
        {"exif6.png", 3, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17}},
    };
    for (const Case& c : cases) {
        const auto file = fixture_bytes(c.name);
        ASSERT_EQ(img::sniff_format(file), img::ImageFormat::png) << c.name;
        // The comparison is exact, as PNG is lossless. exif6.png is tagged with orientation 6 and
        // is still expected 3 wide: turning is left to apply_orientation.
        const auto image = decode(file);
        EXPECT_EQ(image.width, c.width) << c.name;
        EXPECT_EQ(image.pixels, c.rgb) << c.name;
        // read_size takes its answer from the file without decoded pixels, so it has to agree with
        // what decoding delivers.
        const auto size = img::read_size(file, img::ImageFormat::png);
        EXPECT_EQ(size.width, image.width) << c.name;
        EXPECT_EQ(size.height, image.height) << c.name;
    }
    EXPECT_EQ(img::read_orientation(fixture_bytes("exif6.png"), img::ImageFormat::png), 6);
    EXPECT_EQ(img::read_orientation(fixture_bytes("palette.png"), img::ImageFormat::png), 1);
}

TEST(ImageDecode, GrayAndCmykJpegBecomeRgb) {
    const auto gray = decode(fixture_bytes("gray.jpg"));
    ASSERT_EQ(gray.width, 4u);
    // i runs over the 4 x 4 pixels row by row: i = 6 is column 2 of row 1.
    for (std::size_t i = 0; i < 16; ++i) expect_near(pixel(gray, i % 4, i / 4), {77, 77, 77}, 1, "gray");
    const auto cmyk = decode(fixture_bytes("cmyk-red.jpg"));
    // Three bytes for each of 4 x 4 pixels: the fourth ink channel must not survive into the
    // result.
    ASSERT_EQ(cmyk.pixels.size(), 4u * 4 * 3);
    expect_near(pixel(cmyk, 2, 2), {255, 0, 0}, 3, "cmyk");
}

TEST(ImageDecode, DamagedFilesFailWithTheCodecText) {
    auto jpeg = fixture_bytes("orient-1.jpg");
    auto png = fixture_bytes("exif6.png");
    struct Case {
        const char* what;
        std::vector<std::uint8_t> file;
    };
    // Each file keeps enough of its start to be recognised, so the error has to come from the
    // decoder and not from an unknown format. Cutting 30 bytes off the PNG removes the 12-byte
    // IEND chunk and the 4-byte CRC before it.
    std::vector<Case> cases = {
        {"truncated jpeg", {jpeg.begin(), jpeg.begin() + static_cast<long>(jpeg.size() * 2 / 3)}},
        {"truncated png", {png.begin(), png.end() - 30}},
        {"jpeg header only", {jpeg.begin(), jpeg.begin() + 4}},
        {"png signature only", {png.begin(), png.begin() + 8}},
    };
    auto corrupt_png = png;
    // IEND takes the last 12 bytes and the CRC the 4 before them, so size - 20 is the fourth data
    // byte from the end. The file keeps its length.
    corrupt_png[corrupt_png.size() - 20] ^= 0xFF;  // inside IDAT: its CRC no longer matches
    cases.push_back({"png with a bad crc", corrupt_png});
    // A critical chunk libpng does not know, after the header: never passed over.
    auto unknown_critical = png;
    // An empty chunk: four length bytes, the type, four CRC bytes. The capital first letter of the
    // type marks it as critical, so a decoder may not skip it.
    const std::vector<std::uint8_t> chunk = {0, 0, 0, 0, 'Q', 'u', 'I', 'b', 0x82, 0xC8, 0xE9, 0x58};
    // 33 is the 8-byte signature plus the IHDR chunk: 4 length, 4 type, 13 data and 4 CRC bytes.
    unknown_critical.insert(unknown_critical.begin() + 33, chunk.begin(), chunk.end());
    cases.push_back({"png with an unknown critical chunk", unknown_critical});
    for (const Case& c : cases) {
        try {
            decode(c.file);
            // Reached only when nothing was thrown. An exception of another type is not caught
            // below and fails the test as well.
            ADD_FAILURE() << c.what << " decoded";
        } catch (const img::ImageError& e) {
            EXPECT_STRNE(e.what(), "") << c.what;
        }
    }
    // The undamaged JPEG is refused too when the caller names no format: decode_rgb does not look
    // for the signature itself.
    EXPECT_THROW(img::decode_rgb(jpeg, img::ImageFormat::unknown), img::ImageError);
}

// The size is judged from the header: a PNG header of 20000 x 20000 (1.2 GB
// of RGB) and a JPEG frame header of 65000 x 65000 fail before allocating.
TEST(ImageDecode, MemoryLimitFromTheHeader) {
    auto png = fixture_bytes("exif6.png");
    // IHDR width and height sit at bytes 16..23; the IHDR CRC follows.
    auto big_png = png;
    // Width and height are big-endian 32-bit numbers: 0x4E20 = 78 * 256 + 32 = 20000.
    const std::uint8_t dims[8] = {0, 0, 0x4E, 0x20, 0, 0, 0x4E, 0x20};
    std::copy(dims, dims + 8, big_png.begin() + 16);
    // Recompute the IHDR CRC so only the size is at fault.
    std::uint32_t crc = 0xFFFFFFFFu;
    // The CRC covers the chunk type and its data, bytes 12 to 28, but not the length field at 8 to
    // 11.
    for (std::size_t i = 12; i < 29; ++i) {
        crc ^= big_png[i];
        // One step per bit of the standard CRC-32, lowest bit first, which is why the polynomial
        // appears in its reflected form.
        for (int k = 0; k < 8; ++k) crc = crc & 1 ? (crc >> 1) ^ 0xEDB88320u : crc >> 1;
    }
    crc ^= 0xFFFFFFFFu;
    // PNG stores the CRC high byte first, in bytes 29 to 32.
    for (int k = 0; k < 4; ++k) big_png[29 + k] = static_cast<std::uint8_t>(crc >> (24 - 8 * k));
    // Reading the size still works for such a file; only decoding applies the limit.
    EXPECT_EQ(img::read_size(big_png, img::ImageFormat::png).width, 20000u);
    try {
        decode(big_png);
        ADD_FAILURE() << "a 20000 x 20000 PNG decoded";
    } catch (const img::ImageError& e) {
        // The wording is checked because the pixel data no longer fits the header either: an error
        // about that would mean the limit had not acted first.
        EXPECT_NE(std::string(e.what()).find("memory limit"), std::string::npos) << e.what();
    }

    auto jpeg = fixture_bytes("orient-1.jpg");
    for (std::size_t i = 2; i + 8 < jpeg.size(); ++i) {
        // Looks for a baseline, extended or progressive frame header. After the two marker bytes
        // come two length bytes and the precision, so height starts at i + 5 and width at i + 7;
        // 0xFDE8 = 253 * 256 + 232 = 65000. Without a match the file would decode and the test
        // would report that.
        if (jpeg[i] == 0xFF && (jpeg[i + 1] == 0xC0 || jpeg[i + 1] == 0xC1 || jpeg[i + 1] == 0xC2)) {
            jpeg[i + 5] = 0xFD;  // height 65000
            jpeg[i + 6] = 0xE8;
            jpeg[i + 7] = 0xFD;  // width 65000
            jpeg[i + 8] = 0xE8;
            break;
        }
    }
    try {
        decode(jpeg);
        ADD_FAILURE() << "a 65000 x 65000 JPEG decoded";
    } catch (const img::ImageError& e) {
        EXPECT_NE(std::string(e.what()).find("memory limit"), std::string::npos) << e.what();
    }
}

TEST(ImageOrientation, BrokenContainersAndOddTags) {
    // A JPEG whose first segment runs past the end of the file.
    const std::vector<std::uint8_t> cut = {0xFF, 0xD8, 0xFF, 0xE1, 0x10, 0x00, 'E', 'x'};
    // The segment claims 0x1000 = 4096 bytes in a file of 8. A broken container is an error,
    // unlike an unusable tag inside a sound one.
    EXPECT_THROW(img::read_orientation(cut, img::ImageFormat::jpeg), img::ImageError);
    // An EXIF segment whose TIFF part is garbage reads as upright.
    const std::vector<std::uint8_t> garbage = {0xFF, 0xD8, 0xFF, 0xE1, 0x00, 0x0C, 'E', 'x', 'i',
                                               'f', 0, 0, 'X', 'X', 1, 2, 0xFF, 0xDA};
    // The length 0x000C covers itself (2), the Exif identifier with its two zeros (6) and the four
    // garbage bytes, so the segment is well formed and only its content is not.
    EXPECT_EQ(img::read_orientation(garbage, img::ImageFormat::jpeg), 1);
    // An orientation value outside 1..8 reads as upright.
    auto file = fixture_bytes("orient-6.jpg");
    bool patched = false;
    // An entry is tag (2), type (2), count (4) and value, so the low byte of the value sits at i +
    // 9. The loop stops at the first match.
    for (std::size_t i = 0; i + 10 < file.size() && !patched; ++i) {
        // Big-endian entry: tag 0x0112, type 3, count 1, value 6.
        if (file[i] == 0x01 && file[i + 1] == 0x12 && file[i + 3] == 3 && file[i + 9] == 6) {
            file[i + 9] = 9;
            patched = true;
        }
    }
    // Makes sure the tag was really found and changed; otherwise the next check would be judging
    // the untouched fixture.
    ASSERT_TRUE(patched);
    EXPECT_EQ(img::read_orientation(file, img::ImageFormat::jpeg), 1);
}

namespace {

// A JPEG of paper with noisy strokes (every chroma value occurs) at the
// given chroma sampling.
std::vector<std::uint8_t> noisy_jpeg(std::size_t w, std::size_t h, int subsampling, int flags) {
    std::vector<std::uint8_t> rgb(w * h * 3);
    // Seeding from the size makes the noise repeatable: the same size gives the same pixels on
    // each run.
    unsigned seed = static_cast<unsigned>(w * 131 + h);
    for (std::size_t i = 0; i < w * h; ++i) {
        // Cells of 5 x 3 pixels form diagonals, and one in four is noise: the first cell of the
        // top row is noise, the next three are paper.
        const bool paper = ((i % w) / 5 + (i / w) / 3) % 4 != 0;
        for (int c = 0; c < 3; ++c) {
            // The generator advances for paper too, so the noise depends only on a pixel's
            // position. Unsigned overflow wraps by definition.
            seed = seed * 1103515245u + 12345u;
            // Takes high bits of the seed, as the low bits of such a generator repeat after short
            // periods.
            rgb[i * 3 + c] = paper ? 250 : static_cast<std::uint8_t>(seed >> 23);
        }
    }
    tjhandle handle = tjInitCompress();
    unsigned char* out = nullptr;
    unsigned long size = 0;
    // Pitch 0 means rows without padding, and a null out lets the library allocate the buffer,
    // which tjFree must release. EXPECT is used because ASSERT cannot leave a function that
    // returns a value.
    EXPECT_EQ(tjCompress2(handle, rgb.data(), static_cast<int>(w), 0, static_cast<int>(h), TJPF_RGB, &out, &size,
                          subsampling, 90, flags),
              0);
    std::vector<std::uint8_t> file(out, out + size);
    tjFree(out);
    tjDestroy(handle);
    return file;
}

// Makes the RGB rows as late as the ring allows: only when a band needs
// the slot of an earlier one, and at the end. A slot reused too early
// shows as wrong pixels.
class LateRows final : public img::YccRowSink {
public:
    std::vector<std::uint8_t> rgb;
    // Counts the calls of end(): one for a decode that started, even if it fails, and none for a
    // refused layout.
    int ends = 0;
    // Keeps only a pointer, so the planes must live until end() returns. made_ and ready_ are not
    // reset here: use a new object for each decode.
    void begin(const img::YccPlanes& planes) override {
        planes_ = &planes;
        rgb.assign(planes.width() * planes.height() * 3, 0);
    }
    void before_band(std::size_t band) override { make(planes_->rows_before_band(band)); }
    // Only notes how many rows could be made. Converting them here would hide a slot that is
    // reused too early.
    void bands_done(std::size_t decoded) override { ready_ = planes_->rows_ready(decoded); }
    void end() override {
        ++ends;
        make(ready_);
    }

private:
    // rows is a total counted from the top, not an amount to add. With 16 rows made, make(40)
    // converts the 24 rows from row 16 on; a total already reached does nothing.
    void make(std::size_t rows) {
        // A band never waits for rows that are not ready: no deadlock.
        ASSERT_LE(rows, ready_);
        if (rows <= made_) return;
        planes_->rgb_rows(made_, rows - made_, rgb.data() + made_ * planes_->width() * 3);
        made_ = rows;
    }
    const img::YccPlanes* planes_ = nullptr;
    // Both count rows from the top, and made_ never passes ready_.
    std::size_t ready_ = 0, made_ = 0;
};

}  // namespace

TEST(ImageDecode, JpegPlanesGiveTheCodecsOwnRgb) {
    struct Case {
        std::size_t w, h;
        int subsampling, flags;
    };
    for (const Case c : std::vector<Case>{{5, 3, TJSAMP_420, 0},  // three chroma samples across
                                          {6, 17, TJSAMP_420, 0},
                                          {7, 9, TJSAMP_422, 0},
                                          {1, 1, TJSAMP_444, 0},
                                          {33, 70, TJSAMP_444, 0},
                                          {517, 333, TJSAMP_420, 0},
                                          {301, 777, TJSAMP_420, TJFLAG_PROGRESSIVE},
                                          {518, 1031, TJSAMP_422, 0},  // the ring is reused
                                          {17, 2049, TJSAMP_420, 0},
                                          {1001, 600, TJSAMP_444, TJFLAG_PROGRESSIVE}}) {
        const std::string name = std::to_string(c.w) + "x" + std::to_string(c.h) + " sampling " +
                                 std::to_string(c.subsampling) + " flags " + std::to_string(c.flags);
        const auto file = noisy_jpeg(c.w, c.h, c.subsampling, c.flags);
        LateRows rows;
        // True means the layout was taken on by the plane path and the rows went to the sink.
        ASSERT_TRUE(img::decode_ycc_rows(file, rows)) << name;
        EXPECT_EQ(rows.ends, 1) << name;
        // Equal to the last byte, with no tolerance. Comparing inside EXPECT_TRUE keeps a failure
        // from printing whole images: 517 x 333 alone is 516483 bytes.
        EXPECT_TRUE(rows.rgb == decode(file).pixels) << name;
    }
}

TEST(ImageDecode, OtherJpegLayoutsAreLeftToTheRgbDecoder) {
    for (const auto& [what, file] : std::vector<std::pair<std::string, std::vector<std::uint8_t>>>{
             {"gray", fixture_bytes("gray.jpg")},
             {"cmyk", fixture_bytes("cmyk-red.jpg")},
             {"4:4:0", noisy_jpeg(40, 40, TJSAMP_440, 0)},
             {"4:1:1", noisy_jpeg(40, 40, TJSAMP_411, 0)},
             {"two chroma samples across", noisy_jpeg(4, 40, TJSAMP_420, 0)}}) {
        LateRows rows;
        // A refusal is a false return and not an exception, and end() is not called for it.
        EXPECT_FALSE(img::decode_ycc_rows(file, rows)) << what;
        EXPECT_EQ(rows.ends, 0) << what;
    }
}

TEST(ImageDecode, JpegPlanesOfABrokenFileFailAfterTheirEnd) {
    const auto whole = noisy_jpeg(300, 400, TJSAMP_420, 0);
    // Half the file keeps the headers, so decoding starts and fails only once rows are under way.
    const std::vector<std::uint8_t> cut(whole.begin(), whole.begin() + static_cast<long>(whole.size() / 2));
    LateRows rows;
    EXPECT_THROW(img::decode_ycc_rows(cut, rows), img::ImageError);
    // end() has run although the call threw, so a sink can finish its work before the exception
    // reaches the caller.
    EXPECT_EQ(rows.ends, 1);
}
