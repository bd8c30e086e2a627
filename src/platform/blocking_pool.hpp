#pragma once
// The pool of threads for blocking work (page copies, PDF pages, inference).
// It grows when every thread is busy, so a job that waits on a lock (an
// inference job behind another) never keeps a page copy from starting; idle
// threads leave after a while.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

namespace quibbet::platform {

class BlockingPool {
public:
    explicit BlockingPool(std::size_t max_threads = 256,
                          std::chrono::milliseconds keep_alive = std::chrono::seconds(10));
    ~BlockingPool();  // waits for queued and running jobs
    BlockingPool(const BlockingPool&) = delete;
    BlockingPool& operator=(const BlockingPool&) = delete;

    // Queues a job. A job must not throw; an exception that escapes is
    // caught and dropped so the thread survives (callers wrap their own).
    void submit(std::function<void()> job);

    std::size_t thread_count() const;

private:
    void worker();

    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable all_gone_;
    std::deque<std::function<void()>> queue_;
    std::size_t threads_ = 0;
    std::size_t idle_ = 0;
    bool stopping_ = false;
    const std::size_t max_threads_;
    const std::chrono::milliseconds keep_alive_;
};

}  // namespace quibbet::platform
