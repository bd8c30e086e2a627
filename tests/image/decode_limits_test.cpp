// Decoding within bounds: a file is read only as far as decoding needs,
// a decode's memory is judged from the header before anything is decoded
// (a multi-scan JPEG's coefficients of the whole image included), and the
// decodes under way share the decoding memory limit.
#include <fcntl.h>
#include <gtest/gtest.h>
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
#include "support/test_files.hpp"

// After <cstdio>: jpeglib.h uses FILE and size_t without including them.
#include <jpeglib.h>

namespace fs = std::filesystem;
using quibbet::testing::TempDir;
using quibbet::testing::bytes_read_so_far;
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
// a header claiming 30000 x 30000 is refused even at 1/8, where the rows
// alone would be 3750 x 3750. A single-scan file of that size at 1/8 keeps
// only bands of blocks, and fails only on its missing data.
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
        {"one scan", Scans::one, true, 30000, 30000, 8, false},
        {"one scan, gray", Scans::one, false, 30000, 30000, 8, false},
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

// Sixteen files of some 700 bytes whose headers claim 65500 x 65500, asked
// at once: each decode at 1/8 needs some 200 MB judged from its header, so
// no more than two run together, and none takes memory for rows its file
// does not hold.
TEST(DecodeMemory, DecodesAtOnceShareTheLimit) {
    std::vector<std::vector<std::uint8_t>> files;
    for (int i = 0; i < 16; ++i) {
        files.push_back(claiming(make_jpeg(16, 16 + i, true, Scans::one), 65500, 65500));
        ASSERT_LT(files.back().size(), 1000u);
    }
    std::vector<std::string> failures(files.size());
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < files.size(); ++i) {
        threads.emplace_back([&, i] {
            failures[i] = failure_of([&] { img::decode_reduced_upright(files[i], img::ImageFormat::jpeg, 8); });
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
    // touch 3.2 GB.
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
