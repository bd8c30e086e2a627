/*
 * Runs queued jobs on detached threads started on demand. submit queues a job, then wakes an idle
 * worker or starts a new one; a worker drains the queue in order, then sleeps until more work, the
 * stop flag or the end of its keep-alive. One mutex guards the queue, the counters and the flag,
 * and is released while a job runs.
 */
#include "platform/blocking_pool.hpp"

#include <thread>

namespace quibbet::platform {

BlockingPool::BlockingPool(std::size_t max_threads, std::chrono::milliseconds keep_alive)
    : max_threads_(max_threads == 0 ? 1 : max_threads), keep_alive_(keep_alive) {}

BlockingPool::~BlockingPool() {
    std::unique_lock lock(mutex_);
    stopping_ = true;
    wake_.notify_all();
    all_gone_.wait(lock, [this] { return threads_ == 0; });
}

void BlockingPool::submit(std::function<void()> job) {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(job));
    // A woken worker still counts in idle_ until it has the lock back, so idle_ is held against
    // the queue length: two queued jobs and one idle thread start another thread.
    if (idle_ >= queue_.size() || threads_ >= max_threads_) {
        wake_.notify_one();
        return;
    }
    ++threads_;
    std::thread([this] { worker(); }).detach();
}

std::size_t BlockingPool::thread_count() const {
    std::lock_guard lock(mutex_);
    return threads_;
}

void BlockingPool::worker() {
    std::unique_lock lock(mutex_);
    for (;;) {
        if (!queue_.empty()) {
            auto job = std::move(queue_.front());
            queue_.pop_front();
            lock.unlock();
            try {
                job();
            } catch (...) {
            }
            job = nullptr;  // drop captured state outside the lock
            lock.lock();
            continue;
        }
        if (stopping_) break;
        ++idle_;
        bool woke = wake_.wait_for(lock, keep_alive_, [this] { return !queue_.empty() || stopping_; });
        --idle_;
        if (!woke) break;
    }
    --threads_;
    if (threads_ == 0) all_gone_.notify_all();
}

}  // namespace quibbet::platform
