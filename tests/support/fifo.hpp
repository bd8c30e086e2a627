#pragma once
// FIFOs for tests of code that must never wait on one. A call that does
// wait is set free again (by opening the other end), so the test fails
// instead of hanging.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>

namespace quibbet::testing {

inline void make_fifo(const std::filesystem::path& path) {
    if (::mkfifo(path.c_str(), 0600) != 0) throw std::filesystem::filesystem_error("mkfifo", path, {});
}

// Runs `work` (which opens `fifo` somewhere) and gives its result; when it
// is still running after `patience`, opens both ends of the FIFO until it
// ends and reports it through `waited`.
template <typename Work>
auto without_waiting_on(const std::filesystem::path& fifo, Work work, bool& waited,
                        std::chrono::milliseconds patience = std::chrono::seconds(5)) {
    auto running = std::async(std::launch::async, std::move(work));
    waited = running.wait_for(patience) != std::future_status::ready;
    while (running.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready) {
        // A reader blocked in open wakes when a writer comes, and a writer
        // when a reader comes; each then sees the other end close.
        const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        const int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (writer >= 0) ::close(writer);
        if (reader >= 0) ::close(reader);
    }
    return running.get();
}

}  // namespace quibbet::testing
