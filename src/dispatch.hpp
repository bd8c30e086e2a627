#pragma once
// The single entry of the web interface's named commands into the back end.
#include <functional>
#include <optional>
#include <string_view>

#include "platform/application.hpp"
#include "platform/blocking_pool.hpp"
#include "platform/command.hpp"
#include "shared_states.hpp"

namespace quibbet {

enum class Command {
    write_file_atomic,
    set_menu_labels,
    menu_register,
    claim_recovery_scan,
    document_register,
    document_focus,
    document_holder,
    camera_start,
    camera_stop,
    copy_page_images,
    rasterize_pdf,
    infer_health,
    infer_warmup,
    infer_detect,
    infer_ocr,
};

// Exact, case-sensitive match of a command name; no allocation.
std::optional<Command> match_command(std::string_view name);

struct DispatchContext {
    platform::Application& app;
    SharedStates& states;
    platform::BlockingPool& pool;
};

// True when the call was answered or handed to a job that will answer it;
// false when the name is unknown and the caller must reject it.
bool dispatch_command(DispatchContext& context, platform::CommandCall call);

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
