// The desktop file read: bounded before and during the read, never through a
// link where the caller says so, and refusing bytes that cannot be JSON at
// once rather than after reading a whole huge file.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <thread>

#include "platform/fs_read.hpp"
#include "support/fifo.hpp"
#include "support/test_files.hpp"

namespace {

namespace fs = std::filesystem;
using quibbet::platform::PageReadOptions;
using quibbet::platform::read_file_for_page;
using quibbet::testing::write_file;
using quibbet::testing::write_sparse;

class FsRead : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(dir / "doc");
        write_file(dir / "doc" / "journal.json", R"({"docId":"doc"})");
    }

    // The bytes read, or the failure's text after "cannot read <path>: ".
    static std::string outcome(const fs::path& path, const PageReadOptions& options) {
        auto read = read_file_for_page(path.string(), options);
        if (read.ok()) return "read " + std::string(read.value().begin(), read.value().end());
        const std::string prefix = "cannot read " + path.string() + ": ";
        EXPECT_EQ(read.error().rfind(prefix, 0), 0u) << read.error();
        return read.error().substr(prefix.size());
    }
    quibbet::testing::TempDir temp;
    const fs::path dir = temp.path();
};

TEST_F(FsRead, NoFollowRefusesALinkAtTheFileOrItsFolderAndAFileWithOtherNames) {
    write_file(dir / "secret.txt", "the target's text");
    fs::create_directories(dir / "elsewhere");
    write_file(dir / "elsewhere" / "journal.json", "linked folder's text");
    fs::create_directory_symlink(dir / "elsewhere", dir / "linked-folder");
    fs::create_directories(dir / "plain");
    fs::create_symlink(dir / "secret.txt", dir / "plain" / "journal.json");
    fs::create_symlink("../missing", dir / "plain" / "dangling.json");
    fs::create_hard_link(dir / "secret.txt", dir / "plain" / "hard.json");
    // A link higher up (above the file's folder) is the user's own layout, and is followed.
    fs::create_directory_symlink(dir, dir / "up");
    const fs::path up = dir / "up";
    struct Row {
        const char* why;
        fs::path path;
        std::string no_follow;  // the outcome with no_follow
        std::string followed;   // and without
    };
    const Row rows[] = {
        {"a plain file", dir / "doc" / "journal.json", R"(read {"docId":"doc"})", R"(read {"docId":"doc"})"},
        {"the file is a link", dir / "plain" / "journal.json", "it is a symbolic link, which is not followed",
         "read the target's text"},
        {"a dangling link", dir / "plain" / "dangling.json", "it is a symbolic link, which is not followed",
         "No such file or directory"},
        {"the file has another name elsewhere", dir / "plain" / "hard.json",
         "it has other names (hard links), which are not read", "read the target's text"},
        {"its folder is a link", dir / "linked-folder" / "journal.json",
         "its folder is a symbolic link, which is not followed", "read linked folder's text"},
        {"a link above its folder", up / "doc" / "journal.json", R"(read {"docId":"doc"})",
         R"(read {"docId":"doc"})"},
        {"missing", dir / "doc" / "missing.json", "No such file or directory", "No such file or directory"},
        {"a folder", dir / "doc", "not a regular file", "not a regular file"},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(outcome(row.path, {.no_follow = true}), row.no_follow) << row.why;
        EXPECT_EQ(outcome(row.path, {}), row.followed) << row.why;
    }
}

TEST_F(FsRead, NeverWaitsOnAFifoNorReadsADevice) {
    quibbet::testing::make_fifo(dir / "doc" / "pipe");
    for (const bool no_follow : {false, true}) {
        bool waited = false;
        const auto got = quibbet::testing::without_waiting_on(
            dir / "doc" / "pipe", [&] { return outcome(dir / "doc" / "pipe", {.no_follow = no_follow}); }, waited);
        EXPECT_FALSE(waited);
        EXPECT_EQ(got, "not a regular file");
        EXPECT_EQ(outcome("/dev/zero", {.no_follow = no_follow}), "not a regular file");
    }
}

TEST_F(FsRead, ABoundedReadRefusesALargerFileBeforeReadingIt) {
    write_file(dir / "doc" / "at-limit", std::string(1000, 'a'));
    EXPECT_EQ(outcome(dir / "doc" / "at-limit", {.limit = 1000}), "read " + std::string(1000, 'a'));
    EXPECT_EQ(outcome(dir / "doc" / "at-limit", {.limit = 999, .json_text = true}),
              "the file is larger than 999 bytes");
    // Sparse files of NUL bytes: a gigabyte, and far past every bound; each is
    // refused by its length or by its first bytes, never read whole.
    for (const std::uintmax_t size : {std::uintmax_t{1} << 30, std::uintmax_t{64} << 30}) {
        const fs::path huge = dir / "doc" / "huge.json";
        write_sparse(huge, {}, size);
        const PageReadOptions journal{.limit = (std::size_t{1} << 30) + (1 << 16), .no_follow = true, .json_text = true};
        EXPECT_EQ(outcome(huge, journal), size > journal.limit ? "the file is larger than 1073807360 bytes"
                                                               : "not JSON text")
            << size;
        EXPECT_EQ(outcome(huge, {.limit = 4096}), "the file is larger than 4096 bytes") << size;
    }
    // A file whose length says nothing (0 here, for a listing of many lines)
    // is cut off once the read passes the bound.
    const fs::path listing = "/proc/" + std::to_string(::getpid()) + "/maps";
    for (const bool json : {false, true})
        EXPECT_EQ(outcome(listing, {.limit = 100, .no_follow = true, .json_text = json}),
                  "the file is larger than 100 bytes");
}

TEST_F(FsRead, JsonTextRefusesTheControlCharactersJsonNeverHolds) {
    struct Row {
        const char* why;
        std::string bytes;
        bool json;
    };
    const Row rows[] = {
        {"compact", R"({"a":"b\u0000"})", true},
        {"with JSON's whitespace", "{\r\n\t\"a\" : 1\n}", true},
        {"beyond ASCII", "{\"a\":\"漢字 \x7f\"}", true},
        {"a NUL byte", std::string("{\"a\":\"\0\"}", 9), false},
        {"an escape character", "{\"a\":\"\x1b[0m\"}", false},
        {"a form feed", "{\f}", false},
        // Past the first piece read.
        {"a NUL far in", std::string(200'000, ' ') + std::string(1, '\0') + "{}", false},
    };
    for (const Row& row : rows) {
        write_file(dir / "doc" / "j.json", row.bytes);
        EXPECT_EQ(outcome(dir / "doc" / "j.json", {.json_text = true}), row.json ? "read " + row.bytes : "not JSON text")
            << row.why;
        EXPECT_EQ(outcome(dir / "doc" / "j.json", {}), "read " + row.bytes) << row.why;
    }
}

}  // namespace
