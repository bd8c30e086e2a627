// The desktop file write replaces a file whole: a write that fails part-way
// leaves the old contents, never a truncated file.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "platform/fs_write.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

std::string read_all(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class FsWrite : public ::testing::Test {
protected:
    void SetUp() override {
        dir = fs::temp_directory_path() / ("quibbet-fs-write-" + std::to_string(::getpid()));
        fs::remove_all(dir);
        fs::create_directories(dir);
        target = dir / "volume.docx";
        std::ofstream(target, std::ios::binary) << old_contents;
    }
    void TearDown() override { fs::remove_all(dir); }

    const std::string old_contents = std::string(64, 'o');
    fs::path dir;
    fs::path target;
};

TEST_F(FsWrite, ReplacesTheContentsAndKeepsTheMode) {
    ASSERT_EQ(::chmod(target.c_str(), 0600), 0);
    const std::string contents = "new\0bytes"s;
    ASSERT_EQ(quibbet::platform::replace_file_contents(target.string(), contents), std::nullopt);
    EXPECT_EQ(read_all(target), contents);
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
    const auto error = quibbet::platform::replace_file_contents(target.string(), std::string(4096, 'n'));
    ::setrlimit(RLIMIT_FSIZE, &saved);
    ::signal(SIGXFSZ, previous);

    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->rfind("cannot write " + target.string() + ": ", 0), 0u) << *error;
    EXPECT_EQ(read_all(target), old_contents);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
}

TEST_F(FsWrite, MissingFolderFailsWithThePath) {
    const fs::path elsewhere = dir / "missing" / "out.docx";
    const auto error = quibbet::platform::replace_file_contents(elsewhere.string(), "x");
    ASSERT_TRUE(error.has_value());
    EXPECT_NE(error->find(elsewhere.string()), std::string::npos);
    EXPECT_FALSE(fs::exists(elsewhere));
}

}  // namespace
