// The desktop file write replaces a file whole: a write that fails part-way
// leaves the old contents, never a truncated file.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <utility>
#include <vector>
#include <fstream>
#include <iterator>
#include <string>

#include "platform/fs_write.hpp"
#include "platform/permissions.hpp"
#include "support/test_files.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;
using quibbet::WriteLimit;
using quibbet::platform::path_refusal;
using quibbet::platform::replace_file_contents;

using quibbet::testing::read_text;

class FsWrite : public ::testing::Test {
protected:
    void SetUp() override {
        dir = fs::temp_directory_path() / ("quibbet-fs-write-" + std::to_string(::getpid()));
        fs::remove_all(dir);
        fs::create_directories(dir);
        home = dir / "home";
        fs::create_directories(home);
        target = home / "volume.docx";
        std::ofstream(target, std::ios::binary) << old_contents;
    }
    void TearDown() override { fs::remove_all(dir); }

    const std::string old_contents = std::string(64, 'o');
    // What the file service hands the write for a path of the page's.
    WriteLimit limit(const fs::path& path) const { return {home, path_refusal(path.string())}; }

    fs::path dir;
    fs::path home;
    fs::path target;
};

TEST_F(FsWrite, ReplacesTheContentsAndKeepsTheMode) {
    ASSERT_EQ(::chmod(target.c_str(), 0600), 0);
    const std::string contents = "new\0bytes"s;
    ASSERT_EQ(replace_file_contents(target.string(), contents, limit(target)), std::nullopt);
    EXPECT_EQ(read_text(target), contents);
    EXPECT_EQ(fs::status(target).permissions(), fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(FsWrite, FailedWriteLeavesTheOldFileAndNoTemporary) {
    // A file-size limit makes the write fail after its first bytes went out,
    // as a full disk would.
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    auto* const previous = ::signal(SIGXFSZ, SIG_IGN);
    rlimit small = saved;
    small.rlim_cur = 16;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    const auto error = replace_file_contents(target.string(), std::string(4096, 'n'), limit(target));
    ::setrlimit(RLIMIT_FSIZE, &saved);
    ::signal(SIGXFSZ, previous);

    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->rfind("cannot write " + target.string() + ": ", 0), 0u) << *error;
    EXPECT_EQ(read_text(target), old_contents);
    EXPECT_EQ(std::distance(fs::directory_iterator(home), fs::directory_iterator()), 1);
}

TEST_F(FsWrite, MissingFolderFailsWithThePath) {
    const fs::path elsewhere = home / "missing" / "out.docx";
    const auto error = replace_file_contents(elsewhere.string(), "x", limit(elsewhere));
    ASSERT_TRUE(error.has_value());
    EXPECT_NE(error->find(elsewhere.string()), std::string::npos);
    EXPECT_FALSE(fs::exists(elsewhere));
}

// The scope holds on the file finally written: a path below home that
// leads out of it through links is refused as a path outside is, and
// nothing outside is written or made.
TEST_F(FsWrite, APathThatLeadsOutOfHomeIsRefused) {
    const fs::path outside = dir / "outside";
    fs::create_directories(outside);
    fs::create_directories(home / "sub");
    std::ofstream(outside / "kept.txt") << "outside";
    struct Row {
        const char* why;
        fs::path path;  // the page's path, below home
        std::vector<std::pair<fs::path, fs::path>> links;  // link, its text
        std::optional<fs::path> lands;  // where an allowed write lands
    };
    const Row rows[] = {
        {"an absolute link out", home / "abs.txt", {{home / "abs.txt", outside / "kept.txt"}}, {}},
        {"a relative link out", home / "sub" / "rel.txt", {{home / "sub" / "rel.txt", "../../outside/kept.txt"}}, {}},
        {"a dangling link out", home / "dangling.txt", {{home / "dangling.txt", outside / "new.txt"}}, {}},
        {"a chain that ends out", home / "c1.txt",
         {{home / "c1.txt", "sub/c2.txt"}, {home / "sub" / "c2.txt", "../../outside/kept.txt"}}, {}},
        {"a linked folder out", home / "linked" / "kept.txt", {{home / "linked", outside}}, {}},
        {"out and back in", home / "back.txt",
         {{home / "back.txt", outside / "back-link"}, {outside / "back-link", home / "sub" / "back.txt"}},
         home / "sub" / "back.txt"},
        {"a link within home", home / "in.txt", {{home / "in.txt", "sub/in.txt"}}, home / "sub" / "in.txt"},
    };
    for (const Row& row : rows) {
        for (const auto& [link, text] : row.links) fs::create_symlink(text, link);
        const auto error = replace_file_contents(row.path.string(), "new", limit(row.path));
        if (row.lands) {
            EXPECT_EQ(error, std::nullopt) << row.why;
            EXPECT_EQ(read_text(*row.lands), "new") << row.why;
        } else {
            EXPECT_EQ(error, "forbidden path: " + row.path.string()) << row.why;
        }
        EXPECT_EQ(read_text(outside / "kept.txt"), "outside") << row.why;
        for (const auto& [link, text] : row.links) fs::remove(link);
        // Nothing new outside: no file, no temporary file.
        EXPECT_EQ(std::distance(fs::directory_iterator(outside), fs::directory_iterator()), 1) << row.why;
    }
}

}  // namespace
