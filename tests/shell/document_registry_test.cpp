/*
 * Checks which window holds a document and which process may claim the recovery scan. The registry
 * tests use a fake set of open windows but real files and links, so that canonical paths have
 * something to resolve. The claim tests fork, since the claim must exclude other processes too;
 * the children end through _exit or a kill and so never return into the test runner. Instance
 * covers the cases where a process has to stay alive while others try.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <csignal>
#include <sys/wait.h>
#include <unistd.h>

#include "document_registry/document_registry.hpp"
#include "support/fake_application.hpp"

namespace quibbet {
namespace {

namespace fs = std::filesystem;
using Kind = DocumentHolder::Kind;

class DocumentRegistryTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir = fs::temp_directory_path() / ("quibbet-registry-" + std::to_string(::getpid()) + "-" +
                                           ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir);
        fs::create_directories(dir / "sub");
        std::ofstream(dir / "sub" / "ch01.quibbet") << "# 1\n";
        app.windows = {"main", "quibbet-1", "quibbet-2"};
    }
    void TearDown() override { fs::remove_all(dir); }

    // The answer is relative to the asker: the same path can be "self" for one window and "other"
    // for the next.
    std::string holder(std::string_view asker, const fs::path& path) {
        return std::string(find_document_holder(app, asker, registry, path.string()).word());
    }

    fs::path dir;
    testing::FakeApplication app;
    DocumentRegistry registry;
};

// The comparison works on the text alone. Doubled slashes and inner or trailing "." parts are
// ignored, but ".." is not resolved, so "/a/b/../c" differs from "/a/c", and a leading "." counts,
// so "./a" differs from "a".
TEST(SamePath, ComparesComponents) {
    EXPECT_TRUE(same_path("/a/b/c.txt", "/a//b/./c.txt"));
    EXPECT_TRUE(same_path("/a/b/", "/a/b"));
    EXPECT_TRUE(same_path("/a/b/.", "/a/b"));
    EXPECT_FALSE(same_path("/a/B", "/a/b"));
    EXPECT_FALSE(same_path("a/b", "/a/b"));
    EXPECT_FALSE(same_path("/a/b/../c", "/a/c"));
    EXPECT_TRUE(same_path("./a/./b", "./a/b/."));
    EXPECT_FALSE(same_path("./a", "a"));
}

TEST_F(DocumentRegistryTest, SelfOtherAndNone) {
    const auto file = dir / "sub" / "ch01.quibbet";
    registry.register_path("main", file.string());
    // Another spelling of the same file canonicalises to the same path.
    EXPECT_EQ(holder("main", dir / "sub" / ".." / "sub" / "ch01.quibbet"), "self");
    EXPECT_EQ(holder("quibbet-1", file), "other");
    EXPECT_EQ(holder("quibbet-1", dir / "sub" / "other.quibbet"), "none");

    // A link to the file is the same document.
    fs::create_symlink(file, dir / "link.quibbet");
    EXPECT_EQ(holder("quibbet-2", dir / "link.quibbet"), "other");

    // Registering a second path frees the first.
    registry.register_path("main", (dir / "sub" / "ch02.quibbet").string());
    EXPECT_EQ(holder("quibbet-1", file), "none");
}

// A file that is not there yet cannot be canonicalised, so the given spelling is compared,
// including its case.
TEST_F(DocumentRegistryTest, PathsThatDoNotExistAreKeptAsGiven) {
    const auto missing = dir / "new.quibbet";
    registry.register_path("main", missing.string());
    EXPECT_EQ(holder("quibbet-1", missing), "other");
    EXPECT_EQ(holder("quibbet-1", dir / "NEW.quibbet"), "none");
}

TEST_F(DocumentRegistryTest, TwoHoldersEachSeeSelf) {
    const auto file = dir / "sub" / "ch01.quibbet";
    registry.register_path("main", file.string());
    registry.register_path("quibbet-1", file.string());
    // The asker's own entry goes before those of others, so both holders get "self" whichever
    // registered first.
    EXPECT_EQ(holder("main", file), "self");
    EXPECT_EQ(holder("quibbet-1", file), "self");
    EXPECT_EQ(holder("quibbet-2", file), "other");
}

TEST_F(DocumentRegistryTest, StaleHolderIsRemovedAndCountsAsNone) {
    const auto file = dir / "sub" / "ch01.quibbet";
    registry.register_path("quibbet-2", file.string());
    app.windows.erase("quibbet-2");
    EXPECT_EQ(holder("main", file), "none");
    // The lookup itself drops the entry of a closed window, so asking for a holder can change the
    // registry.
    EXPECT_TRUE(registry.entries().empty());
}

TEST_F(DocumentRegistryTest, FocusAsksAsNoWindow) {
    const auto file = dir / "sub" / "ch01.quibbet";
    EXPECT_FALSE(focus_document_holder(app, registry, file.string()));
    registry.register_path("quibbet-1", file.string());
    // With no asking window there is no "self", so whichever open window holds the path is brought
    // forward.
    EXPECT_TRUE(focus_document_holder(app, registry, file.string()));
    EXPECT_EQ(app.focused, std::vector<std::string>{"quibbet-1"});
    registry.remove_document("quibbet-1");
    // Removing a window that never registered must do nothing.
    registry.remove_document("never-registered");
    EXPECT_FALSE(focus_document_holder(app, registry, file.string()));
}

TEST_F(DocumentRegistryTest, RecoveryScanClaimIsOncePerProcessAndExclusiveAcrossProcesses) {
    RecoveryScanClaim claim;
    EXPECT_TRUE(claim.claim(dir / "app-data"));
    // Even the winner is refused a second time, so one process cannot start the scan twice.
    EXPECT_FALSE(claim.claim(dir / "app-data"));

    // A second running instance with the same app-data folder must not win.
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The child asks through a fresh object, so a refusal has to come from what the processes
        // share, not from the first object's memory. Its exit code is 1 if it wins, so 0 is the
        // expected result.
        RecoveryScanClaim other;
        ::_exit(other.claim(dir / "app-data") ? 1 : 0);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the second process also won the claim";
}

TEST_F(DocumentRegistryTest, RecoveryScanClaimIsFreeAgainAfterTheHolderEnds) {
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // _exit runs no destructors, so the claim has to become free through the end of the
        // process alone, as after a crash. Here 0 means that the child won.
        RecoveryScanClaim first;
        ::_exit(first.claim(dir / "app-data") ? 0 : 1);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_EQ(WEXITSTATUS(status), 0);
    RecoveryScanClaim claim;
    EXPECT_TRUE(claim.claim(dir / "app-data"));
}


// A real instance in a child process: takes the presence lock (and, when
// asked, the claim), reports on a pipe, then waits to be killed.
struct Instance {
    // -1 means that no process is running. There is no destructor, so whoever starts an instance
    // also has to call kill on it.
    pid_t pid = -1;
    bool won = false;

    static Instance start(const fs::path& app_data, bool try_claim) {
        int fds[2];
        if (::pipe(fds) != 0) return {};
        pid_t pid = ::fork();
        if (pid == 0) {
            ::close(fds[0]);
            RecoveryScanClaim claim;
            // One letter reports the outcome: 'p' presence only, 'w' claim won, 'l' claim lost,
            // 'x' presence not obtained.
            char answer = 'p';
            if (!claim.hold_presence(app_data)) answer = 'x';
            else if (try_claim) answer = claim.claim(app_data) ? 'w' : 'l';
            // The byte is sent only after the locks were tried, so once start returns, the parent
            // can rely on the child's state.
            if (::write(fds[1], &answer, 1) != 1) ::_exit(2);
            // pause returns after a handled signal, hence the loop; the claim object stays alive
            // until the kill.
            for (;;) ::pause();
        }
        ::close(fds[1]);
        char answer = 0;
        // A child that died without reporting gives end of file, which counts as not won.
        if (::read(fds[0], &answer, 1) != 1) answer = 0;
        ::close(fds[0]);
        return {pid, answer == 'w'};
    }
    void kill() {
        // This makes a second call harmless and keeps -1 away from the system call, which would
        // take it to mean every process it may signal.
        if (pid <= 0) return;
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        pid = -1;
    }
};

TEST_F(DocumentRegistryTest, AnInstanceThatOutlivesTheClaimerKeepsItsJournalsFromTheNextOne) {
    const fs::path app_data = dir / "app-data";
    Instance first = Instance::start(app_data, true);
    ASSERT_TRUE(first.won);
    // Although it loses the claim, this instance holds its presence from now on, and the next step
    // depends on that.
    Instance second = Instance::start(app_data, true);
    EXPECT_FALSE(second.won) << "two live instances, and the second won";
    first.kill();

    // The second instance lives on: a third must not sweep its journals.
    {
        RecoveryScanClaim third;
        // The claimer is dead by now, so the refusal can only come from the second instance's
        // presence. The block ends this object before the fourth instance starts.
        EXPECT_FALSE(third.claim(app_data));
    }

    // Once every other instance died by SIGKILL, the next start wins.
    second.kill();
    Instance fourth = Instance::start(app_data, true);
    EXPECT_TRUE(fourth.won);
    fourth.kill();
}

TEST_F(DocumentRegistryTest, PresenceIsTakenWhileAnotherInstanceHoldsTheClaim) {
    const fs::path app_data = dir / "app-data";
    RecoveryScanClaim claimer;
    ASSERT_TRUE(claimer.claim(app_data));
    // Taking the presence lock must not wait for the claimer to quit.
    Instance later = Instance::start(app_data, false);
    // start waits for the child's report, so getting here at all shows that taking the presence
    // lock did not block on the claimer.
    EXPECT_GT(later.pid, 0);
    later.kill();
}

}  // namespace
}  // namespace quibbet
