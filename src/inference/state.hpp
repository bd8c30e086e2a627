#pragma once
// The inference state shared by every window: empty until an inference
// command finds the model folder. Its mutex is held for a whole job.
#include <memory>
#include <mutex>

namespace quibbet::inference {

struct InferenceRuntime;

struct InferenceState {
    std::mutex mutex;
    std::shared_ptr<InferenceRuntime> runtime;
};

}  // namespace quibbet::inference
