// Copying image files into a page folder, directly and through the command.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <fstream>

#include "page_images/page_files.hpp"
#include "shell/dispatch.hpp"
#include "support/fake_application.hpp"
#include "support/fifo.hpp"
#include "support/recording_responder.hpp"
#include "support/test_files.hpp"

namespace quibbet {
namespace {

namespace fs = std::filesystem;
using platform::Json;
using Entries = std::vector<std::optional<std::string>>;

using quibbet::testing::read_text;

// Sorted because a directory iterator gives entries in no set order. It throws when the folder is
// missing, so a check of an empty result also proves that the folder is there.
std::vector<std::string> names_in(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// Each test works in a temporary folder of its own, named after the process and the test, so that
// tests run side by side in several processes don't meet. Sources go into `src`, and pages are
// expected in `out`.
class CopyTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir = fs::temp_directory_path() / ("quibbet-copy-" + std::to_string(::getpid()) + "-" +
                                           ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Pages left under the same name by an earlier process would shift the page numbers the
        // tests expect.
        fs::remove_all(dir);
        fs::create_directories(dir / "src");
        // Only the path is set here. The folder is left for the copy to create, which lets tests
        // check whether it did.
        out = dir / "ch01 Page Images";
    }
    void TearDown() override {
        // Deleting a file needs write and search rights on the folder that holds it, whatever the
        // file's own mode, so the owner's rights on `src` are put back first.
        fs::permissions(dir / "src", fs::perms::owner_all, fs::perm_options::add);
        fs::remove_all(dir);
    }

    // The stream is a temporary that ends with its statement, so the bytes are written out and the
    // file closed before the path is returned.
    std::string source(const std::string& name, const std::string& bytes) {
        std::ofstream(dir / "src" / name, std::ios::binary) << bytes;
        return (dir / "src" / name).string();
    }

    // A failed copy is recorded as a test failure but doesn't stop the test: the caller gets an
    // empty list, so it must assert the size before indexing.
    Entries copy(const std::vector<std::string>& sources) {
        auto result = copy_into_page_folder(sources, out);
        if (!result.ok()) {
            ADD_FAILURE() << result.error();
            return {};
        }
        return result.value();
    }

    // An unexpected success gives an empty text, which then fails the caller's comparison with the
    // expected message too.
    std::string copy_error(const std::vector<std::string>& sources) {
        auto result = copy_into_page_folder(sources, out);
        EXPECT_FALSE(result.ok());
        return result.ok() ? "" : result.error();
    }

    fs::path dir;
    fs::path out;
};

TEST_F(CopyTest, MixedSourcesKeepOrderAndBytes) {
    const std::string jpeg = std::string("\xFF\xD8\xFF\xE0", 4) + "jpeg body";
    const std::string scan = "\x89PNG\r\n\x1A\n scanned, no extension";
    const Entries entries =
        copy({source("a.JPG", jpeg), (dir / "src" / "missing.png").string(), source("scan", scan)});
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0], (out / "page-0001.jpg").string());
    // A missing source keeps its place in the answer but uses up no number: the third source
    // becomes page 2, not page 3.
    EXPECT_EQ(entries[1], std::nullopt);
    EXPECT_EQ(entries[2], (out / "page-0002.png").string());
    EXPECT_EQ(read_text(out / "page-0001.jpg"), jpeg);
    EXPECT_EQ(read_text(out / "page-0002.png"), scan);
    // The sources stay where they were.
    EXPECT_EQ(read_text(dir / "src" / "a.JPG"), jpeg);
}

TEST_F(CopyTest, ExtensionOfTheNewName) {
    // `why` is also the content of the source file. None of these texts is an image, so the `.png`
    // given to names without a usable extension is a fallback, not something found in the bytes.
    struct Row {
        const char* why;
        const char* source_name;
        const char* page_name;
    };
    const Row rows[] = {
        {"lower-cased", "cover.JPeG", "page-0001.jpeg"},
        {"last extension only", "scan.tar.GZ", "page-0002.gz"},
        {"hidden file without extension", ".hidden", "page-0003.png"},
        {"hidden file with extension", ".hidden.WEBP", "page-0004.webp"},
        {"nothing after the dot", "trailing.", "page-0005.png"},
        {"extension not valid UTF-8", "odd.\xFF\xFE", "page-0006.png"},
        {"only ASCII letters are lower-cased", "x.\xC3\x89PS", "page-0007.\xC3\x89ps"},
    };
    // The output folder isn't emptied between rows, so each row's page takes the next number.
    // Adding or moving a row means renumbering those after it.
    for (const Row& row : rows) {
        const Entries entries = copy({source(row.source_name, row.why)});
        ASSERT_EQ(entries.size(), 1u) << row.why;
        EXPECT_EQ(entries[0], (out / row.page_name).string()) << row.why;
        EXPECT_EQ(read_text(out / row.page_name), row.why);
    }
}

TEST_F(CopyTest, NumbersContinueAfterExistingPages) {
    fs::create_directories(out);
    std::ofstream(out / "page-0041.png") << "old";
    // The next number is one above the existing 41; the free numbers from 1 to 40 are not filled.
    const Entries entries = copy({source("a.png", "a")});
    EXPECT_EQ(entries, (Entries{(out / "page-0042.png").string()}));
}

TEST_F(CopyTest, NothingToCopyCreatesNoFolder) {
    EXPECT_EQ(copy({}), Entries{});
    EXPECT_FALSE(fs::exists(out));
    const Entries all_missing = copy({(dir / "src" / "gone.png").string(), (dir / "src" / "gone.jpg").string()});
    EXPECT_EQ(all_missing, (Entries{std::nullopt, std::nullopt}));
    EXPECT_FALSE(fs::exists(out));
}

// A source that exists but cannot be read ends the copy; pages copied
// before it stay, and no name is claimed for it.
TEST_F(CopyTest, UnreadableSourceFailsAndEarlierCopiesStay) {
    const std::string first = source("first.png", "first");
    const std::string later = source("later.png", "later");
    fs::create_directory(dir / "src" / "folder.png");
    // Sources are taken in order: the first is copied, the folder fails, and `later.png` is never
    // reached.
    EXPECT_EQ(copy_error({first, (dir / "src" / "folder.png").string(), later}), "Is a directory (os error 21)");
    EXPECT_EQ(names_in(out), std::vector<std::string>{"page-0001.png"});
    EXPECT_EQ(read_text(out / "page-0001.png"), "first");

    if (::geteuid() != 0) {  // root reads any file whatever its mode
        const std::string locked = source("locked.png", "locked");
        fs::permissions(locked, fs::perms::none);
        // This second copy into the same folder gets `later.png` in as page 2 before the locked
        // file stops it.
        EXPECT_EQ(copy_error({later, locked}), "Permission denied (os error 13)");
        EXPECT_EQ(names_in(out), (std::vector<std::string>{"page-0001.png", "page-0002.png"}));
    }
}

// A page path may name anything: only regular files are read. A FIFO would
// wait for a writer for ever, a device like /dev/zero never ends; each is
// refused at once, and the pages before it stay.
TEST_F(CopyTest, OnlyRegularFilesAreRead) {
    const std::string first = source("first.png", "first");
    const fs::path fifo = dir / "src" / "pipe.png";
    testing::make_fifo(fifo);
    bool waited = false;
    auto result = testing::without_waiting_on(
        fifo, [&] { return copy_into_page_folder({first, fifo.string()}, out); }, waited);
    EXPECT_FALSE(waited) << "the open waited for a writer";
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), "not a regular file");
    EXPECT_EQ(names_in(out), std::vector<std::string>{"page-0001.png"});

    // Reading `/dev/null` would end at once and look like an empty file, so only a check of the
    // file's type can refuse it.
    for (const char* device : {"/dev/zero", "/dev/null"}) {
        EXPECT_EQ(copy_error({device}), "not a regular file") << device;
    }
    EXPECT_EQ(names_in(out), std::vector<std::string>{"page-0001.png"});
}

TEST_F(CopyTest, NulInAPathIsRefusedRatherThanCutShort) {
    const std::string real = source("a.png", "a");
    // The explicit length of 5 keeps the NUL in the string. Cut at that NUL, the path would name
    // the existing `a.png`, and the wrong source would be copied without an error.
    EXPECT_EQ(copy_error({real + std::string("\0.jpg", 5)}), "file name contained an unexpected NUL byte");
    EXPECT_FALSE(fs::exists(out));
}

// Writes fail once a file would pass the process's file-size limit; the
// claimed empty file must not stay behind as a page.
TEST_F(CopyTest, FailedWriteRemovesTheClaimedFile) {
    const std::string big = source("big.png", std::string(4096, 'x'));
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    // By default this signal ends the process. Once it is ignored, the write past the limit fails
    // with an error that the copy can report.
    auto* saved_handler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit limited = saved;
    // Only the soft limit is lowered, so the process may raise it again without privileges. The
    // source of 4096 bytes was written before this and is well over 1024.
    limited.rlim_cur = 1024;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
    auto result = copy_into_page_folder({big}, out);
    ::setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, saved_handler);

    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), "File too large (os error 27)");
    EXPECT_EQ(names_in(out), std::vector<std::string>{});
    // The name is free again for the next copy.
    EXPECT_EQ(copy({big}), (Entries{(out / "page-0001.png").string()}));
}

TEST_F(CopyTest, PathOfAFolderWhoseNameIsNotUtf8ComesBackWithItsBytes) {
    // The page hands the path back to show the page: it must name the file.
    out = dir / "pages-\xFF";
    // The folder's name holds a byte that is not valid UTF-8; replacing it on the way would give a
    // path to a folder that doesn't exist.
    const Entries entries = copy({source("a.png", "a")});
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0], (dir / "pages-\xFF" / "page-0001.png").string());
    EXPECT_TRUE(fs::exists(out / "page-0001.png"));
}

// ---- through the dispatcher ----

class CopyPageImagesCommandTest : public CopyTest {
protected:
    // Sends one command through the dispatcher and waits for its answer, checking that there is
    // exactly one. Without an answer it returns a failed one, so the test goes on to report
    // instead of reading an empty optional.
    testing::RecordingResponder::Answer call(Json args) {
        auto [c, responder] = testing::make_call("copy_page_images", std::move(args), "quibbet-1");
        EXPECT_TRUE(dispatch_command(context, std::move(c)));
        auto answer = responder->wait();
        EXPECT_TRUE(answer.has_value());
        EXPECT_EQ(responder->answers(), 1);
        return answer.value_or(testing::RecordingResponder::Answer{false, "no answer"});
    }

    testing::FakeApplication app;
    SharedStates states;
    platform::BlockingPool pool;
    // Built from the three members above, so it must stay declared after them; it is also
    // destroyed before them.
    DispatchContext context{app, states, pool};
};

TEST_F(CopyPageImagesCommandTest, AnswersPathsAndNullsOrRejects) {
    auto answer = call({{"paths", {source("a.JPG", "a"), (dir / "src" / "missing.png").string(), source("scan", "s")}},
                        {"outDir", out.string()}});
    EXPECT_TRUE(answer.ok);
    // The missing source comes back as a null in its own place, so answers still line up with the
    // paths sent.
    EXPECT_EQ(answer.value, (Json{(out / "page-0001.jpg").string(), nullptr, (out / "page-0002.png").string()}));

    answer = call({{"paths", Json::array()}, {"outDir", (dir / "none").string()}});
    EXPECT_TRUE(answer.ok);
    EXPECT_EQ(answer.value, Json::array());
    EXPECT_FALSE(fs::exists(dir / "none"));

    fs::create_directory(dir / "src" / "folder.png");
    answer = call({{"paths", {(dir / "src" / "folder.png").string()}}, {"outDir", out.string()}});
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.value, "Is a directory (os error 21)");
}

// In each row the other key is valid, so the message can only be about the key that is expected.
// One element of the wrong type is enough to refuse the whole list.
TEST_F(CopyPageImagesCommandTest, ArgumentErrorsNameTheKey) {
    struct Row {
        const char* why;
        Json args;
        const char* key;
    };
    const Row rows[] = {
        {"paths missing", {{"outDir", "x"}}, "`paths`"},
        {"paths not a list", {{"paths", "a.png"}, {"outDir", "x"}}, "`paths`"},
        {"a path that is no text", {{"paths", {"a.png", 3}}, {"outDir", "x"}}, "`paths`"},
        {"outDir missing", {{"paths", Json::array()}}, "`outDir`"},
        {"outDir null", {{"paths", Json::array()}, {"outDir", nullptr}}, "`outDir`"},
    };
    for (const Row& row : rows) {
        // `call` also expects the dispatcher to return true here: bad arguments still count as a
        // handled command, and the error arrives as its answer.
        auto answer = call(row.args);
        EXPECT_FALSE(answer.ok) << row.why;
        // An answer that is no text becomes an empty string, so the searches below fail with the
        // row's name.
        const std::string text = answer.value.is_string() ? answer.value.get<std::string>() : "";
        EXPECT_NE(text.find(row.key), std::string::npos) << row.why << ": " << text;
        EXPECT_NE(text.find("copy_page_images"), std::string::npos) << row.why << ": " << text;
    }
}

}  // namespace
}  // namespace quibbet
