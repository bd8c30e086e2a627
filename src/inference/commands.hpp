#pragma once
// The four inference commands: the job frame around the runtime, the health
// report and the warm-up, and the entry points the dispatcher calls.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include "inference/runtime.hpp"
#include "inference/state.hpp"
#include "platform/application.hpp"
#include "platform/blocking_pool.hpp"
#include "platform/command.hpp"

namespace quibbet::inference {

using Work = std::function<Result<platform::Json>(InferenceRuntime&)>;

// Locks the state, fills it on first use, runs the work. A failure is a text.
Result<platform::Json> with_runtime(InferenceState& state, const std::optional<std::filesystem::path>& resource_dir,
                                    const Work& work);
platform::Json health_report(const InferenceRuntime& runtime);
Result<platform::Json> warm_up(InferenceRuntime& runtime);

// Entry points: decode `req` (an ArgumentError escapes to the dispatcher,
// which rejects the call and starts no job), then queue one job that
// answers the call.
void infer_health(platform::Application& app, const std::shared_ptr<InferenceState>& state,
                  platform::BlockingPool& pool, platform::CommandCall& call);
void infer_warmup(platform::Application& app, const std::shared_ptr<InferenceState>& state,
                  platform::BlockingPool& pool, platform::CommandCall& call);
void infer_detect(platform::Application& app, const std::shared_ptr<InferenceState>& state,
                  platform::BlockingPool& pool, platform::CommandCall& call);
void infer_ocr(platform::Application& app, const std::shared_ptr<InferenceState>& state,
               platform::BlockingPool& pool, platform::CommandCall& call);

}  // namespace quibbet::inference
