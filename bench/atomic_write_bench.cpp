// Prints the time of write_atomically beside the bare durable replace of the
// same bytes (write, fsync, rename, folder fsync), the floor it can reach.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <unistd.h>
#include <vector>

#include "base/atomic_write.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The temporary is the target's path plus ".bare", so both names lie in one folder and the rename
// replaces the target in a single step.
void bare_durable_replace(const fs::path& target, const std::string& bytes) {
    const std::string temporary = target.string() + ".bare";
    int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    // The chain stops at the first failure, so fsync runs only after a full write; a short write
    // counts as a failure too.
    if (fd < 0 || ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()) || ::fsync(fd) != 0)
        std::perror("bare write");
    ::close(fd);
    ::rename(temporary.c_str(), target.c_str());
    // The rename changes the folder's entries, not the file, so the folder needs its own fsync
    // before the new name is durable.
    int dir = ::open(target.parent_path().c_str(), O_RDONLY | O_CLOEXEC);
    ::fsync(dir);
    ::close(dir);
}

template <typename F>
double median_us(int runs, F&& f) {
    std::vector<double> times;
    for (int i = 0; i < runs; ++i) {
        auto start = Clock::now();
        f();
        times.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    std::sort(times.begin(), times.end());
    // For 41 runs this is index 20, with 20 times on either side. An even count takes the upper
    // middle value, and runs must be at least 1.
    return times[times.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    const fs::path dir = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path() / "quibbet-bench";
    fs::create_directories(dir);
    const int runs = 41;
    std::printf("%-8s %14s %14s %8s\n", "size", "atomic (us)", "bare (us)", "ratio");
    for (std::size_t size : {std::size_t{1024}, std::size_t{1024 * 1024}}) {
        const std::string bytes(size, 'q');
        // Interleave the two so drifting disk state hits both alike.
        std::vector<double> atomic, bare;
        for (int round = 0; round < 3; ++round) {
            atomic.push_back(median_us(runs, [&] { quibbet::write_atomically(dir / "atomic.bin", bytes); }));
            bare.push_back(median_us(runs, [&] { bare_durable_replace(dir / "bare.bin", bytes); }));
        }
        std::sort(atomic.begin(), atomic.end());
        std::sort(bare.begin(), bare.end());
        // Each list holds three medians, one a round, so index 1 of the sorted list is their
        // median and one disturbed round cannot set the result.
        const double a = atomic[1], b = bare[1];
        std::printf("%-8s %14.1f %14.1f %8.3f\n", size == 1024 ? "1 KiB" : "1 MiB", a, b, a / b);
    }
    std::printf("goal: ratio within 1.1\n");
    fs::remove_all(dir);
}
