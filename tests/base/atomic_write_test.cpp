#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <grp.h>
#include <pwd.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <thread>

#include "base/atomic_write.hpp"
#include "base/utf8.hpp"
#include "support/fifo.hpp"
#include "support/test_files.hpp"

namespace quibbet {
namespace {

namespace fs = std::filesystem;
using namespace atomic_write_detail;

using quibbet::testing::read_text;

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
    EXPECT_EQ(read_text(target), "first");
    ASSERT_FALSE(write_atomically(target, std::string_view("")).has_value());
    EXPECT_EQ(read_text(target), "");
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
    EXPECT_EQ(read_text(dir / "bare.txt"), "here");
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
    EXPECT_EQ(read_text(dir / "target-is-folder" / "inside"), "kept");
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
    EXPECT_EQ(read_text(target), "new");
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
        EXPECT_EQ(read_text(row.file), "new") << row.why;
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

// A chain of links is followed as far as the system follows one (40 links);
// one more is a loop to the system, and fails the same way here.
TEST_F(AtomicWriteTest, AChainOfLinksIsFollowedAsFarAsTheSystemFollowsOne) {
    struct Row {
        int links;
        bool saves;
    };
    for (const Row row : {Row{39, true}, Row{40, true}, Row{41, false}}) {
        const fs::path chain = dir / std::to_string(row.links);
        fs::create_directories(chain);
        std::ofstream(chain / "file") << "old";
        for (int i = 0; i < row.links; ++i)
            fs::create_symlink(i + 1 == row.links ? "file" : "l" + std::to_string(i + 1), chain / ("l" + std::to_string(i)));
        // What the system itself does with the chain.
        const int opened = ::open((chain / "l0").c_str(), O_RDONLY | O_CLOEXEC);
        const int open_error = errno;
        if (opened >= 0) ::close(opened);
        ASSERT_EQ(opened >= 0, row.saves) << row.links << " links: the system " << (opened >= 0 ? "follows" : "refuses");
        if (!row.saves) {
            ASSERT_EQ(open_error, ELOOP);
        }

        const auto error = write_atomically(chain / "l0", std::string_view("new"));
        if (row.saves) {
            EXPECT_EQ(error, std::nullopt) << row.links << " links";
            EXPECT_EQ(read_text(chain / "file"), "new") << row.links << " links";
        } else {
            EXPECT_EQ(error, "Too many levels of symbolic links (os error 40)") << row.links << " links";
            EXPECT_EQ(read_text(chain / "file"), "old") << row.links << " links";
        }
        for (int i = 0; i < row.links; ++i) EXPECT_TRUE(fs::is_symlink(chain / ("l" + std::to_string(i))));
        EXPECT_EQ(folder_names(chain).size(), static_cast<std::size_t>(row.links + 1)) << row.links << " links";
    }
}

// Only a regular file is replaced. A FIFO, a device or a socket, named or
// at the end of a link, fails the save with its path and kind and stays as
// it was; a FIFO is never opened, so nothing waits on it.
TEST_F(AtomicWriteTest, OnlyRegularFilesAreReplaced) {
    const bool root = ::geteuid() == 0;
    struct Row {
        const char* kind;
        std::function<std::optional<fs::path>()> make;  // the node, or nothing where it cannot be had
    };
    const Row rows[] = {
        {"a FIFO",
         [&]() -> std::optional<fs::path> {
             testing::make_fifo(dir / "fifo");
             return dir / "fifo";
         }},
        {"a socket",
         [&]() -> std::optional<fs::path> {
             const fs::path at = dir / "socket";
             sockaddr_un address{};
             address.sun_family = AF_UNIX;
             if (at.native().size() >= sizeof address.sun_path) return std::nullopt;
             std::strcpy(address.sun_path, at.c_str());
             const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
             const bool bound = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
             if (fd >= 0) ::close(fd);
             return bound ? std::optional(at) : std::nullopt;
         }},
        // As root a device of the test's own (a fault would replace it, not
        // the system's); otherwise the system's, which this user cannot
        // replace anyway.
        {"a character device",
         [&]() -> std::optional<fs::path> {
             if (!root) return fs::path("/dev/null");
             if (::mknod((dir / "null").c_str(), S_IFCHR | 0666, makedev(1, 3)) != 0) return std::nullopt;
             return dir / "null";
         }},
        {"a block device",
         [&]() -> std::optional<fs::path> {
             if (!root || ::mknod((dir / "block").c_str(), S_IFBLK | 0600, makedev(7, 0)) != 0) return std::nullopt;
             return dir / "block";
         }},
    };
    for (const Row& row : rows) {
        const auto node = row.make();
        if (!node) {
            std::printf("skipped %s: this machine does not let the test make one\n", row.kind);
            continue;
        }
        struct stat before {};
        ASSERT_EQ(::lstat(node->c_str(), &before), 0);
        fs::create_symlink(*node, dir / "link");
        const auto names = folder_names(dir);
        for (const fs::path& target : {*node, dir / "link"}) {
            auto save = [&] { return write_atomically(target, std::string_view("x")); };
            bool waited = false;
            const auto error = S_ISFIFO(before.st_mode) ? testing::without_waiting_on(*node, save, waited) : save();
            EXPECT_FALSE(waited) << row.kind;
            EXPECT_EQ(error, node->string() + " is " + row.kind + ", not a regular file") << target;
            struct stat after {};
            ASSERT_EQ(::lstat(node->c_str(), &after), 0);
            EXPECT_EQ(std::pair(after.st_ino, after.st_mode), std::pair(before.st_ino, before.st_mode)) << target;
            EXPECT_EQ(folder_names(dir), names) << target;
        }
        fs::remove(dir / "link");
        if (node->parent_path() == dir) fs::remove(*node);
    }
}

// A limit holds on the folder the file finally lands in, however the path
// gets there; the library's own cases of a limit, the refusal passed on.
TEST_F(AtomicWriteTest, ALimitIsJudgedOnTheFolderFinallyWritten) {
    fs::create_directories(dir / "home" / "sub");
    fs::create_directories(dir / "outside");
    std::ofstream(dir / "outside" / "a.txt") << "outside";
    fs::create_symlink("../../outside/a.txt", dir / "home" / "sub" / "out");
    fs::create_symlink(dir / "home", dir / "home-link");
    const WriteLimit limit{dir / "home-link", "refused"};
    EXPECT_EQ(write_atomically(dir / "home" / "sub" / "out", std::string_view("x"), limit), "refused");
    EXPECT_EQ(write_atomically(dir / "outside" / "b.txt", std::string_view("x"), limit), "refused");
    EXPECT_EQ(read_text(dir / "outside" / "a.txt"), "outside");
    EXPECT_EQ(folder_names(dir / "outside"), std::vector<std::string>{"a.txt"});
    // The limit's folder may itself be reached through a link.
    EXPECT_EQ(write_atomically(dir / "home" / "sub" / "in.txt", std::string_view("in"), limit), std::nullopt);
    EXPECT_EQ(read_text(dir / "home" / "sub" / "in.txt"), "in");
    EXPECT_EQ(write_atomically(dir / "home" / "x", std::string_view("x"), WriteLimit{dir / "missing", "refused"}),
              "refused");
}

// A folder link that flips between two folders while saves go through it:
// each save's temporary file and rename go through the one folder handle
// it looked at, so no temporary file is ever left behind, and with a limit
// nothing lands in the folder the limit keeps out.
TEST_F(AtomicWriteTest, AFolderLinkFlippingDuringSavesSplitsNoSave) {
    const fs::path home = dir / "home";
    const fs::path inside = home / "a";
    const fs::path outside = dir / "outside";
    fs::create_directories(inside);
    fs::create_directories(outside);
    fs::create_symlink("a", home / "flip");
    std::atomic<bool> stop{false};
    std::thread flipper([&] {
        const fs::path next = home / ".flip-next";
        for (long i = 0; i < 10'000'000 && !stop; ++i) {
            std::error_code ignored;
            fs::remove(next, ignored);
            fs::create_symlink(i % 2 ? fs::path("a") : outside, next, ignored);
            fs::rename(next, home / "flip", ignored);
        }
    });
    const WriteLimit limit{home, "refused"};
    int refused = 0, written = 0;
    std::vector<std::string> other_answers;
    for (int round = 0; round < 2; ++round) {
        for (int save = 0; save < 200; ++save) {
            const auto error = write_atomically(home / "flip" / "s.quibbet", std::string_view("saved"),
                                                round == 0 ? std::optional(limit) : std::nullopt);
            if (!error)
                ++written;
            else if (*error == "refused")
                ++refused;
            else
                other_answers.push_back(*error);
        }
        if (round == 0) {
            EXPECT_TRUE(folder_names(outside).empty()) << "a save landed where the limit keeps it out";
        }
    }
    stop = true;
    flipper.join();
    EXPECT_EQ(other_answers, std::vector<std::string>{});
    EXPECT_GT(written, 0);
    for (const fs::path& folder : {inside, outside})
        for (const auto& name : folder_names(folder)) EXPECT_EQ(name, "s.quibbet") << "left behind in " << folder;
    std::printf("%d saves written, %d refused\n", written, refused);
}

// The output and exit status of a shell command.
std::pair<int, std::string> run(const std::string& command) {
    std::string output;
    FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
    if (!pipe) return {-1, ""};
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) output.append(buffer, n);
    const int status = ::pclose(pipe);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, output};
}

std::string quoted_path(const fs::path& path) { return "'" + path.string() + "'"; }

// A replaced file keeps its access control list and its user attributes; a
// list the new file would take from its folder's default does not widen it.
TEST_F(AtomicWriteTest, TheReplacedFileKeepsItsAccessControlListAndUserAttributes) {
    const auto acl_of = [](const fs::path& path) {
        return run("getfacl --numeric --omit-header --absolute-names " + quoted_path(path)).second;
    };
    const auto user_attributes_of = [](const fs::path& path) {
        return run("getfattr --dump --absolute-names --match='^user\\.' " + quoted_path(path)).second;
    };
    const auto mode_of = [](const fs::path& path) {
        struct stat info {};
        return ::stat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 0;
    };

    // A script only its owner and one other user (65534) may read.
    const fs::path nda = dir / "nda.quibbet";
    std::ofstream(nda) << "old";
    ASSERT_EQ(::chmod(nda.c_str(), 0600), 0);
    const auto [set_status, set_output] = run("setfacl -m u:65534:r " + quoted_path(nda));
    ASSERT_NE(set_status, 127) << "setfacl is missing: scripts/setup.sh installs it";
    if (set_status != 0) GTEST_SKIP() << "this file system takes no access control lists: " << set_output;
    const auto [attr_status, attr_output] = run("setfattr -n user.quibbet.origin -v scan " + quoted_path(nda));
    ASSERT_NE(attr_status, 127) << "setfattr is missing: scripts/setup.sh installs it";
    const bool user_attributes = attr_status == 0;
    if (!user_attributes) std::printf("user attributes not checked: %s\n", attr_output.c_str());
    const std::string acl = acl_of(nda);
    ASSERT_NE(acl.find("user:65534:r--"), std::string::npos) << acl;
    ASSERT_NE(acl.find("group::---"), std::string::npos) << acl;
    const std::string attributes = user_attributes_of(nda);

    ASSERT_EQ(write_atomically(nda, std::string_view("new")), std::nullopt);
    EXPECT_EQ(read_text(nda), "new");
    EXPECT_EQ(acl_of(nda), acl);
    EXPECT_EQ(mode_of(nda), 0640u);  // the group's bits stand for the list's mask
    if (user_attributes) {
        EXPECT_NE(attributes.find("user.quibbet.origin=\"scan\""), std::string::npos) << attributes;
        EXPECT_EQ(user_attributes_of(nda), attributes);
    }

    // A file without a list, in a folder whose default list lets 65534 in:
    // the new file takes no list from the folder.
    fs::create_directories(dir / "shared");
    const fs::path plain = dir / "shared" / "plain.quibbet";
    std::ofstream(plain) << "old";
    ASSERT_EQ(::chmod(plain.c_str(), 0640), 0);
    ASSERT_EQ(run("setfacl -d -m u:65534:rw " + quoted_path(dir / "shared")).first, 0);
    const std::string plain_acl = acl_of(plain);
    ASSERT_EQ(plain_acl.find("user:65534"), std::string::npos) << plain_acl;
    ASSERT_EQ(write_atomically(plain, std::string_view("new")), std::nullopt);
    EXPECT_EQ(acl_of(plain), plain_acl);
    EXPECT_EQ(mode_of(plain), 0640u);
    // A new file there gets the folder's default, as the system gives it.
    ASSERT_EQ(write_atomically(dir / "shared" / "new.quibbet", std::string_view("x")), std::nullopt);
    EXPECT_NE(acl_of(dir / "shared" / "new.quibbet").find("user:65534:rw-"), std::string::npos);
}

// Where the list cannot be given to the new file, its group bits (the
// list's mask) narrow to what the owning group itself had, and no class
// keeps more than a named user or group had, since they fall into one.
TEST(AtomicWriteNames, ModeWithoutTheAccessControlList) {
    // The attribute's form: version 2, then tag, permissions, id per entry.
    const auto acl = [](std::initializer_list<std::array<unsigned, 3>> entries) {
        std::string value{'\x02', '\0', '\0', '\0'};
        for (const auto& [tag, perm, id] : entries)
            for (unsigned v : {tag & 0xFF, tag >> 8, perm & 0xFF, perm >> 8, id & 0xFF, (id >> 8) & 0xFF, (id >> 16) & 0xFF, id >> 24})
                value += static_cast<char>(v);
        return value;
    };
    constexpr unsigned any = 0xFFFFFFFF;
    struct Row {
        const char* why;
        unsigned mode;
        std::optional<std::string> acl;
        unsigned expected;
    };
    const Row rows[] = {
        {"owner and one user: the group had nothing", 0640, acl({{1, 6, any}, {2, 4, 65534}, {4, 0, any}, {0x10, 4, any}, {0x20, 0, any}}), 0600},
        {"the group had read, the mask read and write", 0664, acl({{1, 6, any}, {4, 4, any}, {8, 6, 100}, {0x10, 6, any}, {0x20, 4, any}}), 0644},
        {"the group had all the mask lets through", 0750, acl({{1, 7, any}, {2, 7, 1000}, {4, 7, any}, {0x10, 5, any}, {0x20, 0, any}}), 0750},
        {"a user the list keeps out, others may read", 0664, acl({{1, 6, any}, {2, 0, 1000}, {4, 6, any}, {0x10, 6, any}, {0x20, 4, any}}), 0600},
        {"a group the list lets only read", 0664, acl({{1, 6, any}, {4, 6, any}, {8, 4, 100}, {0x10, 6, any}, {0x20, 4, any}}), 0644},
        {"a list that could not be read", 0664, std::nullopt, 0604},
        {"a list cut short", 0664, std::string("\x02\0\0\0\x04\0", 6), 0604},
    };
    for (const Row& row : rows) EXPECT_EQ(mode_without_acl(listed_access(row.mode, row.acl)), row.expected) << row.why;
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

        const auto error = write_atomically(target, std::string_view("new"));
        if (!root && !(row.mode & 0200)) {
            // Not this user's to write: refused, as writing into it would be.
            EXPECT_EQ(error, "Permission denied (os error 13)") << row.why;
            fs::remove(target);
            fs::remove(dir / "second name");
            continue;
        }
        ASSERT_FALSE(error.has_value()) << row.why;
        struct stat info {};
        ASSERT_EQ(::stat(target.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 07777, row.mode) << row.why;
        if (root) {
            EXPECT_EQ(std::pair(info.st_uid, info.st_gid), std::pair(uid_t{4321}, gid_t{4322})) << row.why;
        }
        EXPECT_EQ(read_text(target), "new") << row.why;
        EXPECT_EQ(read_text(dir / "second name"), "old") << row.why;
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
        EXPECT_EQ(read_text(dir / name), "saved") << name.size() << " bytes";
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
        EXPECT_EQ(read_text(target), "saved") << row.why;
        EXPECT_FALSE(fs::is_symlink(target)) << row.why;
        EXPECT_EQ(read_text(victim), "victim") << row.why;
        EXPECT_FALSE(fs::exists(dir / "created-by-link")) << row.why;
        EXPECT_TRUE(fs::exists(fs::symlink_status(planted))) << row.why << ": the planted name was removed";
        fs::remove_all(planted);
        fs::remove(target);
        EXPECT_EQ(folder_names(dir), std::vector<std::string>{"victim.txt"}) << row.why;
    }
}

// Saves by one user of a file another user owns. The users are spare ids
// that this machine gives nobody, taken on by child processes: only root
// may do that, and the tests run as root in CI.
struct Person {
    std::string name;
    uid_t uid;
    gid_t gid;
    std::vector<gid_t> groups;  // besides `gid`
};

// Runs `act` in a child process that has become `person` for good (its
// groups, then its user) and answers the text `act` answers, or why the
// child could not become it.
std::string as_person(const Person& person, const std::function<std::string()>& act) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return "no pipe";
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(ends[0]);
        std::vector<gid_t> groups = person.groups;
        groups.push_back(person.gid);
        const bool became = ::setgroups(groups.size(), groups.data()) == 0 &&
                            ::setresgid(person.gid, person.gid, person.gid) == 0 &&
                            ::setresuid(person.uid, person.uid, person.uid) == 0;
        const std::string answer = became ? act() : "could not become " + person.name + ": " + std::strerror(errno);
        for (std::size_t at = 0; at < answer.size();) {
            const ssize_t n = ::write(ends[1], answer.data() + at, answer.size() - at);
            if (n <= 0) break;
            at += static_cast<std::size_t>(n);
        }
        ::_exit(0);
    }
    ::close(ends[1]);
    std::string answer;
    char buffer[512];
    for (ssize_t n; (n = ::read(ends[0], buffer, sizeof buffer)) > 0;) answer.append(buffer, static_cast<std::size_t>(n));
    ::close(ends[0]);
    if (child > 0) ::waitpid(child, nullptr, 0);
    return answer;
}

// What `person` may do with the file at `path`, by the system's own check,
// as "rwx" with "-" for each thing it may not.
std::string access_of(const Person& person, const fs::path& path) {
    return as_person(person, [&] {
        std::string bits;
        for (const auto& [flag, letter] : {std::pair{R_OK, 'r'}, std::pair{W_OK, 'w'}, std::pair{X_OK, 'x'}})
            bits += ::faccessat(AT_FDCWD, path.c_str(), flag, AT_EACCESS) == 0 ? letter : '-';
        return bits;
    });
}

// What `person`'s save of `target` answers: "saved" or the failure's text.
std::string save_as(const Person& person, const fs::path& target) {
    return as_person(person, [&] { return write_atomically(target, std::string_view("new")).value_or("saved"); });
}

class SaveByAnotherUserTest : public AtomicWriteTest {
protected:
    void SetUp() override {
        AtomicWriteTest::SetUp();
        if (::geteuid() != 0) GTEST_SKIP() << "only root can act as the other users these saves need";
        // Users base+0 to +6 and groups base+10 to +14 that nobody has.
        for (uid_t candidate : {47100u, 52300u, 58700u}) {
            bool spare = true;
            for (uid_t i = 0; i < 15; ++i) spare = spare && !::getpwuid(candidate + i) && !::getgrgid(candidate + i);
            if (spare) {
                base = candidate;
                break;
            }
        }
        if (base == 0) GTEST_SKIP() << "this machine has no spare user and group ids for the test";
        old_group = base + 10;
        writer_group = base + 11;
        kept_out_group = base + 13;
        owner = {"the old owner", base, old_group, {}};
        writer = {"the writer", base + 1, writer_group, {}};
        people = {
            owner,
            {"the old owner, also in the writer's group", base, old_group, {writer_group}},
            {"a third user in the writer's group", base + 2, writer_group, {}},
            {"a member of the old group", base + 3, old_group, {}},
            {"an outsider", base + 4, base + 12, {}},
            {"a user a list names", base + 5, writer_group, {}},
            {"a member of a group a list names, and of the writer's", base + 6, kept_out_group, {writer_group}},
        };
        fs::permissions(dir, fs::perms(0755));
        shared = dir / "shared";
        fs::create_directories(shared);
        fs::permissions(shared, fs::perms(0777));
        const std::string probe = access_of(people[4], shared);
        if (probe.size() != 3) GTEST_SKIP() << "the system does not let the test act as another user: " << probe;
        if (probe[2] != 'x') GTEST_SKIP() << "the test's folder cannot be reached by other users";
    }

    // A file the test makes as root: its content "old", owner, group, mode
    // and, unless `acl` is empty, the entries of its access control list
    // (as setfacl takes them). False when the file system takes no lists.
    bool make(const fs::path& path, uid_t uid, gid_t gid, mode_t mode, const std::string& acl) {
        std::ofstream(path) << "old";
        EXPECT_EQ(::chown(path.c_str(), uid, gid), 0);
        EXPECT_EQ(::chmod(path.c_str(), mode), 0);
        if (acl.empty()) return true;
        const auto [status, output] = run("setfacl -m '" + acl + "' " + quoted_path(path));
        EXPECT_NE(status, 127) << "setfacl is missing: scripts/setup.sh installs it";
        if (status != 0) std::printf("skipped a case with an access control list: %s\n", output.c_str());
        return status == 0;
    }

    std::string id(std::uint32_t n) const { return std::to_string(n); }

    uid_t base = 0;
    gid_t old_group = 0, writer_group = 0, kept_out_group = 0;
    Person owner, writer;
    std::vector<Person> people;
    fs::path shared;
};

// A user saves a file another user owns, which its group or a list lets it
// write: where the old owner or group cannot be kept, nobody, the writer
// included, may do anything with the new file that they could not do with
// the old one; the writer keeps what it could do.
TEST_F(SaveByAnotherUserTest, ASaveGivesNobodyAccessTheyDidNotHave) {
    const uid_t writer_uid = writer.uid;
    struct Row {
        const char* why;
        uid_t uid;
        gid_t gid;
        mode_t mode;
        std::string acl;
        std::vector<gid_t> writer_groups;
        uid_t new_uid;
        gid_t new_gid;
        mode_t new_mode;
    };
    const Row rows[] = {
        {"the old group lets the writer write", owner.uid, old_group, 0664, "", {old_group},
         writer_uid, old_group, 0664},
        {"the owner had less than its group", owner.uid, old_group, 0460, "", {old_group},
         writer_uid, old_group, 0640},
        {"the writer's own file, in a group it is not in", writer_uid, base + 14, 0664, "", {},
         writer_uid, writer_group, 0644},
        {"a list lets the writer write, the old group is not its", owner.uid, old_group, 0664,
         "u:" + id(writer_uid) + ":rw", {}, writer_uid, writer_group, 0644},
        {"a list lets the writer write, nobody else may read", owner.uid, old_group, 0660,
         "u:" + id(writer_uid) + ":rw", {}, writer_uid, writer_group, 0600},
        {"a list keeps a user and a group out", owner.uid, old_group, 0664,
         "u:" + id(writer_uid) + ":rw,u:" + id(base + 5) + ":-,g:" + id(kept_out_group) + ":-", {},
         writer_uid, writer_group, 0604},
        {"the old group had less than others", owner.uid, old_group, 0604, "u:" + id(writer_uid) + ":rw", {},
         writer_uid, writer_group, 0600},
        {"the writer's own file and group: nothing changes", writer_uid, writer_group, 0640,
         "u:" + id(base + 4) + ":r", {}, writer_uid, writer_group, 0640},
    };
    for (const Row& row : rows) {
        const fs::path target = shared / "script.quibbet";
        if (!make(target, row.uid, row.gid, row.mode, row.acl)) continue;
        Person saver = writer;
        saver.groups = row.writer_groups;
        std::vector<Person> everyone = people;
        everyone.push_back(saver);
        std::vector<std::string> before;
        for (const Person& person : everyone) before.push_back(access_of(person, target));
        const std::string list_before = run("getfacl --numeric --omit-header " + quoted_path(target)).second;

        ASSERT_EQ(save_as(saver, target), "saved") << row.why;
        EXPECT_EQ(read_text(target), "new") << row.why;
        struct stat info {};
        ASSERT_EQ(::stat(target.c_str(), &info), 0);
        EXPECT_EQ(std::pair(info.st_uid, info.st_gid), std::pair(row.new_uid, row.new_gid)) << row.why;
        EXPECT_EQ(info.st_mode & 07777, row.new_mode) << row.why;
        for (std::size_t i = 0; i < everyone.size(); ++i) {
            const std::string after = access_of(everyone[i], target);
            for (std::size_t bit = 0; bit < 3; ++bit)
                EXPECT_FALSE(after[bit] != '-' && before[i][bit] == '-')
                    << row.why << ": " << everyone[i].name << " had " << before[i] << ", now " << after;
            if (&everyone[i] == &everyone.back()) {
                EXPECT_EQ(after, before[i]) << row.why << ": the writer";
            }
        }
        if (row.uid == row.new_uid && row.gid == row.new_gid) {
            EXPECT_EQ(run("getfacl --numeric --omit-header " + quoted_path(target)).second, list_before) << row.why;
        }
        fs::remove(target);
        EXPECT_EQ(folder_names(shared), std::vector<std::string>{}) << row.why;
    }
}

// A save does not replace a file its user may not write, whoever owns it
// and whatever the folder allows: it fails as writing into the file would,
// and the file stays as it was.
TEST_F(SaveByAnotherUserTest, AFileTheWriterMayNotWriteIsNotReplaced) {
    struct Row {
        const char* why;
        uid_t uid;
        gid_t gid;
        mode_t mode;
        std::string acl;
        std::vector<gid_t> writer_groups;
        bool through_link;
    };
    const Row rows[] = {
        {"another user's file it may only read", owner.uid, old_group, 0644, "", {}, false},
        {"its own read-only file", writer.uid, writer_group, 0444, "", {}, false},
        {"its group may only read", owner.uid, old_group, 0640, "", {old_group}, false},
        {"a list lets it only read, though its group may write", owner.uid, old_group, 0664,
         "u:" + id(writer.uid) + ":r", {old_group}, false},
        {"a link to another user's file it may only read", owner.uid, old_group, 0644, "", {}, true},
    };
    for (const Row& row : rows) {
        const fs::path file = shared / "script.quibbet";
        if (!make(file, row.uid, row.gid, row.mode, row.acl)) continue;
        const fs::path target = row.through_link ? shared / "link.quibbet" : file;
        if (row.through_link) fs::create_symlink("script.quibbet", target);
        struct stat before {};
        ASSERT_EQ(::stat(file.c_str(), &before), 0);
        const auto names = folder_names(shared);
        Person saver = writer;
        saver.groups = row.writer_groups;

        EXPECT_EQ(save_as(saver, target), "Permission denied (os error 13)") << row.why;
        EXPECT_EQ(read_text(file), "old") << row.why;
        struct stat after {};
        ASSERT_EQ(::stat(file.c_str(), &after), 0);
        EXPECT_EQ(std::tuple(after.st_ino, after.st_uid, after.st_gid, after.st_mode),
                  std::tuple(before.st_ino, before.st_uid, before.st_gid, before.st_mode))
            << row.why;
        EXPECT_EQ(folder_names(shared), names) << row.why;
        if (row.through_link) {
            EXPECT_TRUE(fs::is_symlink(target)) << row.why;
        }
        fs::remove(target);
        fs::remove(file);
    }
}

}  // namespace
}  // namespace quibbet
