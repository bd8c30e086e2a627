/*
 * Keeps a single lazily started thread that runs one task at a time for whoever claims it. A claim
 * goes from start, which hands the task over, through serve, which runs it, to finish, which
 * waits, collects the exception and frees the helper. The two sides share their state under one
 * mutex and one condition variable.
 */
#include "inference/helper_thread.hpp"

#include <condition_variable>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

namespace quibbet::inference {

class HelperThread {
public:
    // A task already handed over is still run before the join returns, since serve leaves its loop
    // only when nothing is running.
    ~HelperThread() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        changed_.notify_all();
        if (thread_.joinable()) thread_.join();
    }

    bool start(std::function<void()>& task) {
        std::lock_guard lock(mutex_);
        // Refusing instead of waiting also lets a task on the helper ask for the helper itself
        // without deadlock. The caller's task is moved from only on success.
        if (claimed_ || stopping_) return false;
        if (!thread_.joinable()) {
            try {
                // The new thread blocks on the mutex in serve until this function has stored the
                // task.
                thread_ = std::thread([this] { serve(); });
            } catch (const std::system_error&) {
                return false;
            }
        }
        claimed_ = true;
        task_ = std::move(task);
        running_ = true;
        failure_ = nullptr;
        changed_.notify_all();
        return true;
    }

    // Waits for the task and releases the helper; returns the task's
    // exception. With `take_back`, a task the thread has not begun yet is
    // dropped instead (`ran` false), so the caller need not wait for a
    // thread the system has not run.
    std::exception_ptr finish(bool take_back, bool& ran) {
        std::unique_lock lock(mutex_);
        // serve empties task_ when it takes the task, so a non-empty task_ under the lock means it
        // has not begun.
        ran = !(take_back && task_);
        if (ran) {
            changed_.wait(lock, [&] { return !running_; });
        } else {
            task_ = nullptr;
            running_ = false;
        }
        claimed_ = false;
        return std::exchange(failure_, nullptr);
    }

private:
    void serve() {
        std::unique_lock lock(mutex_);
        for (;;) {
            changed_.wait(lock, [&] { return running_ || stopping_; });
            if (!running_) return;
            std::function<void()> task = std::exchange(task_, nullptr);
            lock.unlock();
            std::exception_ptr failure;
            try {
                task();
            } catch (...) {
                failure = std::current_exception();
            }
            // Destroys the captures before running_ turns false, so the waiter cannot go on while
            // they still exist.
            task = nullptr;
            lock.lock();
            failure_ = failure;
            running_ = false;
            changed_.notify_all();
        }
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    std::thread thread_;
    std::function<void()> task_;
    std::exception_ptr failure_;
    bool claimed_ = false;  // a caller holds the helper
    bool running_ = false;  // its task has not ended yet
    bool stopping_ = false;
};

namespace {
HelperThread& shared_helper() {
    static HelperThread helper;
    return helper;
}
}  // namespace

HelperClaim::~HelperClaim() {
    // An exception from the task is dropped here, as a destructor must not throw.
    bool ran = false;
    if (helper_) helper_->finish(false, ran);
}

void HelperClaim::wait() {
    // Cleared first, so the destructor does not finish the same claim twice, even after a rethrow.
    HelperThread* helper = std::exchange(helper_, nullptr);
    if (!helper) return;
    bool ran = false;
    if (std::exception_ptr failure = helper->finish(false, ran)) std::rethrow_exception(failure);
}

bool HelperClaim::wait_unless_unstarted() {
    HelperThread* helper = std::exchange(helper_, nullptr);
    if (!helper) return true;
    bool ran = false;
    if (std::exception_ptr failure = helper->finish(true, ran)) std::rethrow_exception(failure);
    return ran;
}

std::optional<HelperClaim> run_on_helper(std::function<void()> task) {
    HelperThread& helper = shared_helper();
    if (!helper.start(task)) return std::nullopt;
    // The move into the optional empties the temporary claim, whose destructor therefore does not
    // wait.
    return HelperClaim(helper);
}

}  // namespace quibbet::inference
