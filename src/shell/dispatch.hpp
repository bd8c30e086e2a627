#pragma once
// The single entry of the web interface's named commands into the back end.
#include <optional>
#include <string_view>

#include "platform/application.hpp"
#include "platform/blocking_pool.hpp"
#include "platform/command.hpp"
#include "platform/jobs.hpp"
#include "platform/menu_model.hpp"
#include "shell/shared_states.hpp"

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

// Exact, case-sensitive match of a command name against the one table of
// names (`command_names` in dispatch.cpp); no allocation.
std::optional<Command> match_command(std::string_view name);

struct DispatchContext {
    platform::Application& app;
    SharedStates& states;
    platform::BlockingPool& pool;
    // The application's menu bar; none before it is built.
    platform::MenuModel* menu = nullptr;
};

// True when the call was answered or handed to a job that will answer it;
// false when the name is unknown and the caller must reject it.
bool dispatch_command(DispatchContext& context, platform::CommandCall call);

}  // namespace quibbet
