/*
 * Checks that a file is replaced as a whole through a temporary file beside it, and that the path
 * helpers behind this split and build names as expected. The helper tests compare plain strings;
 * the others write in a folder of their own and look at the target's bytes and often at the folder
 * listing, where a forgotten temporary would show. An empty optional means success, and a filled
 * one holds the error text. A counter that lives on between calls goes into the temporary's name,
 * so tests compare it with its value at their start.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <unistd.h>

#include "atomic_write.hpp"

namespace quibbet {
namespace {

namespace fs = std::filesystem;
using namespace atomic_write_detail;

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// A directory iterator promises no order, so the names are sorted to be comparable with a fixed
// list.
std::vector<std::string> folder_names(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

class AtomicWriteTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id and test name keep simultaneous runs apart; the removal below clears what
        // an earlier process with the same id may have left.
        dir = fs::temp_directory_path() / ("quibbet-atomic-" + std::to_string(::getpid()) + "-" +
                                           ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir);
        fs::create_directories(dir);
    }
    void TearDown() override { fs::remove_all(dir); }
    fs::path dir;
};

// Trailing slashes and "." parts are skipped before the last name is taken, so "a/b/./" gives "b".
// A path ending in ".." has no name of its own and gives the empty string.
TEST(AtomicWriteNames, FileNameOfTarget) {
    struct Row {
        const char* target;
        const char* name;
    };
    const Row rows[] = {
        {"scripts/ch01.quibbet", "ch01.quibbet"},
        {"ch01.quibbet", "ch01.quibbet"},
        {"/a/b/", "b"},
        {"/a/b//", "b"},
        {"/a/b/.", "b"},
        {"a/b/./", "b"},
        {"", ""},
        {"/", ""},
        {".", ""},
        {"..", ""},
        {"a/..", ""},
        {"a/../", ""},
    };
    for (const Row& row : rows) EXPECT_EQ(file_name_of(row.target), row.name) << "'" << row.target << "'";
}

// A bare name has an empty parent. A trailing slash does not count as a level: "/a/b/" gives "/a",
// where std::filesystem's parent_path would give "/a/b".
TEST(AtomicWriteNames, ParentOfTarget) {
    EXPECT_EQ(parent_of("ch01.quibbet"), "");
    EXPECT_EQ(parent_of("scripts/ch01.quibbet"), "scripts");
    EXPECT_EQ(parent_of("/ch01.quibbet"), "/");
    EXPECT_EQ(parent_of("/a/b/"), "/a");
}

// The two numbers are the process id and the counter, which keep temporaries of different
// processes and calls apart.
TEST(AtomicWriteNames, TemporaryName) {
    EXPECT_EQ(temporary_name("ch01.quibbet", 812, 0), ".ch01.quibbet.tmp.812.0");
    EXPECT_EQ(temporary_name("ch01.quibbet", 812, 17), ".ch01.quibbet.tmp.812.17");
    // A name that is not valid UTF-8 is taken as text with U+FFFD in place.
    EXPECT_EQ(temporary_name("a\xFF" "b", 1, 2), ".a\xEF\xBF\xBD" "b.tmp.1.2");
    // A cut-off sequence is one character, so one U+FFFD.
    EXPECT_EQ(temporary_name("a\xE3\x81" "b", 1, 2), ".a\xEF\xBF\xBD" "b.tmp.1.2");
    EXPECT_EQ(temporary_name("\xE3\x81\x82.txt", 1, 2), ".\xE3\x81\x82.txt.tmp.1.2");
}

TEST_F(AtomicWriteTest, WritesAndReplaces) {
    const auto target = dir / "ch01.quibbet";
    ASSERT_FALSE(write_atomically(target, std::string_view("first")).has_value());
    EXPECT_EQ(read_file(target), "first");
    // Writing nothing over "first" shows that old bytes do not survive a shorter version.
    ASSERT_FALSE(write_atomically(target, std::string_view("")).has_value());
    EXPECT_EQ(read_file(target), "");
    EXPECT_EQ(folder_names(dir), std::vector<std::string>{"ch01.quibbet"});
}

TEST_F(AtomicWriteTest, CounterAdvancesOncePerNamedCall) {
    const auto before = peek_counter();
    // A target without a file name is refused before a counter value is used up, so only the two
    // successful writes below count.
    EXPECT_EQ(write_atomically("", std::string_view("x")), "path has no file name");
    EXPECT_EQ(write_atomically(dir / "..", std::string_view("x")), "path has no file name");
    EXPECT_EQ(peek_counter(), before);
    EXPECT_FALSE(write_atomically(dir / "a", std::string_view("x")).has_value());
    EXPECT_FALSE(write_atomically(dir / "a", std::string_view("y")).has_value());
    EXPECT_EQ(peek_counter(), before + 2);
}

TEST_F(AtomicWriteTest, BareFileNameUsesTheCurrentFolder) {
    const auto previous = fs::current_path();
    fs::current_path(dir);
    auto error = write_atomically("bare.txt", std::string_view("here"));
    // The current folder belongs to the whole process, so it is restored before any assertion can
    // leave the test and before TearDown removes the folder.
    fs::current_path(previous);
    ASSERT_FALSE(error.has_value()) << *error;
    EXPECT_EQ(read_file(dir / "bare.txt"), "here");
    EXPECT_EQ(folder_names(dir), std::vector<std::string>{"bare.txt"});
}

TEST_F(AtomicWriteTest, FailuresLeaveNothingBehindAndTheTargetUnchanged) {
    // Missing folder: fails at creation.
    EXPECT_EQ(write_atomically(dir / "missing" / "a.txt", std::string_view("x")),
              "No such file or directory (os error 2)");

    // Target is a folder: the rename fails after the temporary was written.
    fs::create_directories(dir / "target-is-folder");
    // The file inside makes the folder non-empty, and reading it back later shows that the failed
    // rename did not touch it.
    std::ofstream(dir / "target-is-folder" / "inside") << "kept";
    auto error = write_atomically(dir / "target-is-folder", std::string_view("x"));
    ASSERT_TRUE(error.has_value());
    EXPECT_NE(error->find("(os error "), std::string::npos) << *error;
    EXPECT_EQ(read_file(dir / "target-is-folder" / "inside"), "kept");
    EXPECT_EQ(folder_names(dir), std::vector<std::string>{"target-is-folder"});

    // A NUL byte would cut the path short and write another file ("a").
    EXPECT_EQ(write_atomically((dir / "a").string() + std::string("\0.txt", 5), std::string_view("x")),
              "file name contained an unexpected NUL byte");
    EXPECT_EQ(folder_names(dir), std::vector<std::string>{"target-is-folder"});
}

TEST_F(AtomicWriteTest, LeftoverTemporaryWithTheSameNameIsReused) {
    const auto target = dir / "page.png";
    // This predicts the name the next write will choose, so no other write may come between this
    // line and that call.
    const auto leftover = dir / temporary_name("page.png", ::getpid(), peek_counter());
    // The old content is longer than "new", so a temporary reused without truncation would leave a
    // visible tail.
    std::ofstream(leftover) << "stale bytes from a crash, longer than the new content";
    ASSERT_FALSE(write_atomically(target, std::string_view("new")).has_value());
    EXPECT_EQ(read_file(target), "new");
    EXPECT_FALSE(fs::exists(leftover));
}

}  // namespace
}  // namespace quibbet
