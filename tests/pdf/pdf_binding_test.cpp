// The one-time binding of the PDF library: searched again after every miss,
// bound for good by the first folder that has the whole library.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <variant>

#include "pdf_rasterize/rasterize.hpp"

namespace fs = std::filesystem;
using namespace quibbet::pdf;

namespace {

struct TempDir {
    fs::path path;
    TempDir() {
        path = fs::temp_directory_path() / ("quibbet-pdf-binding-" + std::to_string(::getpid()));
        fs::remove_all(path);
        fs::create_directories(path);
    }
    ~TempDir() { fs::remove_all(path); }
};

}  // namespace

TEST(PdfiumBinding, MissingLibraryIsSearchedAgainUntilItIsInstalled) {
    TempDir temp;
    // Folder names with a quote and a backslash, which the failure text escapes.
    const fs::path empty = temp.path / "no \"library\" here";
    const fs::path incomplete = temp.path / "in\\complete";
    const fs::path later = temp.path / "later";
    fs::create_directories(empty);
    fs::create_directories(incomplete);
    fs::create_directories(later);
    fs::copy_file(fs::path(QUIBBET_INCOMPLETE_PDFIUM_DIR) / "libpdfium.so", incomplete / "libpdfium.so");
    const std::vector<fs::path> folders{empty, incomplete, later};

    const std::string root = temp.path.string();
    const std::string expected = "Could not load libpdfium from any of: [\"" + root + "/no \\\"library\\\" here\", \"" +
                                 root + "/in\\\\complete\", \"" + root + "/later\"]";
    const fs::path pdf = fs::path(QUIBBET_PDF_FIXTURES) / "red.pdf";
    for (int call = 0; call < 2; ++call) {
        // Bound before the file is opened: a missing file gives the same text.
        const fs::path path = call == 0 ? pdf : temp.path / "missing.pdf";
        auto result = rasterize_document(folders, path, std::nullopt, temp.path / "pages", 2.0f, nullptr);
        ASSERT_TRUE(std::holds_alternative<RasterizeError>(result)) << "call " << call;
        const auto& error = std::get<RasterizeError>(result);
        EXPECT_EQ(error.code, RasterizeError::Code::other);
        EXPECT_EQ(error.message, expected);
        EXPECT_EQ(error.to_json(), (quibbet::platform::Json{{"code", "other"}, {"message", expected}}));
    }
    EXPECT_FALSE(fs::exists(temp.path / "pages"));

    fs::copy_file(fs::path(QUIBBET_PDFIUM_DIR) / "libpdfium.so", later / "libpdfium.so");
    auto result = rasterize_document(folders, pdf, std::nullopt, temp.path / "pages", 2.0f, nullptr);
    ASSERT_TRUE(std::holds_alternative<std::vector<std::string>>(result))
        << std::get<RasterizeError>(result).message;
    EXPECT_EQ(std::get<std::vector<std::string>>(result).size(), 1u);

    // Bound for the rest of the process: the folders no longer matter.
    fs::remove(later / "libpdfium.so");
    auto again = rasterize_document({}, pdf, std::nullopt, temp.path / "pages", 2.0f, nullptr);
    ASSERT_TRUE(std::holds_alternative<std::vector<std::string>>(again));
    EXPECT_EQ(std::get<std::vector<std::string>>(again).size(), 1u);
}
