/*
 * Runs jobs in arrival order through a single pool task: submit starts a drain only when none is
 * active.
 */
#include "inference/state.hpp"

#include "platform/blocking_pool.hpp"

namespace quibbet::inference {

void InferenceQueue::submit(platform::BlockingPool& pool, std::function<void()> job) {
    std::lock_guard lock(mutex_);
    jobs_.push_back(std::move(job));
    if (draining_) return;
    draining_ = true;
    pool.submit([self = shared_from_this()] { self->drain(); });
}

void InferenceQueue::drain() {
    for (;;) {
        std::function<void()> job;
        {
            std::lock_guard lock(mutex_);
            // The empty check and the flag change share one lock, so a concurrent submit is either
            // seen here or starts a new drain.
            if (jobs_.empty()) {
                draining_ = false;
                return;
            }
            job = std::move(jobs_.front());
            jobs_.pop_front();
        }
        job();  // never throws: the inference commands answer every failure themselves
    }
}

}  // namespace quibbet::inference
