#include "inference/worker_pool.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

namespace quibbet::inference {
namespace {

// The most workers beside the caller; a search keeps a handful of beams, and
// more threads would only wait to be woken.
constexpr std::size_t most_workers = 4;

// How long the caller waits awake for the workers' last pieces before it
// sleeps.
constexpr std::chrono::microseconds awake_wait{50};

void pause() {
#if defined(__x86_64__)
    __builtin_ia32_pause();
#endif
}

class WorkerPool {
public:
    WorkerPool() {
        const std::size_t cores = std::thread::hardware_concurrency();
        const std::size_t wanted = std::min(most_workers, cores > 1 ? cores - 1 : 0);
        for (std::size_t i = 0; i < wanted; ++i) {
            try {
                workers_.emplace_back([this] { serve(); });
            } catch (...) {
                break;  // the caller manages with the workers it has
            }
        }
    }

    ~WorkerPool() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_all();
        // The jthreads join as the vector is destroyed.
    }

    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    void run(std::size_t count, void (*piece)(void*, std::size_t), void* work) {
        std::unique_lock<std::mutex> turn(turn_, std::try_to_lock);
        if (!turn.owns_lock() || workers_.empty() || count < 2) {
            for (std::size_t i = 0; i < count; ++i) piece(work, i);
            return;
        }
        {
            std::lock_guard lock(mutex_);
            piece_ = piece;
            work_ = work;
            count_ = count;
            next_.store(0, std::memory_order_relaxed);
            ++job_;
            open_ = true;
            wakes_left_ = std::min(workers_.size(), count - 1) - 1;
        }
        // Waking a sleeping thread costs its waker several microseconds, so
        // the caller wakes one worker and each worker that joins wakes the
        // next, while the caller is already at work.
        wake_.notify_one();
        take_pieces();
        // Once closed, no worker joins; those inside finish the pieces they
        // took. They are a few microseconds from the end, and putting this
        // thread to sleep and waking it again would cost more, so it first
        // waits awake, for a bounded time.
        {
            std::lock_guard lock(mutex_);
            open_ = false;
        }
        const auto give_up = std::chrono::steady_clock::now() + awake_wait;
        for (int polls = 1; running_.load(std::memory_order_acquire) != 0; ++polls) {
            if (polls % 64 == 0 && std::chrono::steady_clock::now() > give_up) {
                for (int left; (left = running_.load(std::memory_order_acquire)) != 0;) {
                    running_.wait(left, std::memory_order_acquire);
                }
                break;
            }
            pause();
        }
    }

private:
    void take_pieces() {
        for (;;) {
            const std::size_t i = next_.fetch_add(1, std::memory_order_relaxed);
            if (i >= count_) return;
            piece_(work_, i);
        }
    }

    void serve() {
        std::unique_lock lock(mutex_);
        std::uint64_t seen = job_;
        for (;;) {
            wake_.wait(lock, [&] { return stopping_ || (open_ && job_ != seen); });
            if (stopping_) return;
            seen = job_;
            running_.fetch_add(1, std::memory_order_relaxed);
            const bool wake_next = wakes_left_ > 0 && next_.load(std::memory_order_relaxed) < count_;
            if (wake_next) --wakes_left_;
            lock.unlock();
            if (wake_next) wake_.notify_one();
            take_pieces();
            // The last piece's writes are seen by the caller through this.
            if (running_.fetch_sub(1, std::memory_order_release) == 1) running_.notify_one();
            lock.lock();
        }
    }

    std::mutex turn_;  // one job at a time; a second caller works alone
    std::mutex mutex_;
    std::condition_variable wake_;
    void (*piece_)(void*, std::size_t) = nullptr;
    void* work_ = nullptr;
    std::size_t count_ = 0;
    std::atomic<std::size_t> next_{0};
    std::uint64_t job_ = 0;
    std::atomic<int> running_{0};  // workers taking pieces of the job (they join while it is open)
    std::size_t wakes_left_ = 0;  // workers still to be woken for it
    bool open_ = false;
    bool stopping_ = false;
    std::vector<std::jthread> workers_;  // last: joined before the rest goes
};

}  // namespace

void run_pieces(std::size_t count, void (*piece)(void* work, std::size_t i), void* work) {
    if (count < 2) {
        if (count == 1) piece(work, 0);
        return;
    }
    static WorkerPool pool;
    pool.run(count, piece, work);
}

}  // namespace quibbet::inference
