#pragma once
// Asynchronous commands run their work as one job on the blocking pool and
// answer when it ends.
#include <functional>
#include <memory>
#include <string>

#include "platform/blocking_pool.hpp"
#include "platform/command.hpp"

namespace quibbet {

// The outcome of a blocking job: a value to answer, or a failure value to
// reject with.
struct JobResult {
    platform::Json value;
    bool failed = false;
    static JobResult ok(platform::Json v) { return {std::move(v), false}; }
    static JobResult error(platform::Json v) { return {std::move(v), true}; }
};

// Runs `work` as one job on the pool and answers the call when it ends. A
// job that itself fails (an exception escapes it) is answered with
// `on_job_failure` applied to the failure's description.
void spawn_blocking(platform::BlockingPool& pool, std::shared_ptr<platform::Responder> responder,
                    std::function<JobResult()> work,
                    std::function<platform::Json(const std::string& description)> on_job_failure);

}  // namespace quibbet
