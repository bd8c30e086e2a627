// Decoding within bounds: a file is read only as far as decoding needs,
// a decode's memory is judged from the header before anything is decoded
// (a multi-scan JPEG's coefficients of the whole image included), and the
// decodes under way share the decoding memory limit.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <zlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csetjmp>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "image/image.hpp"
#include "support/png_writer.hpp"
#include "support/test_files.hpp"

// After <cstdio>: jpeglib.h uses FILE and size_t without including them.
#include <jpeglib.h>

namespace fs = std::filesystem;
using quibbet::testing::TempDir;
using quibbet::testing::bytes_read_so_far;
using quibbet::testing::write_at;
using quibbet::testing::write_sparse;
namespace img = quibbet::image;

namespace {

enum class Scans { one, progressive, per_component };

// A smooth picture as libjpeg writes it: baseline in one scan, progressive,
// or sequential with each component in a scan of its own; colour at 4:2:0
// (libjpeg's default) or gray.
std::vector<std::uint8_t> make_jpeg(std::size_t width, std::size_t height, bool colour, Scans scans) {
    jpeg_compress_struct info{};
    jpeg_error_mgr errors{};
    info.err = jpeg_std_error(&errors);
    jpeg_create_compress(&info);
    unsigned char* out = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&info, &out, &size);
    info.image_width = static_cast<JDIMENSION>(width);
    info.image_height = static_cast<JDIMENSION>(height);
    info.input_components = colour ? 3 : 1;
    info.in_color_space = colour ? JCS_RGB : JCS_GRAYSCALE;
    jpeg_set_defaults(&info);
    jpeg_set_quality(&info, 90, TRUE);
    jpeg_scan_info per_component[3] = {};
    if (scans == Scans::progressive) jpeg_simple_progression(&info);
    if (scans == Scans::per_component) {
        for (int c = 0; c < info.input_components; ++c) {
            per_component[c].comps_in_scan = 1;
            per_component[c].component_index[0] = c;
            per_component[c].Se = 63;
        }
        info.scan_info = per_component;
        info.num_scans = info.input_components;
    }
    jpeg_start_compress(&info, TRUE);
    std::vector<std::uint8_t> row(width * info.input_components);
    for (std::size_t y = 0; y < height; ++y) {
        for (std::size_t i = 0; i < row.size(); ++i) row[i] = static_cast<std::uint8_t>((i * 5 + y * 3) % 256);
        JSAMPROW rows[1] = {row.data()};
        jpeg_write_scanlines(&info, rows, 1);
    }
    jpeg_finish_compress(&info);
    std::vector<std::uint8_t> bytes(out, out + size);
    std::free(out);
    jpeg_destroy_compress(&info);
    return bytes;
}

// The same file with a frame header that claims another size: the body
// stays that of the small picture.
std::vector<std::uint8_t> claiming(std::vector<std::uint8_t> jpeg, std::size_t width, std::size_t height) {
    for (std::size_t i = 2; i + 8 < jpeg.size(); ++i) {
        if (jpeg[i] == 0xFF && jpeg[i + 1] >= 0xC0 && jpeg[i + 1] <= 0xC2) {
            jpeg[i + 5] = static_cast<std::uint8_t>(height >> 8);
            jpeg[i + 6] = static_cast<std::uint8_t>(height);
            jpeg[i + 7] = static_cast<std::uint8_t>(width >> 8);
            jpeg[i + 8] = static_cast<std::uint8_t>(width);
            return jpeg;
        }
    }
    ADD_FAILURE() << "no frame header";
    return jpeg;
}

// A gray progressive 64 x 64 JPEG of `scans` scans: one of DC (a bit a
// block), then first scans of all AC coefficients, each one run of 64 empty
// blocks (coefficients whose scans are done may be sent again from their
// first bit). Without its end marker when `ended` is false.
std::vector<std::uint8_t> scans_jpeg(std::size_t scans, bool ended = true) {
    std::vector<std::uint8_t> out = {0xFF, 0xD8, 0xFF, 0xDB, 0x00, 0x43, 0x00};
    out.insert(out.end(), 64, 1);
    // The frame: 8 bits, 64 x 64, one component sampled 1 x 1 with table 0.
    out.insert(out.end(), {0xFF, 0xC2, 0x00, 0x0B, 0x08, 0x00, 0x40, 0x00, 0x40, 0x01, 0x01, 0x11, 0x00});
    // DC table 0: the one code "0" for a difference of 0; AC table 0: the
    // one code "0" for a run of 2^6 empty blocks.
    for (const std::uint8_t table : {0x00, 0x10}) {
        out.insert(out.end(), {0xFF, 0xC4, 0x00, 0x14, table, 1});
        out.insert(out.end(), 15, 0);
        out.push_back(table == 0x00 ? 0x00 : 0x60);
    }
    out.insert(out.end(), {0xFF, 0xDA, 0x00, 0x08, 0x01, 0x01, 0x00, 0x00, 0x00, 0x00});
    out.insert(out.end(), 8, 0x00);  // 64 blocks of one bit
    for (std::size_t scan = 1; scan < scans; ++scan) {
        // Ss 1, Se 63, Ah 0, Al 0; the code and 6 bits of 0, padded with a 1.
        out.insert(out.end(), {0xFF, 0xDA, 0x00, 0x08, 0x01, 0x01, 0x00, 0x01, 0x3F, 0x00, 0x01});
    }
    if (ended) out.insert(out.end(), {0xFF, 0xD9});
    return out;
}

// The signature and IHDR of a gray 8-bit PNG claiming `width` x `height`
// pixels, then the header of an IDAT chunk of 2 GiB, its data not given.
std::vector<std::uint8_t> png_header(std::uint32_t width, std::uint32_t height) {
    auto file = quibbet::testing::write_png({PNG_COLOR_TYPE_GRAY, 8, 1, 1, {0}});
    file.resize(8 + 25);
    for (int i = 0; i < 4; ++i) {
        file[16 + i] = static_cast<std::uint8_t>(width >> (24 - 8 * i));
        file[20 + i] = static_cast<std::uint8_t>(height >> (24 - 8 * i));
    }
    const std::uint32_t crc = static_cast<std::uint32_t>(crc32(0, file.data() + 12, 17));
    for (int i = 0; i < 4; ++i) file[29 + i] = static_cast<std::uint8_t>(crc >> (24 - 8 * i));
    file.insert(file.end(), {0x7F, 0xFF, 0xFF, 0xFF, 'I', 'D', 'A', 'T'});
    return file;
}

bool about_memory(const std::string& text) { return text.find("memory limit") != std::string::npos; }

// The failure of `decode`, or "" when it decoded.
template <typename Decode>
std::string failure_of(Decode decode) {
    try {
        decode();
        return "";
    } catch (const img::ImageError& e) {
        return e.what();
    }
}

class NoGray final : public img::GrayRowSink {
public:
    void begin(std::size_t, std::size_t) override {}
    std::uint8_t* band(std::size_t, std::size_t) override { return nullptr; }
    void band_done(std::size_t, std::size_t) override {}
};

class NoPlanes final : public img::YccRowSink {
public:
    void begin(const img::YccPlanes&) override {}
    void before_band(std::size_t) override {}
    void bands_done(std::size_t) override {}
    void end() override {}
};

// A line of /proc/self/status or /proc/self/io, as a number.
std::uint64_t proc_self(const char* file, const std::string& key) {
    std::ifstream in(std::string("/proc/self/") + file);
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind(key + ":", 0) == 0) return std::stoull(line.substr(key.size() + 1));
    }
    ADD_FAILURE() << key << " not in /proc/self/" << file;
    return 0;
}

constexpr std::uint64_t gib = 1ull << 30;

}  // namespace

// The decoder of a progressive or multi-scan JPEG keeps the coefficients
// of the whole image, 128 bytes a block, however far the copy is reduced:
// a header claiming 20000 x 20000 is refused even at 1/8, where the rows
// alone would be 2500 x 2500. A single-scan file at 1/8 keeps only bands of
// blocks, but its decode is still the work of every pixel: one whose pixels
// at full size would pass the limit is refused too, one within it fails
// only on its missing data.
TEST(DecodeMemory, AMultiScanFileIsJudgedByItsWholeImageCoefficients) {
    struct Case {
        const char* what;
        Scans scans;
        bool colour;
        std::size_t width, height;
        unsigned reduce;
        bool refused;
    };
    const Case cases[] = {
        {"progressive colour", Scans::progressive, true, 30000, 30000, 8, true},
        {"progressive gray", Scans::progressive, false, 30000, 30000, 8, true},
        {"a scan for each component", Scans::per_component, true, 20000, 20000, 8, true},
        {"progressive page", Scans::progressive, true, 4000, 6000, 8, false},
        {"one scan", Scans::one, true, 30000, 30000, 8, true},
        {"one scan, gray", Scans::one, false, 30000, 30000, 8, true},
        {"one scan within the limit", Scans::one, true, 13000, 13000, 8, false},
        {"one scan, gray, within the limit", Scans::one, false, 13000, 13000, 8, false},
    };
    for (const Case& c : cases) {
        const auto file = claiming(make_jpeg(16, 16, c.colour, c.scans), c.width, c.height);
        const std::string copy = failure_of([&] { img::decode_reduced_upright(file, img::ImageFormat::jpeg, c.reduce); });
        const std::string rows = failure_of([&] { img::decode_rgb(file, img::ImageFormat::jpeg, c.reduce); });
        EXPECT_NE(copy, "") << c.what;  // never decodes: the body is a 16 x 16 picture's
        EXPECT_EQ(about_memory(copy), c.refused) << c.what << ": " << copy;
        EXPECT_EQ(about_memory(rows), c.refused) << c.what << ": " << rows;
    }
    // The full-size decoders of detection and OCR judge the same way.
    const auto gray = claiming(make_jpeg(16, 16, false, Scans::progressive), 30000, 30000);
    NoGray no_gray;
    EXPECT_TRUE(about_memory(failure_of([&] { img::decode_gray_rows(gray, no_gray); })));
    const auto colour = claiming(make_jpeg(16, 16, true, Scans::progressive), 20000, 20000);
    NoPlanes no_planes;
    EXPECT_TRUE(about_memory(failure_of([&] { img::decode_ycc_rows(colour, no_planes); })));
    EXPECT_EQ(img::decode_memory_use().reserved, 0u);
}

// The decoder's memory is capped at what the header was judged to need:
// real multi-scan files decode within it, to the same pixels as the same
// picture in one scan (progression only reorders the coefficients).
TEST(DecodeMemory, MultiScanFilesDecodeWithinTheirJudgedNeed) {
    struct Size {
        std::size_t width, height;
        bool colour;
    };
    for (const Size size : {Size{300, 200, true}, Size{97, 61, false}, Size{1029, 77, true}}) {
        const auto one = make_jpeg(size.width, size.height, size.colour, Scans::one);
        for (const Scans scans : {Scans::progressive, Scans::per_component}) {
            const auto file = make_jpeg(size.width, size.height, size.colour, scans);
            for (unsigned reduce : {1u, 2u, 8u}) {
                const std::string what = std::to_string(size.width) + " x " + std::to_string(size.height) + " / " +
                                         std::to_string(reduce) + (scans == Scans::progressive ? " progressive" : "");
                EXPECT_EQ(img::decode_rgb(file, img::ImageFormat::jpeg, reduce).pixels,
                          img::decode_rgb(one, img::ImageFormat::jpeg, reduce).pixels)
                    << what;
                EXPECT_EQ(img::decode_reduced_upright(file, img::ImageFormat::jpeg, reduce).pixels,
                          img::decode_reduced_upright(one, img::ImageFormat::jpeg, reduce).pixels)
                    << what;
            }
        }
    }
}

// Sixteen files of some 700 bytes whose headers claim 9000 x 9000, asked
// at once: each decode needs some 240 MB judged from its header, so no more
// than two run together, and none takes memory for rows its file does not
// hold.
TEST(DecodeMemory, DecodesAtOnceShareTheLimit) {
    std::vector<std::vector<std::uint8_t>> files;
    for (int i = 0; i < 16; ++i) {
        files.push_back(claiming(make_jpeg(16, 16 + i, true, Scans::one), 9000, 9000));
        ASSERT_LT(files.back().size(), 1000u);
    }
    std::vector<std::string> failures(files.size());
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < files.size(); ++i) {
        threads.emplace_back([&, i] {
            failures[i] = failure_of([&] { img::decode_reduced_upright(files[i], img::ImageFormat::jpeg, 1); });
        });
    }
    for (auto& thread : threads) thread.join();
    for (const auto& failure : failures) {
        EXPECT_NE(failure, "");
        EXPECT_FALSE(about_memory(failure)) << failure;  // each fits the limit alone
    }
    const auto use = img::decode_memory_use();
    EXPECT_EQ(use.reserved, 0u);
    EXPECT_GT(use.peak, 200u << 20);
    EXPECT_LE(use.peak, img::decode_memory_limit);
    // The most this process ever held (kB); 16 such decodes unbounded would
    // touch 3.9 GB.
    EXPECT_LT(proc_self("status", "VmHWM") * 1024, img::decode_memory_limit);
}

// A decode waits for its share while others hold the budget, then runs.
TEST(DecodeMemory, ADecodeWaitsForItsShare) {
    const auto page = make_jpeg(64, 48, true, Scans::one);
    const auto expected = img::decode_reduced_upright(page, img::ImageFormat::jpeg, 2).pixels;
    auto held = img::reserve_decode_memory(img::decode_memory_limit);
    std::atomic<bool> done{false};
    std::vector<std::uint8_t> pixels;
    std::thread decode([&] {
        pixels = img::decode_reduced_upright(page, img::ImageFormat::jpeg, 2).pixels;
        done = true;
    });
    while (img::decode_memory_use().waiting == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_FALSE(done);
    held = img::DecodeReservation();  // given back
    decode.join();
    EXPECT_EQ(pixels, expected);
    EXPECT_EQ(img::decode_memory_use().reserved, 0u);
}

// A file is read as decoding asks: a page followed by a 64 GiB hole gives
// its size and its copy after reading a few kilobytes, and a file of
// nothing but the hole is no image, told from its first bytes.
TEST(ImageBytes, AFileIsReadOnlyAsFarAsDecodingNeeds) {
    TempDir temp;
    const img::RgbImage picture{std::vector<std::uint8_t>(64 * 48 * 3, 90), 64, 48};
    struct Case {
        const char* name;
        std::vector<std::uint8_t> bytes;
        img::ImageFormat format;
    };
    const Case cases[] = {
        {"page.jpg", img::encode_jpeg(picture, 90), img::ImageFormat::jpeg},
        {"progressive.jpg", make_jpeg(64, 48, true, Scans::progressive), img::ImageFormat::jpeg},
        {"page.png", img::encode_png(picture), img::ImageFormat::png},
        {"hole.jpg", {}, img::ImageFormat::unknown},
    };
    for (const Case& c : cases) {
        const fs::path path = temp.path() / c.name;
        write_sparse(path, c.bytes, 64 * gib);
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        img::FileBytes file(fd, 64 * gib);
        const std::uint64_t before = bytes_read_so_far();
        const auto format = img::sniff_format(file);
        EXPECT_EQ(format, c.format) << c.name;
        if (format != img::ImageFormat::unknown) {
            const auto size = img::upright_size(file, format);
            EXPECT_EQ(size.width, 64u) << c.name;
            EXPECT_EQ(size.height, 48u) << c.name;
            const auto copy = img::reduced_upright_jpeg(file, format, 2, 90, img::read_orientation(file, format));
            EXPECT_EQ(img::read_size(copy, img::ImageFormat::jpeg).width, 32u) << c.name;
        }
        EXPECT_LT(bytes_read_so_far() - before, 1u << 20) << c.name;
        ::close(fd);
    }
}

// Small files that ask for far more than they hold are answered from their
// headers and the bytes the picture needs, never read through: a file's
// size (what the page asks first) and its copy at 1/8 together read a few
// megabytes at most (a 64 KiB read where each skipped chunk ends), whatever
// holes the file holds or the header claims.
TEST(ImageBytes, SmallHostileFilesAreAnsweredFromWhatThePictureNeeds) {
    TempDir temp;
    const img::RgbImage picture{std::vector<std::uint8_t>(1000 * 1500 * 3, 90), 1000, 1500};
    const auto page_jpeg = img::encode_jpeg(picture, 90);
    const auto page_png = quibbet::testing::write_png({PNG_COLOR_TYPE_GRAY, 8, 64, 48, std::vector<std::uint8_t>(64 * 48, 7)});
    using Bytes = std::vector<std::uint8_t>;
    struct Piece {
        std::uint64_t at;
        Bytes bytes;
    };
    struct Case {
        const char* name;
        std::vector<Piece> pieces;  // over holes, up to the end of the last
        std::size_t width, height;  // the size read, 0 when the header is refused
        const char* copy_failure;   // a part of the copy's failure, or nullptr
    };
    // A page whose end marker lies 32 GiB after its last row.
    const std::uint64_t far = 32 * gib;
    Bytes rows(page_jpeg.begin(), page_jpeg.end() - 2);
    // 16 unknown chunks of 2 GiB (holes) between the header and the pixels.
    std::vector<Piece> chunks = {{0, Bytes(page_png.begin(), page_png.begin() + 33)}};
    std::uint64_t at = 33;
    for (int i = 0; i < 16; ++i) {
        chunks.push_back({at, {0x7F, 0xFF, 0xFF, 0xFF, 'q', 'u', 'I', 'b'}});
        at += 12 + 0x7FFFFFFFull;
    }
    chunks.push_back({at, Bytes(page_png.begin() + 33, page_png.end())});
    const auto claim = claiming(make_jpeg(16, 16, true, Scans::one), 65500, 65500);
    const std::size_t sos = claim.size() - 2 - 2 - 0x0C;  // libjpeg's colour scan header: 12 bytes
    const Case cases[] = {
        {"end marker far after the rows", {{0, rows}, {far, {0xFF, 0xD9}}}, 1000, 1500, nullptr},
        {"unknown chunks of holes", chunks, 64, 48, nullptr},
        {"65500 x 65500 over a hole", {{0, Bytes(claim.begin(), claim.begin() + sos + 14)}, {8 * gib, {0xFF, 0xD9}}},
         65500, 65500, "memory limit"},
        {"progressive, a hole after its last scan", {{0, scans_jpeg(10, false)}, {far, {0xFF, 0xD9}}}, 64, 64,
         "outside its segments"},
        {"a hole between its segments", {{0, Bytes(claim.begin(), claim.begin() + 2)}, {far, Bytes(claim.begin() + 2, claim.end())}},
         0, 0, nullptr},
        {"1 x 170000000 PNG over a hole", {{0, png_header(1, 170000000)}, {gib, {0}}}, 1, 170000000, "too large for JPEG"},
        {"600000 x 200 PNG over a hole", {{0, png_header(600000, 200)}, {gib, {0}}}, 600000, 200, "too large for JPEG"},
    };
    for (const Case& c : cases) {
        const fs::path path = temp.path() / "page";
        write_sparse(path, {}, 0);
        for (const Piece& piece : c.pieces) write_at(path, piece.at, piece.bytes);
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        img::FileBytes file(fd, fs::file_size(path));
        const std::uint64_t before = bytes_read_so_far();
        const auto format = img::sniff_format(file);
        std::string size_failure;
        img::UprightSize size;
        try {
            size = img::read_upright_size(file, format);
        } catch (const img::ImageError& e) {
            size_failure = e.what();
        }
        EXPECT_EQ(size.width, c.width) << c.name << ": " << size_failure;
        EXPECT_EQ(size.height, c.height) << c.name;
        if (c.width != 0) {
            const std::string copy = failure_of([&] { img::reduced_upright_jpeg(file, format, 8, 90, 1); });
            if (c.copy_failure)
                EXPECT_NE(copy.find(c.copy_failure), std::string::npos) << c.name << ": " << copy;
            else
                EXPECT_EQ(copy, "") << c.name;
        }
        EXPECT_LT(bytes_read_so_far() - before, 4u << 20) << c.name;
        EXPECT_EQ(img::decode_memory_use().reserved, 0u);
        ::close(fd);
    }
}

// Each scan of a progressive JPEG is a pass over every block, however few
// bytes it takes: a file of more scans than any encoder writes is refused
// by every decoder, one of the most allowed decodes as the same picture as
// a file of a few.
TEST(DecodeLimits, AJpegOfTooManyScansIsRefused) {
    const auto few = img::decode_rgb(scans_jpeg(3), img::ImageFormat::jpeg);
    struct Gray final : img::GrayRowSink {
        std::vector<std::uint8_t> rows;
        void begin(std::size_t width, std::size_t height) override { rows.resize(width * height); }
        std::uint8_t* band(std::size_t first, std::size_t) override { return rows.data() + first * 64; }
        void band_done(std::size_t, std::size_t) override {}
    };
    for (const std::size_t scans : {img::max_jpeg_scans, img::max_jpeg_scans + 1, std::size_t{20000}}) {
        const auto file = scans_jpeg(scans);
        const bool refused = scans > img::max_jpeg_scans;
        const std::string what = std::to_string(scans) + " scans";
        for (const unsigned reduce : {1u, 8u}) {
            const std::string copy = failure_of([&] { img::decode_reduced_upright(file, img::ImageFormat::jpeg, reduce); });
            EXPECT_EQ(copy.find("scans") != std::string::npos, refused) << what << ": " << copy;
        }
        Gray gray;
        const std::string rows = failure_of([&] { img::decode_gray_rows(file, gray); });
        EXPECT_EQ(rows.find("scans") != std::string::npos, refused) << what << ": " << rows;
        if (!refused) {
            EXPECT_EQ(img::decode_rgb(file, img::ImageFormat::jpeg).pixels, few.pixels) << what;
            EXPECT_EQ(gray.rows.size(), 64u * 64u);
        }
    }
}

// Bytes that cannot be read, or that end before the size given, fail as
// image errors.
TEST(ImageBytes, ReadFailuresAreImageErrors) {
    TempDir temp;
    const auto page = make_jpeg(64, 48, true, Scans::one);
    const fs::path path = temp.path() / "page.jpg";
    // Cut short since it was looked at.
    write_sparse(path, std::vector<std::uint8_t>(page.begin(), page.begin() + page.size() / 2), page.size() / 2);
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    const int folder = ::open(temp.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_GE(folder, 0);
    struct Case {
        const char* what;
        int fd;
        img::ImageFormat format;
    };
    const Case cases[] = {
        {"a folder", folder, img::ImageFormat::jpeg},
        {"a folder", folder, img::ImageFormat::png},
        {"a JPEG shorter than its size", fd, img::ImageFormat::jpeg},
    };
    for (const Case& c : cases) {
        img::FileBytes file(c.fd, page.size());
        EXPECT_THROW(img::reduced_upright_jpeg(file, c.format, 2, 90, img::read_orientation(file, c.format)),
                     img::ImageError)
            << c.what;
        EXPECT_EQ(img::decode_memory_use().reserved, 0u);
    }
    ::close(fd);
    ::close(folder);
}
