// The desktop file write replaces a file whole: a write that fails part-way
// leaves the old contents, never a truncated file.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <optional>
#include <set>
#include <thread>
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
using quibbet::platform::make_folder;
using quibbet::platform::path_refusal;
using quibbet::platform::remove_path;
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

// Everything below `folder`, links as links (none followed).
std::set<std::string> tree_of(const fs::path& folder) {
    std::set<std::string> found;
    for (const auto& entry : fs::recursive_directory_iterator(folder))
        found.insert(fs::relative(entry.path(), folder).string() + (entry.is_symlink() ? " (link)" : ""));
    return found;
}

enum class Change { remove, remove_all, mkdir, mkdir_all };

std::optional<std::string> change(Change kind, const fs::path& path, const WriteLimit& limit) {
    switch (kind) {
        case Change::remove: return remove_path(path.string(), false, limit);
        case Change::remove_all: return remove_path(path.string(), true, limit);
        case Change::mkdir: return make_folder(path.string(), false, limit);
        case Change::mkdir_all: return make_folder(path.string(), true, limit);
    }
    return std::nullopt;
}

// A removal or a new folder lands where the system finds the folder it acts
// in, links followed: below home it is made; one that leads out of home is
// refused as a path outside is, and nothing outside changes. A removal never
// follows the name it removes nor any link inside a folder it removes whole.
TEST_F(FsWrite, RemovalsAndNewFoldersLandOnlyInHome) {
    const fs::path outside = dir / "outside";
    struct Row {
        const char* why;
        Change kind;
        fs::path path;
        std::vector<std::pair<fs::path, fs::path>> links;  // link, its text
        std::string error;                                  // empty when it succeeds
        std::optional<fs::path> gone = {};                  // what a success removed,
        std::optional<fs::path> made = {};                  // or made
    };
    const std::string missing = "No such file or directory";
    const Row rows[] = {
        {"a file behind an absolute link out", Change::remove, home / "out" / "secret.txt",
         {{home / "out", outside}}, "forbidden path: " + (home / "out" / "secret.txt").string()},
        {"a file behind a relative link out", Change::remove, home / "sub" / "up" / "outside" / "secret.txt",
         {{home / "sub" / "up", "../.."}}, "forbidden path: " + (home / "sub" / "up" / "outside" / "secret.txt").string()},
        {"a tree behind a link out", Change::remove_all, home / "out" / "tree", {{home / "out", outside}},
         "forbidden path: " + (home / "out" / "tree").string()},
        {"a file through a link within home", Change::remove, home / "in" / "file.txt", {{home / "in", "sub"}}, "",
         home / "sub" / "file.txt"},
        {"a tree through a link within home", Change::remove_all, home / "in" / "tree", {{home / "in", "sub"}}, "",
         home / "sub" / "tree"},
        {"a link out goes as a link", Change::remove_all, home / "out", {{home / "out", outside}}, "", home / "out"},
        {"links inside a tree go as links", Change::remove_all, home / "sub" / "tree",
         {{home / "sub" / "tree" / "abs", outside},
          {home / "sub" / "tree" / "rel", "../../../outside/tree"},
          {home / "sub" / "tree" / "file", outside / "secret.txt"}},
         "", home / "sub" / "tree"},
        {"home itself", Change::remove_all, home, {}, "forbidden path: " + home.string()},
        {"a missing file", Change::remove, home / "missing.txt", {},
         "cannot remove " + (home / "missing.txt").string() + ": " + missing},
        {"a folder not empty", Change::remove, home / "sub", {},
         "cannot remove " + (home / "sub").string() + ": Directory not empty"},
        {"a folder behind a link out", Change::mkdir, home / "out" / "new", {{home / "out", outside}},
         "forbidden path: " + (home / "out" / "new").string()},
        {"folders behind a link out", Change::mkdir_all, home / "out" / "new" / "deeper", {{home / "out", outside}},
         "forbidden path: " + (home / "out" / "new" / "deeper").string()},
        {"folders behind a relative link out", Change::mkdir_all, home / "sub" / "up" / "outside" / "new",
         {{home / "sub" / "up", "../.."}}, "forbidden path: " + (home / "sub" / "up" / "outside" / "new").string()},
        {"a dangling link out on the way", Change::mkdir_all, home / "dangling" / "new",
         {{home / "dangling", outside / "missing"}},
         "cannot make the folder " + (home / "dangling" / "new").string() + ": File exists"},
        {"folders through a link within home", Change::mkdir_all, home / "in" / "new" / "deeper",
         {{home / "in", "sub"}}, "", {}, home / "sub" / "new" / "deeper"},
        {"a folder through a link within home", Change::mkdir, home / "in" / "new", {{home / "in", "sub"}}, "", {},
         home / "sub" / "new"},
        {"out and back in", Change::mkdir_all, home / "back" / "new",
         {{home / "back", outside / "back-link"}, {outside / "back-link", home / "sub"}}, "", {}, home / "sub" / "new"},
        {"there already, with its parents", Change::mkdir_all, home / "sub", {}, "", {}, home / "sub"},
        {"there already", Change::mkdir, home / "sub", {},
         "cannot make the folder " + (home / "sub").string() + ": File exists"},
        {"its folder missing", Change::mkdir, home / "a" / "b", {},
         "cannot make the folder " + (home / "a" / "b").string() + ": " + missing},
    };
    for (const Row& row : rows) {
        fs::remove_all(outside);
        fs::remove_all(home / "sub");
        fs::create_directories(outside / "tree" / "deeper");
        fs::create_directories(home / "sub" / "tree");
        std::ofstream(outside / "secret.txt") << "outside";
        std::ofstream(outside / "tree" / "deeper" / "x.txt") << "outside";
        std::ofstream(home / "sub" / "file.txt") << "home";
        std::ofstream(home / "sub" / "tree" / "a.txt") << "home";
        for (const auto& [link, text] : row.links) fs::create_symlink(text, link);
        const auto before = tree_of(outside);

        const auto error = change(row.kind, row.path, limit(row.path));
        EXPECT_EQ(error.value_or(""), row.error) << row.why;
        if (row.gone) {
            EXPECT_FALSE(fs::exists(fs::symlink_status(*row.gone))) << row.why;
        }
        if (row.made) {
            EXPECT_TRUE(fs::is_directory(fs::symlink_status(*row.made))) << row.why;
        }
        EXPECT_EQ(tree_of(outside), before) << row.why;
        EXPECT_EQ(read_text(outside / "secret.txt"), "outside") << row.why;
        for (const auto& [link, text] : row.links) fs::remove(link);
    }
}

// A link on the way that flips between a folder in home and one outside,
// as fast as it can, never carries a removal or a new folder out: each is
// judged and made through the one folder handle.
TEST_F(FsWrite, ALinkThatFlipsNeverCarriesAChangeOut) {
    const fs::path outside = dir / "outside";
    fs::create_directories(outside);
    fs::create_directories(home / "sub");
    const fs::path flip = home / "flip";
    fs::create_directory_symlink("sub", flip);
    std::atomic<bool> running{true};
    std::thread flipper([&] {
        for (bool out = true; running; out = !out) {
            const fs::path next = home / ".flip.next";
            std::error_code ignored;
            fs::create_directory_symlink(out ? outside : fs::path("sub"), next, ignored);
            fs::rename(next, flip, ignored);
        }
    });
    for (int round = 0; round < 400; ++round) {
        std::ofstream(outside / "victim.txt") << "outside";
        std::ofstream(home / "sub" / "victim.txt") << "home";
        const fs::path victim = flip / "victim.txt";
        const fs::path folder = flip / ("new-" + std::to_string(round));
        for (const Change kind : {Change::remove, Change::remove_all, Change::mkdir, Change::mkdir_all}) {
            const fs::path& path = kind == Change::remove || kind == Change::remove_all ? victim : folder;
            const auto error = change(kind, path, limit(path));
            EXPECT_TRUE(!error || error->starts_with("forbidden path: ") || error->starts_with("cannot "))
                << *error;
        }
        ASSERT_TRUE(fs::exists(outside / "victim.txt")) << "a removal acted outside in round " << round;
        ASSERT_FALSE(fs::exists(outside / ("new-" + std::to_string(round))))
            << "a folder was made outside in round " << round;
    }
    running = false;
    flipper.join();
}

// The program's own folders (its data and cache folders) may lie outside
// home, as when part of home is a link to another disk: changes below them
// land there, while the page's other paths through the same link, and a
// link inside them that leads elsewhere, are refused as before.
TEST_F(FsWrite, TheProgramsOwnFoldersCountWhereverTheyReallyLie) {
    const fs::path disk = dir / "disk";
    fs::create_directories(disk / "local" / "share" / "app" / "away");
    fs::create_directories(disk / "elsewhere");
    fs::create_directory_symlink(disk / "local", home / ".local");
    const fs::path own = home / ".local" / "share" / "app";
    fs::create_directory_symlink(disk / "elsewhere", own / "out");
    const WriteLimit limit{home, "refused", {own, home / ".cache" / "app"}};
    const fs::path journal = own / "recovery" / "id" / "journal.json";

    struct Row {
        const char* why;
        Change kind;
        fs::path path;
        std::string error;  // empty when it succeeds
    };
    const Row rows[] = {
        {"its folders made", Change::mkdir_all, journal.parent_path(), ""},
        {"a folder in it", Change::mkdir, own / "recovery" / "other", ""},
        {"an empty folder in it removed", Change::remove, own / "recovery" / "other", ""},
        {"a tree in it removed", Change::remove_all, own / "away", ""},
        {"beside it through the link", Change::mkdir_all, home / ".local" / "share" / "other", "refused"},
        {"the own folder itself", Change::remove_all, own, "refused"},
        {"through a link in it that leads elsewhere", Change::mkdir, own / "out" / "new", "refused"},
    };
    for (const Row& row : rows) EXPECT_EQ(change(row.kind, row.path, limit).value_or(""), row.error) << row.why;
    EXPECT_EQ(replace_file_contents(journal.string(), "{}", limit), std::nullopt);
    EXPECT_EQ(read_text(disk / "local" / "share" / "app" / "recovery" / "id" / "journal.json"), "{}");
    EXPECT_EQ(replace_file_contents((own / "out" / "x").string(), "x", limit), "refused");
    EXPECT_FALSE(fs::exists(disk / "local" / "share" / "other"));
    EXPECT_TRUE(fs::is_empty(disk / "elsewhere"));
    EXPECT_TRUE(fs::is_directory(disk / "local" / "share" / "app"));
    // Without the program's folders in the limit, the same journal is refused.
    EXPECT_EQ(change(Change::mkdir_all, own / "recovery" / "more", WriteLimit{home, "refused"}), "refused");
}

}  // namespace
