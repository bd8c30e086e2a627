// The pread of a test program that sets ReadTraps (failing_reads.hpp).
#include "support/failing_reads.hpp"

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <optional>
#include <utility>

namespace quibbet::testing {
namespace {

// Device and inode identify the file, so its reads count through any path or descriptor, but a new
// file renamed onto the path does not match.
struct Trap {
    dev_t device;
    ino_t inode;
    int at;
    std::function<void()> step;
    int error;
    int reads = 0;
};

// Checked before the lock is taken, so that with no trap set a read costs neither fstat nor the
// mutex.
std::atomic<bool> armed{false};
std::mutex mutex;  // guards what follows
std::optional<Trap> trap;

}  // namespace

ReadTrap::ReadTrap(const std::filesystem::path& path, int at, std::function<void()> step, int error) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) throw std::filesystem::filesystem_error("no file to trap", path, {});
    std::lock_guard lock(mutex);
    // One slot serves the whole process: a second ReadTrap replaces the first, and destroying
    // either disarms it.
    trap = Trap{info.st_dev, info.st_ino, at, std::move(step), error};
    armed = true;
}

ReadTrap::~ReadTrap() {
    std::lock_guard lock(mutex);
    armed = false;
    trap.reset();
}

int ReadTrap::reads() const {
    std::lock_guard lock(mutex);
    return trap ? trap->reads : 0;
}

}  // namespace quibbet::testing

extern "C" ssize_t pread(int fd, void* buffer, size_t count, off_t offset) {
    using namespace quibbet::testing;
    using Pread = ssize_t (*)(int, void*, size_t, off_t);
    // RTLD_NEXT looks past this definition; a plain call to pread would come back here.
    static const auto library_pread = reinterpret_cast<Pread>(::dlsym(RTLD_NEXT, "pread"));
    struct stat info {};
    if (armed.load() && ::fstat(fd, &info) == 0) {
        std::function<void()> step;
        int error = 0;
        {
            std::lock_guard lock(mutex);
            if (trap && trap->device == info.st_dev && trap->inode == info.st_ino) {
                const int read = ++trap->reads;
                if (read == trap->at) step = std::move(trap->step);
                // Reads count from 1: with `at` 3 and EIO, reads 1 and 2 pass, read 3 runs the
                // step and fails, and read 4 fails without a step.
                if (read >= trap->at) error = trap->error;
            }
        }
        // Outside the lock: the step may read the file itself.
        if (step) step();
        if (error != 0) {
            errno = error;
            return -1;
        }
    }
    return library_pread(fd, buffer, count, offset);
}
