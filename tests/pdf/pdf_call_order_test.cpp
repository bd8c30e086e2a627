// What the rasteriser asks of the PDF library, and in which order, through
// a library that records the calls on their way to the stand-in. The
// binding is process-wide, so this runs in an executable of its own.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <variant>
#include <vector>

#include "pdf_rasterize/pdfium_binding.hpp"
#include "pdf_rasterize/rasterize.hpp"

namespace fs = std::filesystem;
using namespace quibbet;
using namespace quibbet::pdf;

namespace {

const fs::path fixtures = QUIBBET_PDF_FIXTURES;
const std::vector<fs::path> recording_folders{QUIBBET_RECORDING_PDFIUM_DIR};

struct Recorder {
    void (*note)(const char*) = nullptr;
    void (*calls)(std::vector<std::string>*) = nullptr;
};

// The recording library, bound as the program's PDF library.
Recorder recorder() {
    EXPECT_TRUE(bind_pdfium(recording_folders).ok());
    void* library = dlopen((recording_folders[0] / pdfium_file_name).c_str(), RTLD_NOW | RTLD_NOLOAD);
    EXPECT_NE(library, nullptr);
    Recorder r;
    if (!library) return r;
    r.note = reinterpret_cast<void (*)(const char*)>(dlsym(library, "recorded_pdfium_note"));
    r.calls = reinterpret_cast<void (*)(std::vector<std::string>*)>(dlsym(library, "recorded_pdfium_calls"));
    return r;
}

// Progress messages noted among the library calls.
class NotingChannel : public platform::Channel {
public:
    explicit NotingChannel(Recorder recorder) : recorder_(recorder) {}
    void send(platform::Json message) override {
        const std::string entry = "progress " + message["done"].dump() + "/" + message["total"].dump();
        recorder_.note(entry.c_str());
    }

private:
    Recorder recorder_;
};

}  // namespace

// Every page: loaded, drawn into a new BGRA bitmap of the library's own
// filled with opaque white (flags: annotations, R-G-B-A byte order; form
// fields drawn the same way where the document has a form), the bitmap
// destroyed, the page written (its progress sent) and closed before the
// next page is loaded.
TEST(PdfCallOrder, EachPageIsDrawnIntoAnOpaqueBgraBitmapAndWrittenBeforeTheNextLoads) {
    const Recorder r = recorder();
    ASSERT_TRUE(r.note && r.calls);
    struct Case {
        const char* file;
        int pages;
        bool form;
    };
    for (const Case& c : {Case{"letter-3.pdf", 3, false}, Case{"annotated.pdf", 1, true}}) {
        SCOPED_TRACE(c.file);
        const fs::path out_dir = fs::temp_directory_path() / ("quibbet-pdf-calls-" + std::to_string(::getpid()));
        fs::remove_all(out_dir);
        std::vector<std::string> calls;
        r.calls(&calls);  // nothing before this run

        auto result = rasterize_document(recording_folders, fixtures / c.file, std::nullopt, out_dir, 2.0f,
                                         std::make_shared<NotingChannel>(r));
        fs::remove_all(out_dir);
        ASSERT_TRUE(std::holds_alternative<std::vector<std::string>>(result));

        const std::string total = std::to_string(c.pages);
        std::vector<std::string> expected{"progress 0/" + total};
        for (int page = 0; page < c.pages; ++page) {
            expected.push_back("load page " + std::to_string(page));
            expected.push_back("create bitmap 1224x1584 format 4 with a buffer of its own");
            expected.push_back("fill 0,0 1224x1584 with 0xffffffff");
            expected.push_back("render 0,0 1224x1584 rotation 0 flags 0x11");
            if (c.form) expected.push_back("draw form fields 0,0 1224x1584 rotation 0 flags 0x11");
            expected.push_back("destroy bitmap");
            expected.push_back("progress " + std::to_string(page + 1) + "/" + total);
            expected.push_back("close page");
        }
        expected.push_back("close document");
        r.calls(&calls);
        EXPECT_EQ(calls, expected);
    }
}
