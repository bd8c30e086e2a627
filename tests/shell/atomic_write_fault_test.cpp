// Kills a process that keeps rewriting a file at random moments: the file
// must always hold one whole version, never a mix or a part.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <signal.h>
#include <sstream>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

// Checks the self-describing content written by atomic_write_child.
bool is_whole_version(const std::string& text) {
    unsigned long version = 0;
    std::size_t length = 0;
    int header_end = 0;
    // %n stores how many characters were consumed and is not counted in the result, so 2 means
    // both numbers were read and header_end is where the fill starts.
    if (std::sscanf(text.c_str(), "quibbet v=%lu len=%zu\n%n", &version, &length, &header_end) != 2 || header_end == 0)
        return false;
    // Neighbouring versions use different letters (26 gives 'a', 27 gives 'b'), so one version's
    // header over the next one's body is noticed.
    const char fill = static_cast<char>('a' + version % 26);
    // The 5 is the size of "\nend\n": version 0 with len=3 has an 18-character header, so 18 + 3 +
    // 5 = 26. Checking the size first also keeps the positions used below inside the text.
    if (text.size() != static_cast<std::size_t>(header_end) + length + 5) return false;
    if (text.compare(header_end + length, 5, "\nend\n") != 0) return false;
    for (std::size_t i = 0; i < length; ++i)
        if (text[header_end + i] != fill) return false;
    return true;
}

TEST(AtomicWriteFault, KilledWriterNeverLeavesAPartialFile) {
    const fs::path dir = fs::temp_directory_path() / ("quibbet-fault-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    const fs::path target = dir / "ch01.quibbet";
    {
        // The child counts from 1, so this version 0 is what a kill before the first replacement
        // must still find.
        std::ofstream out(target, std::ios::binary);
        out << "quibbet v=0 len=3\naaa\nend\n";
    }
    ASSERT_TRUE(is_whole_version("quibbet v=0 len=3\naaa\nend\n"));

    std::mt19937 random(12345);
    std::uniform_int_distribution<int> delay_us(0, 30000);
    const int rounds = 150;
    unsigned long newest_seen = 0;
    for (int round = 0; round < rounds; ++round) {
        int ready[2];
        ASSERT_EQ(::pipe(ready), 0);
        pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::dup2(ready[1], STDOUT_FILENO);
            ::close(ready[0]);
            ::close(ready[1]);
            ::execl(QUIBBET_ATOMIC_WRITE_CHILD, QUIBBET_ATOMIC_WRITE_CHILD, target.c_str(), nullptr);
            ::_exit(127);
        }
        ::close(ready[1]);
        // The parent's write end is closed by now, so a child that dies early gives end of file
        // and a failed assertion, not an endless wait.
        char byte = 0;
        ASSERT_EQ(::read(ready[0], &byte, 1), 1) << "the writer did not start";
        ::close(ready[0]);
        std::this_thread::sleep_for(std::chrono::microseconds(delay_us(random)));
        ::kill(child, SIGKILL);
        int status = 0;
        ::waitpid(child, &status, 0);
        // An exit code here would mean a failed write or a failed exec. Waiting first also ensures
        // that the writer is gone before the file is read.
        ASSERT_TRUE(WIFSIGNALED(status)) << "the writer stopped on its own in round " << round;

        std::ifstream in(target, std::ios::binary);
        std::stringstream content;
        content << in.rdbuf();
        ASSERT_TRUE(is_whole_version(content.str())) << "round " << round << ": " << content.str().substr(0, 40);
        unsigned long version = 0;
        std::sscanf(content.str().c_str(), "quibbet v=%lu", &version);
        // Each child starts again at version 1, so the maximum is kept over all rounds.
        newest_seen = std::max(newest_seen, version);
    }
    // The writer did get through writes, so the check saw replacements.
    EXPECT_GT(newest_seen, 0u);
    fs::remove_all(dir);
}

}  // namespace
