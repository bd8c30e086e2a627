#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <sstream>

#include "base/atomic_write.hpp"
#include "base/utf8.hpp"
#include "support/fifo.hpp"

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

std::vector<std::string> folder_names(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

class AtomicWriteTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir = fs::temp_directory_path() / ("quibbet-atomic-" + std::to_string(::getpid()) + "-" +
                                           ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir);
        fs::create_directories(dir);
    }
    void TearDown() override { fs::remove_all(dir); }
    fs::path dir;
};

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

TEST(AtomicWriteNames, ParentOfTarget) {
    EXPECT_EQ(parent_of("ch01.quibbet"), "");
    EXPECT_EQ(parent_of("scripts/ch01.quibbet"), "scripts");
    EXPECT_EQ(parent_of("/ch01.quibbet"), "/");
    EXPECT_EQ(parent_of("/a/b/"), "/a");
}

TEST(AtomicWriteNames, TemporaryName) {
    EXPECT_EQ(temporary_name("ch01.quibbet", 812, 0), ".ch01.quibbet.tmp.812.0");
    EXPECT_EQ(temporary_name("ch01.quibbet", 812, 17), ".ch01.quibbet.tmp.812.17");
    // A name that is not valid UTF-8 is taken as text with U+FFFD in place.
    EXPECT_EQ(temporary_name("a\xFF" "b", 1, 2), ".a\xEF\xBF\xBD" "b.tmp.1.2");
    // A cut-off sequence is one character, so one U+FFFD.
    EXPECT_EQ(temporary_name("a\xE3\x81" "b", 1, 2), ".a\xEF\xBF\xBD" "b.tmp.1.2");
    EXPECT_EQ(temporary_name("\xE3\x81\x82.txt", 1, 2), ".\xE3\x81\x82.txt.tmp.1.2");
}

// The system takes names of up to 255 bytes; the temporary name must fit
// too, so the target's own part gives way, whole characters at a time.
TEST(AtomicWriteNames, LongNamesAreShortenedToFit) {
    const std::string cjk = [] {
        std::string name;
        for (int i = 0; i < 82; ++i) name += "\u6F22";  // 3 bytes each
        return name + ".quibbet";                       // 254 bytes
    }();
    struct Row {
        const char* why;
        std::string name;
        std::uint64_t counter;
    };
    const Row rows[] = {
        {"ASCII, 255 bytes", std::string(247, 'a') + ".quibbet", 0},
        {"CJK, cut between characters", cjk, 7},
        {"largest counter", cjk, std::numeric_limits<std::uint64_t>::max()},
    };
    for (const Row& row : rows) {
        const std::string tail = ".tmp.4194304." + std::to_string(row.counter);
        const std::string name = temporary_name(row.name, 4194304, row.counter);
        EXPECT_LE(name.size(), max_file_name_bytes) << row.why;
        EXPECT_TRUE(name.ends_with(tail)) << row.why;
        const std::string kept = name.substr(1, name.size() - 1 - tail.size());
        EXPECT_TRUE(row.name.starts_with(kept)) << row.why;
        EXPECT_TRUE(is_valid_utf8(kept)) << row.why << ": cut inside a character";
        EXPECT_GT(kept.size() + 3, max_file_name_bytes - 1 - tail.size()) << row.why << ": cut more than a character";
    }
}

TEST_F(AtomicWriteTest, WritesAndReplaces) {
    const auto target = dir / "ch01.quibbet";
    ASSERT_FALSE(write_atomically(target, std::string_view("first")).has_value());
    EXPECT_EQ(read_file(target), "first");
    ASSERT_FALSE(write_atomically(target, std::string_view("")).has_value());
    EXPECT_EQ(read_file(target), "");
    EXPECT_EQ(folder_names(dir), std::vector<std::string>{"ch01.quibbet"});
}

TEST_F(AtomicWriteTest, CounterAdvancesOncePerNamedCall) {
    const auto before = peek_counter();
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
    const auto leftover = dir / temporary_name("page.png", ::getpid(), peek_counter());
    std::ofstream(leftover) << "stale bytes from a crash, longer than the new content";
    ASSERT_FALSE(write_atomically(target, std::string_view("new")).has_value());
    EXPECT_EQ(read_file(target), "new");
    EXPECT_FALSE(fs::exists(leftover));
}

// Saving through a symbolic link (a script in a synced folder, linked into
// the work folder) replaces the file the link leads to, with its temporary
// file in that file's folder, and leaves the link as it was.
TEST_F(AtomicWriteTest, ALinkStaysALinkAndTheFileItLeadsToIsReplaced) {
    fs::create_directories(dir / "work");
    fs::create_directories(dir / "synced" / "deeper");
    struct Row {
        const char* why;
        fs::path link;
        std::string link_text;
        fs::path file;  // where the content must land
        std::optional<fs::path> via;  // a second link the first leads through
    };
    const Row rows[] = {
        {"relative, into another folder", dir / "work" / "a.quibbet", "../synced/a.quibbet", dir / "synced" / "a.quibbet", {}},
        {"absolute", dir / "work" / "b.quibbet", (dir / "synced" / "b.quibbet").string(), dir / "synced" / "b.quibbet", {}},
        {"beside itself", dir / "synced" / "c.quibbet", "deeper/c.quibbet", dir / "synced" / "deeper" / "c.quibbet", {}},
        {"a link to a link", dir / "work" / "d.quibbet", "../synced/d-link", dir / "synced" / "deeper" / "d.quibbet",
         dir / "synced" / "d-link"},
        {"to a file not there yet", dir / "work" / "e.quibbet", "../synced/e.quibbet", dir / "synced" / "e.quibbet", {}},
    };
    for (const Row& row : rows) {
        if (row.via) fs::create_symlink("deeper/d.quibbet", *row.via);
        if (std::string(row.why) != "to a file not there yet") std::ofstream(row.file) << "old";
        fs::create_symlink(row.link_text, row.link);
        // A folder at the next temporary name beside the link: using it fails.
        const auto beside_link = row.link.parent_path() / temporary_name(row.link.filename().string(), ::getpid(), peek_counter());
        fs::create_directory(beside_link);

        const auto error = write_atomically(row.link, std::string_view("new"));
        EXPECT_FALSE(error.has_value()) << row.why << ": " << error.value_or("");
        EXPECT_TRUE(fs::is_symlink(row.link)) << row.why;
        EXPECT_EQ(fs::read_symlink(row.link).string(), row.link_text) << row.why;
        EXPECT_EQ(read_file(row.file), "new") << row.why;
        fs::remove(beside_link);
    }
    for (const char* folder : {"synced", "synced/deeper"})
        for (const auto& name : folder_names(dir / folder)) EXPECT_FALSE(name.starts_with(".")) << name;
}

TEST_F(AtomicWriteTest, ALoopOfLinksFailsAndTouchesNothing) {
    fs::create_symlink("b", dir / "a");
    fs::create_symlink("a", dir / "b");
    EXPECT_EQ(write_atomically(dir / "a", std::string_view("x")), "Too many levels of symbolic links (os error 40)");
    EXPECT_EQ(folder_names(dir), (std::vector<std::string>{"a", "b"}));
}

// A replaced file keeps its mode (a script under NDA stays 0600), its owner
// and group; a new one gets the user's umask. Other names of the same file
// (hard links) keep the old content whole: a save is never written in place.
TEST_F(AtomicWriteTest, TheReplacedFileKeepsItsModeOwnerAndGroup) {
    struct Row {
        const char* why;
        mode_t mode;
    };
    const Row rows[] = {
        {"owner only", 0600},
        {"group may read", 0640},
        {"executable", 0755},
        {"read-only", 0444},
    };
    const bool root = ::geteuid() == 0;
    for (const Row& row : rows) {
        const auto target = dir / "script.quibbet";
        std::ofstream(target) << "old";
        ASSERT_EQ(::chmod(target.c_str(), row.mode), 0);
        if (root) {
            ASSERT_EQ(::chown(target.c_str(), 4321, 4322), 0);
        }
        fs::create_hard_link(target, dir / "second name");

        ASSERT_FALSE(write_atomically(target, std::string_view("new")).has_value()) << row.why;
        struct stat info {};
        ASSERT_EQ(::stat(target.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 07777, row.mode) << row.why;
        if (root) {
            EXPECT_EQ(std::pair(info.st_uid, info.st_gid), std::pair(uid_t{4321}, gid_t{4322})) << row.why;
        }
        EXPECT_EQ(read_file(target), "new") << row.why;
        EXPECT_EQ(read_file(dir / "second name"), "old") << row.why;
        fs::remove(target);
        fs::remove(dir / "second name");
    }

    const mode_t saved = ::umask(027);
    const auto error = write_atomically(dir / "new.quibbet", std::string_view("x"));
    ::umask(saved);
    ASSERT_FALSE(error.has_value());
    struct stat info {};
    ASSERT_EQ(::stat((dir / "new.quibbet").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0640u);
}

// Any name the system accepts saves: 79 CJK characters and ".quibbet"
// (245 bytes) and the longest ASCII name.
TEST_F(AtomicWriteTest, LongestNamesSave) {
    std::string cjk;
    for (int i = 0; i < 79; ++i) cjk += "\u8A9E";
    for (const std::string& name : {cjk + ".quibbet", std::string(255, 'n')}) {
        const auto error = write_atomically(dir / name, std::string_view("saved"));
        EXPECT_FALSE(error.has_value()) << name.size() << " bytes: " << error.value_or("");
        EXPECT_EQ(read_file(dir / name), "saved") << name.size() << " bytes";
    }
    EXPECT_EQ(folder_names(dir).size(), 2u);
}

// Something planted at the next temporary name in a shared folder is never
// written through or waited on: the write takes the next name, and what was
// planted stays as it was.
TEST_F(AtomicWriteTest, PlantedTemporaryNamesAreSkipped) {
    const auto victim = dir / "victim.txt";
    const auto target = dir / "ch01.quibbet";
    struct Row {
        const char* why;
        std::function<void(const fs::path& at)> plant;
    };
    const Row rows[] = {
        {"a link to another file", [&](const fs::path& at) { fs::create_symlink(victim, at); }},
        {"a dangling link", [&](const fs::path& at) { fs::create_symlink(dir / "created-by-link", at); }},
        {"a second name of another file", [&](const fs::path& at) { fs::create_hard_link(victim, at); }},
        {"a FIFO", [&](const fs::path& at) { testing::make_fifo(at); }},
    };
    for (const Row& row : rows) {
        std::ofstream(victim) << "victim";
        const auto planted = dir / temporary_name("ch01.quibbet", ::getpid(), peek_counter());
        row.plant(planted);
        bool waited = false;
        auto error = testing::without_waiting_on(
            planted, [&] { return write_atomically(target, std::string_view("saved")); }, waited);
        EXPECT_FALSE(waited) << row.why << ": waited on the planted name";
        EXPECT_FALSE(error.has_value()) << row.why << ": " << error.value_or("");
        EXPECT_EQ(read_file(target), "saved") << row.why;
        EXPECT_FALSE(fs::is_symlink(target)) << row.why;
        EXPECT_EQ(read_file(victim), "victim") << row.why;
        EXPECT_FALSE(fs::exists(dir / "created-by-link")) << row.why;
        EXPECT_TRUE(fs::exists(fs::symlink_status(planted))) << row.why << ": the planted name was removed";
        fs::remove_all(planted);
        fs::remove(target);
        EXPECT_EQ(folder_names(dir), std::vector<std::string>{"victim.txt"}) << row.why;
    }
}

}  // namespace
}  // namespace quibbet
