/*
 * Moves one piece of work onto the pool and turns its outcome into a single answer on the
 * responder. The responder and both callables are moved into the job, which keeps them alive until
 * it ends.
 */
#include "platform/jobs.hpp"

#include <optional>

namespace quibbet {

void spawn_blocking(platform::BlockingPool& pool, std::shared_ptr<platform::Responder> responder,
                    std::function<JobResult()> work,
                    std::function<platform::Json(const std::string& description)> on_job_failure) {
    pool.submit([responder = std::move(responder), work = std::move(work),
                 on_job_failure = std::move(on_job_failure)] {
        std::optional<JobResult> result;
        std::string failure;
        try {
            result = work();
        } catch (const std::exception& e) {
            failure = std::string("task panicked: ") + e.what();
        } catch (...) {
            failure = "task panicked";
        }
        // An empty result means an exception escaped; an empty `work` also lands here, by
        // std::bad_function_call.
        if (!result)
            responder->reject(on_job_failure(failure));
        else if (result->failed)
            responder->reject(std::move(result->value));
        else
            responder->resolve(std::move(result->value));
    });
}

}  // namespace quibbet
