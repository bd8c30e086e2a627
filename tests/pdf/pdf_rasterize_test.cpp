// PDF pages to PNG page images through the stand-in PDF library.
#include <gtest/gtest.h>
#include <png.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

#include "base/atomic_write.hpp"
#include "pdf_rasterize/pdfium_binding.hpp"
#include "pdf_rasterize/rasterize.hpp"
#include "shell/dispatch.hpp"
#include "support/fake_application.hpp"
#include "support/fifo.hpp"
#include "support/recording_responder.hpp"

namespace fs = std::filesystem;
using namespace quibbet;
using namespace quibbet::pdf;
using platform::Json;

namespace {

const fs::path fixtures = QUIBBET_PDF_FIXTURES;
const std::vector<fs::path> library_folders{QUIBBET_PDFIUM_DIR};

// Keeps the progress messages in the order they were sent. The mutex lets the sender and the
// reading test be on different threads.
class RecordingChannel : public platform::Channel {
public:
    void send(Json message) override {
        std::lock_guard lock(mutex_);
        messages_.push_back(std::move(message));
    }
    std::vector<Json> messages() {
        std::lock_guard lock(mutex_);
        return messages_;
    }

private:
    std::mutex mutex_;
    std::vector<Json> messages_;
};

Json progress(int done, int total) { return Json{{"done", done}, {"total", total}}; }

struct Rgba {
    std::size_t width = 0;
    std::size_t height = 0;
    std::vector<std::uint8_t> pixels;
    // Pixels lie row by row from the top, four bytes each: in an image 1224 wide, (400, 600)
    // starts at byte (600 * 1224 + 400) * 4 = 2939200. Both coordinates must lie inside the image.
    std::array<int, 4> at(std::size_t x, std::size_t y) const {
        const auto* p = &pixels[(y * width + x) * 4];
        return {p[0], p[1], p[2], p[3]};
    }
};

// Decodes with libpng's simplified reader. Whatever the file stores is converted to 8-bit RGBA, so
// a test that cares about the stored format has to look at the file's header itself.
Rgba read_png(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), {});
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    EXPECT_TRUE(png_image_begin_read_from_memory(&image, bytes.data(), bytes.size())) << path;
    // Must be set between the two read calls and before PNG_IMAGE_SIZE, which works out the buffer
    // size from the format.
    image.format = PNG_FORMAT_RGBA;
    Rgba out;
    out.width = image.width;
    out.height = image.height;
    out.pixels.resize(PNG_IMAGE_SIZE(image));
    EXPECT_TRUE(png_image_finish_read(&image, nullptr, out.pixels.data(), 0, nullptr)) << path;
    return out;
}

// Gives each test a fresh folder and a recording channel. The helpers read out_dir and channel at
// the time of the call, so a test may replace either one before rendering.
class Rasterize : public ::testing::Test {
protected:
    void SetUp() override {
        // Process id and test name keep parallel runs and different tests out of each other's
        // folders.
        root = fs::temp_directory_path() /
               ("quibbet-pdf-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(root);
        fs::create_directories(root);
        // Named but not created: several tests check that a refused document leaves no output
        // folder behind.
        out_dir = root / "ch01 Page Images";
    }
    void TearDown() override { fs::remove_all(root); }

    // Returns the raw result for tests that expect either outcome or want to choose the scale;
    // pages and failure build on it.
    std::variant<std::vector<std::string>, RasterizeError> run(const fs::path& pdf,
                                                              std::optional<std::string> password = std::nullopt,
                                                              float scale = 2.0f) {
        return rasterize_document(library_folders, pdf, password, out_dir, scale, channel);
    }

    // For documents that should render. An error is recorded as a test failure and gives an empty
    // list, so a caller that uses at(0) then gets an exception rather than a bad read.
    std::vector<std::string> pages(const fs::path& pdf, std::optional<std::string> password = std::nullopt) {
        auto result = run(pdf, std::move(password));
        if (auto* error = std::get_if<RasterizeError>(&result)) {
            ADD_FAILURE() << error->to_json().dump();
            return {};
        }
        return std::get<std::vector<std::string>>(result);
    }

    // The counterpart of pages: a document that renders is the failure here, and a default error
    // is returned so that the caller's checks can go on.
    RasterizeError failure(const fs::path& pdf, std::optional<std::string> password = std::nullopt,
                           float scale = 2.0f) {
        auto result = run(pdf, std::move(password), scale);
        if (!std::holds_alternative<RasterizeError>(result)) {
            ADD_FAILURE() << "rendered " << pdf;
            return {};
        }
        return std::get<RasterizeError>(result);
    }

    fs::path root;
    fs::path out_dir;
    std::shared_ptr<RecordingChannel> channel = std::make_shared<RecordingChannel>();
};

}  // namespace

TEST_F(Rasterize, PageSizeIsCeilingOfPointsTimesScale) {
    struct Case {
        const char* file;
        std::size_t width, height;
    };
    // Letter's 612 x 792 points double exactly. A4's 595.276 x 841.89 give 1190.552 x 1683.78, and
    // both sides are rounded up.
    for (const Case& c : {Case{"letter-3.pdf", 1224, 1584}, Case{"a4.pdf", 1191, 1684}}) {
        // Page numbers continue after the files already in the folder, so it is cleared to start
        // each case at page 1.
        fs::remove_all(out_dir);
        auto written = pages(fixtures / c.file);
        ASSERT_FALSE(written.empty()) << c.file;
        const Rgba image = read_png(written.front());
        EXPECT_EQ(image.width, c.width) << c.file;
        EXPECT_EQ(image.height, c.height) << c.file;
    }
}

// A page turned a quarter by its /Rotate entry is drawn to fill its bitmap
// exactly, also when rounding up stretches its two sides unequally
// (at 0.011, 300 x 100 points give 4 x 2 pixels: 0.96 and 1.44 per inch).
TEST_F(Rasterize, TurnedPageFillsItsBitmap) {
    const std::array<int, 4> black{0, 0, 0, 255}, white{255, 255, 255, 255};
    struct Case {
        float scale;
        std::size_t width, height;
    };
    // At 0.011 the sides come to 3.3 and 1.1 pixels, rounded up to 4 and 2.
    for (const Case& c : {Case{2.0f, 600, 200}, Case{0.011f, 4, 2}}) {
        fs::remove_all(out_dir);
        auto result = run(fixtures / "turned.pdf", std::nullopt, c.scale);
        ASSERT_TRUE(std::holds_alternative<std::vector<std::string>>(result)) << c.scale;
        const Rgba image = read_png(std::get<std::vector<std::string>>(result).at(0));
        ASSERT_EQ(image.width, c.width) << c.scale;
        ASSERT_EQ(image.height, c.height) << c.scale;
        // Checks the top and bottom rows at the outer edges and on both sides of the middle, where
        // black meets white. For the 4 x 2 image these are columns 0 to 3 of both rows, so all
        // eight pixels are covered.
        for (std::size_t y : {std::size_t{0}, c.height - 1}) {
            EXPECT_EQ(image.at(0, y), black) << c.scale;
            EXPECT_EQ(image.at(c.width / 2 - 1, y), black) << c.scale;
            EXPECT_EQ(image.at(c.width / 2, y), white) << c.scale;
            EXPECT_EQ(image.at(c.width - 1, y), white) << c.scale;
        }
    }
}

// The fixtures' PNGs were written by the libpng writer the program used
// before its own encoder; the pages, written as 8-bit RGBA with every pixel
// opaque, must decode to the same pixels.
TEST_F(Rasterize, PagesAreOpaqueRgbaWithThePixelsOfTheEarlierEncoder) {
    for (const char* kind : {"scanned", "vector"}) {
        SCOPED_TRACE(kind);
        fs::remove_all(out_dir);
        // At scale 1 one point is one pixel, which gives the 300 x 400 size checked below.
        auto result = run(fixtures / (std::string(kind) + ".pdf"), std::nullopt, 1.0f);
        ASSERT_TRUE(std::holds_alternative<std::vector<std::string>>(result));
        const auto& written = std::get<std::vector<std::string>>(result);
        ASSERT_EQ(written.size(), 1u);
        std::ifstream file(written[0], std::ios::binary);
        // A PNG starts with an 8-byte signature, then 4 bytes each for chunk length, chunk type,
        // width and height. Bit depth is therefore byte 24 and colour type byte 25. They are read
        // from the raw file because read_png converts the format.
        std::vector<char> header(26);
        file.read(header.data(), 26);
        EXPECT_EQ(header[24], 8);  // bits per sample
        EXPECT_EQ(header[25], PNG_COLOR_TYPE_RGBA);
        const Rgba ours = read_png(written[0]);
        const Rgba earlier = read_png(fixtures / (std::string(kind) + "-page-libpng.png"));
        ASSERT_EQ(ours.width, 300u);
        ASSERT_EQ(ours.height, 400u);
        EXPECT_EQ(ours.width, earlier.width);
        EXPECT_EQ(ours.height, earlier.height);
        EXPECT_TRUE(ours.pixels == earlier.pixels);
        std::size_t translucent = 0;
        // Starts at the first alpha byte and steps over whole pixels, counting those that are not
        // fully opaque.
        for (std::size_t i = 3; i < ours.pixels.size(); i += 4) translucent += ours.pixels[i] != 255;
        EXPECT_EQ(translucent, 0u);
    }
}

TEST(PixelExtent, CeilsInSinglePrecisionAndSaturates) {
    constexpr auto max = std::numeric_limits<std::int32_t>::max();
    constexpr auto min = std::numeric_limits<std::int32_t>::min();
    EXPECT_EQ(pixel_extent(612.0f, 2.0f), 1224);
    EXPECT_EQ(pixel_extent(595.276f, 2.0f), 1191);
    EXPECT_EQ(pixel_extent(841.89f, 2.0f), 1684);
    EXPECT_EQ(pixel_extent(0.1f, 1.0f), 1);
    // Rounding up goes towards zero for negative values, so -0.5 becomes 0 and not -1.
    EXPECT_EQ(pixel_extent(-0.5f, 1.0f), 0);
    // The largest float below 2^31 (2^31 - 128) still fits and must come through unchanged.
    EXPECT_EQ(pixel_extent(2147483520.0f, 1.0f), 2147483520);
    // 2^31 is one more than a 32-bit signed integer can hold, so it is held at the maximum.
    EXPECT_EQ(pixel_extent(2147483648.0f, 1.0f), max);
    // The product is too large even for a float and becomes infinity, which is held at the maximum
    // as well.
    EXPECT_EQ(pixel_extent(1e30f, 1e30f), max);
    // -2^31 is exactly the smallest 32-bit value; the line below goes past it and stays there.
    EXPECT_EQ(pixel_extent(-2147483648.0f, 1.0f), min);
    EXPECT_EQ(pixel_extent(-1e30f, 1.0f), min);
    // Not a number has no nearest limit and gives 0, which later shows up as a bitmap of 0 x 0
    // pixels.
    EXPECT_EQ(pixel_extent(612.0f, std::numeric_limits<float>::quiet_NaN()), 0);
}

TEST_F(Rasterize, PagesAreWrittenInOrderWithProgressAfterEach) {
    auto written = pages(fixtures / "letter-3.pdf");
    EXPECT_EQ(written, (std::vector<std::string>{(out_dir / "page-0001.png").string(),
                                                 (out_dir / "page-0002.png").string(),
                                                 (out_dir / "page-0003.png").string()}));
    // One message before the first page and one after each, so three pages send four.
    EXPECT_EQ(channel->messages(), (std::vector<Json>{progress(0, 3), progress(1, 3), progress(2, 3), progress(3, 3)}));
    // Each page is its own: the pages' text differs, so their images do.
    EXPECT_NE(read_png(written[0]).pixels, read_png(written[1]).pixels);
}

TEST_F(Rasterize, DocumentWithoutPagesReportsZeroOnce) {
    // A document with no pages is a success with an empty list, not an error.
    EXPECT_TRUE(pages(fixtures / "empty.pdf").empty());
    EXPECT_EQ(channel->messages(), std::vector<Json>{progress(0, 0)});
}

TEST_F(Rasterize, NumberingContinuesAfterExistingPages) {
    fs::create_directories(out_dir);
    // The contents are not PNG data: the names alone decide where the numbering goes on.
    for (int n = 1; n <= 4; ++n) std::ofstream(out_dir / ("page-000" + std::to_string(n) + ".png")) << "x";
    EXPECT_EQ(pages(fixtures / "letter-3.pdf"),
              (std::vector<std::string>{(out_dir / "page-0005.png").string(), (out_dir / "page-0006.png").string(),
                                        (out_dir / "page-0007.png").string()}));
}

TEST_F(Rasterize, EncryptedDocumentNeedsTheRightPassword) {
    const fs::path pdf = fixtures / "encrypted.pdf";
    // No password, a wrong one and an empty one must all give the same answer: the code alone,
    // without a message.
    for (const std::optional<std::string>& wrong : {std::optional<std::string>(), std::optional<std::string>("wrong"),
                                                    std::optional<std::string>("")}) {
        const RasterizeError error = failure(pdf, wrong);
        EXPECT_EQ(error.to_json(), Json({{"code", "password"}})) << wrong.value_or("(none)");
    }
    // Progress starts only once the document is open, so the three refused attempts have sent
    // nothing.
    EXPECT_TRUE(channel->messages().empty());
    auto written = pages(pdf, "open sesame");
    ASSERT_EQ(written.size(), 1u);
    // At scale 2 this pixel is the point (200, 300) from the top left. Red there shows that the
    // page was really decrypted and drawn.
    EXPECT_EQ(read_png(written[0]).at(400, 600), (std::array<int, 4>{255, 0, 0, 255}));
}

// The AES-256 handler reads the first 127 bytes of a password; a longer
// one (from a page, so of any length) must neither crash nor be cut short
// differently from the writer that set it.
TEST_F(Rasterize, LongPasswordsUseTheirFirst127Bytes) {
    const fs::path pdf = fixtures / "long-password.pdf";
    std::string password;
    // Five characters of three UTF-8 bytes each make 15 bytes; eight rounds give 120, and the
    // seven digits bring it to 127.
    for (int i = 0; i < 8; ++i) password += "\u30D1\u30B9\u30EF\u30FC\u30C9";  // "パスワード"
    password += "1234567";
    ASSERT_EQ(password.size(), 127u);
    struct Row {
        const char* why;
        std::string password;
        bool opens;
    };
    // The rows that open share the first 127 bytes and differ only after them. Those that fail are
    // one byte short or differ within the first 127.
    const Row rows[] = {
        {"exactly 127 bytes", password, true},
        {"one byte more is ignored", password + "!", true},
        {"a long tail is ignored", password + std::string(4096, 'x'), true},
        {"one byte short", password.substr(0, 126), false},
        {"128 bytes, wrong", std::string(128, 'x'), false},
        {"a megabyte, wrong", std::string(1 << 20, 'x'), false},
    };
    for (const Row& row : rows) {
        auto result = run(pdf, row.password);
        if (row.opens) {
            ASSERT_TRUE(std::holds_alternative<std::vector<std::string>>(result)) << row.why;
            // The output folder is not cleared between rows, so page numbers go on rising; the
            // number of pages is what counts here.
            EXPECT_EQ(std::get<std::vector<std::string>>(result).size(), 1u) << row.why;
        } else {
            ASSERT_TRUE(std::holds_alternative<RasterizeError>(result)) << row.why;
            EXPECT_EQ(std::get<RasterizeError>(result).to_json(), Json({{"code", "password"}})) << row.why;
        }
    }
}

TEST_F(Rasterize, ColoursAnnotationsAndFormFieldsAreDrawnOverOpaqueWhite) {
    // Red square at points (100, 200)-(300, 400) from the top left.
    const Rgba red = read_png(pages(fixtures / "red.pdf").at(0));
    // At scale 2 the square covers x from 200 to 600 and y from 400 to 800. This is its centre,
    // the next pixel checked lies just outside its left edge, and the last is plain page.
    EXPECT_EQ(red.at(400, 600), (std::array<int, 4>{255, 0, 0, 255}));
    EXPECT_EQ(red.at(199, 600), (std::array<int, 4>{255, 255, 255, 255}));
    EXPECT_EQ(red.at(10, 10), (std::array<int, 4>{255, 255, 255, 255}));

    // The same page with and without a square annotation (green) and a text
    // field (blue), both drawn only from their appearance streams.
    const Rgba plain = read_png(pages(fixtures / "not-annotated.pdf").at(0));
    const Rgba annotated = read_png(pages(fixtures / "annotated.pdf").at(0));
    // Point (150, 650) from the top left, inside the square annotation; (800, 1334) below is point
    // (400, 667), inside the text field. Each is white on the plain page and coloured on the
    // other.
    EXPECT_EQ(plain.at(300, 1300), (std::array<int, 4>{255, 255, 255, 255}));
    EXPECT_EQ(annotated.at(300, 1300), (std::array<int, 4>{0, 255, 0, 255}));
    EXPECT_EQ(plain.at(800, 1334), (std::array<int, 4>{255, 255, 255, 255}));
    EXPECT_EQ(annotated.at(800, 1334), (std::array<int, 4>{0, 0, 255, 255}));
    // The page content under them is drawn in both (black square at the corner).
    EXPECT_EQ(plain.at(5, 1580), (std::array<int, 4>{0, 0, 0, 255}));
    EXPECT_EQ(annotated.at(5, 1580), (std::array<int, 4>{0, 0, 0, 255}));

    // Half-transparent blue over the white page, and every pixel opaque.
    const Rgba transparent = read_png(pages(fixtures / "transparency.pdf").at(0));
    const auto blue = transparent.at(200, 200);
    // Half of white's 255 is 127.5, so a rounding step either way is allowed for red and green.
    // Blue is full in both layers and stays exactly 255.
    EXPECT_NEAR(blue[0], 128, 1);
    EXPECT_NEAR(blue[1], 128, 1);
    EXPECT_EQ(blue[2], 255);
    std::size_t translucent = 0;
    for (std::size_t i = 3; i < transparent.pixels.size(); i += 4) translucent += transparent.pixels[i] != 255;
    EXPECT_EQ(translucent, 0u);
}

TEST_F(Rasterize, WriteFailureRemovesTheClaimedFileAndKeepsEarlierPages) {
    // The third page's temporary file cannot be created: a folder holds its name.
    const auto counter = atomic_write_detail::peek_counter();
    // Temporary names carry a counter that goes up with each write: page 1 takes counter, page 2
    // counter + 1, page 3 counter + 2. Another atomic write between reading the counter and
    // rendering would make the blocker miss its page.
    const std::string blocker =
        atomic_write_detail::temporary_name("page-0003.png", static_cast<long>(::getpid()), counter + 2);
    // Also creates the output folder, which the rasteriser then finds already there.
    fs::create_directories(out_dir / blocker);

    const RasterizeError error = failure(fixtures / "letter-3.pdf");
    EXPECT_EQ(error.code, RasterizeError::Code::other);
    EXPECT_NE(error.message.find("os error"), std::string::npos) << error.message;
    EXPECT_GT(fs::file_size(out_dir / "page-0001.png"), 0u);
    EXPECT_GT(fs::file_size(out_dir / "page-0002.png"), 0u);
    // The final name is claimed before the data is written, so a failed write has to remove it
    // again.
    EXPECT_FALSE(fs::exists(out_dir / "page-0003.png"));
    // The last message is 2 of 3: progress counts pages written, not pages begun.
    EXPECT_EQ(channel->messages(), (std::vector<Json>{progress(0, 3), progress(1, 3), progress(2, 3)}));
}

TEST_F(Rasterize, FileNamesNeverPassForPasswordFailures) {
    // A missing file: the system's message, without the path.
    RasterizeError missing = failure(root / "passwords.pdf");
    // The file is called passwords.pdf, so a message that repeated the path would contain
    // "password" and could be taken for a password failure.
    EXPECT_EQ(missing.to_json(), Json({{"code", "other"}, {"message", "No such file or directory (os error 2)"}}));

    // Not a PDF at all.
    std::ofstream(root / "password-list.pdf") << "not a PDF\n";
    RasterizeError garbage = failure(root / "password-list.pdf");
    EXPECT_EQ(garbage.code, RasterizeError::Code::other);
    // Neither the file's name nor its folder may get into the message, for the same reason.
    EXPECT_EQ(garbage.message.find("password"), std::string::npos) << garbage.message;
    EXPECT_EQ(garbage.message.find(root.string()), std::string::npos) << garbage.message;
    EXPECT_FALSE(fs::exists(out_dir));

    // A NUL byte would cut the path short and open another file.
    const fs::path red = fixtures / "red.pdf";
    // The length is given because a string built from the bare literal would stop at the NUL. Up
    // to that byte the path names red.pdf, which exists, so a shortened path would render instead
    // of failing.
    RasterizeError nul = failure(red.string() + std::string("\0.pdf", 5));
    EXPECT_EQ(nul.to_json(), Json({{"code", "other"}, {"message", "file name contained an unexpected NUL byte"}}));
    EXPECT_FALSE(fs::exists(out_dir));
}

// A FIFO (or a device) named as the PDF is refused at once: opening it
// would wait for a writer for ever and hold a pool thread.
TEST_F(Rasterize, OnlyRegularFilesAreOpened) {
    const fs::path fifo = root / "pipe.pdf";
    quibbet::testing::make_fifo(fifo);
    bool waited = false;
    // The helper runs the call and reports through waited whether it blocked on the pipe, so a
    // blocking open shows up as a failed check.
    auto result = quibbet::testing::without_waiting_on(fifo, [&] { return run(fifo); }, waited);
    EXPECT_FALSE(waited) << "the open waited for a writer";
    ASSERT_TRUE(std::holds_alternative<RasterizeError>(result));
    EXPECT_EQ(std::get<RasterizeError>(result).to_json(),
              Json({{"code", "other"}, {"message", "not a regular file"}}));

    // A device that can be read without end is refused by its type, before any reading.
    EXPECT_EQ(failure("/dev/zero").to_json(), Json({{"code", "other"}, {"message", "not a regular file"}}));
    // A folder is not a regular file either, but it keeps the system's own message.
    EXPECT_EQ(failure(root).to_json(), Json({{"code", "other"}, {"message", "Is a directory (os error 21)"}}));
    EXPECT_FALSE(fs::exists(out_dir));
}

// An incomplete UTF-8 sequence in the folder's name is one replacement
// character in the answered path; the page lands in the folder as named.
TEST_F(Rasterize, PathsWhoseNamesAreNotUtf8ComeBackWithTheirBytes) {
    // The first two bytes of a three-byte UTF-8 sequence, so the name is not valid UTF-8.
    out_dir = root / "pages-\xE2\x82";
    // The expected path is built from out_dir itself, so the answer must hold the same two bytes
    // as the folder's name.
    EXPECT_EQ(pages(fixtures / "red.pdf"), std::vector<std::string>{(out_dir / "page-0001.png").string()});
    EXPECT_TRUE(fs::exists(out_dir / "page-0001.png"));
}

TEST_F(Rasterize, PagesTooLargeOrEmptyAreRefusedBeforeRendering) {
    struct Case {
        float scale;
        const char* says;
    };
    // 61200 x 79200 pixels at 4 bytes each need over 19 billion bytes, far past 512 MiB. The 1e30
    // case shows sides held at the 32-bit maximum, NaN gives sides of 0, and a negative scale
    // gives negative sides.
    for (const Case& c : {Case{100.0f, "too large to render: 61200 x 79200 pixels would need more than 512 MiB"},
                          Case{1e30f, "too large to render: 2147483647 x 2147483647 pixels"},
                          Case{std::numeric_limits<float>::quiet_NaN(), "could not create a bitmap of 0 x 0 pixels"},
                          Case{-1.0f, "could not create a bitmap of -612 x -792 pixels"}}) {
        // A new channel for each case, so the progress check below sees the messages of this run
        // alone.
        channel = std::make_shared<RecordingChannel>();
        const RasterizeError error = failure(fixtures / "letter-3.pdf", std::nullopt, c.scale);
        EXPECT_EQ(error.code, RasterizeError::Code::other);
        EXPECT_NE(error.message.find(c.says), std::string::npos) << error.message;
        // The document opened and its three pages were counted, but the first page was refused
        // before anything was drawn.
        EXPECT_EQ(channel->messages(), std::vector<Json>{progress(0, 3)});
    }
    EXPECT_FALSE(fs::exists(out_dir));
}

// Case is ignored and the word may stand anywhere in the text, but it must appear whole:
// "Passwort" and "pass word" do not match.
TEST(IsPasswordError, LowerCasesTheWholeDescription) {
    EXPECT_TRUE(is_password_error("failed to load PDF: password required or incorrect password"));
    EXPECT_TRUE(is_password_error("PASSWORD"));
    // The non-ASCII letter before the word must not disturb the search.
    EXPECT_TRUE(is_password_error("Ungültiges PassWord"));
    EXPECT_FALSE(is_password_error("file not in PDF format or corrupted"));
    EXPECT_FALSE(is_password_error("Passwort"));
    EXPECT_FALSE(is_password_error("pass word"));
    // A byte that is not valid UTF-8 is taken as ordinary text and simply does not match.
    EXPECT_FALSE(is_password_error("bad \xff bytes"));
}

TEST(PdfiumSearchDirs, ResourceFolderFirstThenDevelopmentTree) {
    quibbet::testing::FakeApplication app;
    const fs::path development = fs::path(QUIBBET_SOURCE_DIR) / "resources";
    // With no resource folder set, the development tree is the one place searched.
    EXPECT_EQ(pdfium_search_dirs(app), std::vector<fs::path>{development});
    app.resources = "/opt/quibbet";
    // The resource folder adds two places, its resources subfolder and then itself, both ahead of
    // the development tree.
    EXPECT_EQ(pdfium_search_dirs(app),
              (std::vector<fs::path>{"/opt/quibbet/resources", "/opt/quibbet", development}));
}

TEST_F(Rasterize, CommandAnswersPagesOrRasterizeError) {
    quibbet::testing::FakeApplication app;
    app.resources = QUIBBET_PDFIUM_DIR;
    // The search looks in resources/ below this folder first, so the parent is set for it to
    // arrive back at the library's folder.
    app.resources = app.resources.parent_path();  // the build root, holding resources/
    SharedStates states;
    platform::BlockingPool pool;
    DispatchContext context{app, states, pool};

    // Sends one rasterize_pdf command through the dispatcher and waits for its answer. The channel
    // opener hands out the fixture's channel, so progress can be checked as in the direct tests.
    auto call_with = [&](Json args) {
        auto [call, responder] = quibbet::testing::make_call("rasterize_pdf", std::move(args));
        call.open_channel = [this](std::uint64_t id) -> std::shared_ptr<platform::Channel> {
            // The id is the number in the onProgress marker, which shows that the argument was
            // read and passed on.
            EXPECT_EQ(id, 7u);
            return channel;
        };
        EXPECT_TRUE(dispatch_command(context, std::move(call)));
        auto answer = responder->wait();
        EXPECT_TRUE(answer.has_value());
        // If no answer came, a failed one with a null value stands in, so the checks after the
        // call fail instead of reading an empty optional.
        return answer.value_or(quibbet::testing::RecordingResponder::Answer{false, nullptr});
    };
    const Json on_progress = Json::parse(R"({"__quibbetChannel": 7})");

    // A null password counts as none, and the whole number 2 is accepted as a scale.
    auto done = call_with({{"path", (fixtures / "red.pdf").string()},
                           {"password", nullptr},
                           {"outDir", out_dir.string()},
                           {"scale", 2},
                           {"onProgress", on_progress}});
    EXPECT_TRUE(done.ok);
    EXPECT_EQ(done.value, Json::array({(out_dir / "page-0001.png").string()}));
    EXPECT_EQ(channel->messages(), (std::vector<Json>{progress(0, 1), progress(1, 1)}));

    auto locked = call_with({{"path", (fixtures / "encrypted.pdf").string()},
                             {"password", "nope"},
                             {"outDir", out_dir.string()},
                             {"scale", 2},
                             {"onProgress", on_progress}});
    EXPECT_FALSE(locked.ok);
    // The error comes back as a JSON object whose code a caller can test, here without a message.
    EXPECT_EQ(locked.value, Json({{"code", "password"}}));

    // The scale is a string here, and password is left out altogether. The complaint must be about
    // `scale`, so a missing password is not what is reported.
    auto bad = call_with({{"path", (fixtures / "red.pdf").string()},
                          {"outDir", out_dir.string()},
                          {"scale", "2"},
                          {"onProgress", on_progress}});
    EXPECT_FALSE(bad.ok);
    // Bad arguments are answered with plain text, unlike the object for a rendering error. This
    // has to hold before the next line, since get<std::string> throws on other JSON types.
    ASSERT_TRUE(bad.value.is_string());
    EXPECT_NE(bad.value.get<std::string>().find("`scale`"), std::string::npos) << bad.value;
}
