#pragma once
// The inference state shared by every window: empty until an inference
// command finds the model folder. Its mutex is held for a whole job.
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

namespace quibbet::platform {
class BlockingPool;
}

namespace quibbet::inference {

struct InferenceRuntime;

// Inference jobs run one at a time anyway (they hold the inference lock for
// their whole length), so they wait here, not on pool threads: one pool job
// at a time drains the queue, and a pile of health checks behind a long OCR
// request never ties up the threads that page copies and PDF pages need.
class InferenceQueue : public std::enable_shared_from_this<InferenceQueue> {
public:
    void submit(platform::BlockingPool& pool, std::function<void()> job);

private:
    void drain();
    std::mutex mutex_;
    std::deque<std::function<void()>> jobs_;
    bool draining_ = false;
};

struct InferenceState {
    std::mutex mutex;
    // Both guarded by `mutex`.
    bool poisoned = false;
    std::shared_ptr<InferenceRuntime> runtime;

    const std::shared_ptr<InferenceQueue> queue = std::make_shared<InferenceQueue>();
};

}  // namespace quibbet::inference
