/*
 * Routes a command called by name from the web interface to the module function that carries it
 * out. The name is looked up in a fixed table to get an enum value, and a switch on that value
 * passes the call on with the parts of the shared context its module needs. State that lasts
 * between calls lives in the context, not here. Commands that can reject their arguments run
 * inside a small wrapper that answers the call when they do.
 */
#include "shell/dispatch.hpp"

#include <cstddef>
#include <iterator>

#include "camera_server/camera_server.hpp"
#include "document_registry/document_registry.hpp"
#include "inference/commands.hpp"
#include "page_images/page_files.hpp"
#include "pdf_rasterize/rasterize.hpp"
#include "platform/command_args.hpp"
#include "shell/menu_routing.hpp"
#include "shell/write_file_atomic.hpp"

namespace quibbet {

namespace {

// Every command the web interface calls by name, in the order of `Command`.
struct CommandName {
    std::string_view name;
    Command command;
};
// A new command needs a row here at its enum position and a case in dispatch_command.
constexpr CommandName command_names[] = {
    {"write_file_atomic", Command::write_file_atomic},
    {"set_menu_labels", Command::set_menu_labels},
    {"menu_register", Command::menu_register},
    {"claim_recovery_scan", Command::claim_recovery_scan},
    {"document_register", Command::document_register},
    {"document_focus", Command::document_focus},
    {"document_holder", Command::document_holder},
    {"camera_start", Command::camera_start},
    {"camera_stop", Command::camera_stop},
    {"copy_page_images", Command::copy_page_images},
    {"rasterize_pdf", Command::rasterize_pdf},
    {"infer_health", Command::infer_health},
    {"infer_warmup", Command::infer_warmup},
    {"infer_detect", Command::infer_detect},
    {"infer_ocr", Command::infer_ocr},
};

// Compares each row's position with its enum value: menu_register is the third row, so its value
// must be 2. A swapped, repeated or skipped row breaks the match and stops the build.
constexpr bool in_enum_order() {
    for (std::size_t i = 0; i < std::size(command_names); ++i)
        if (static_cast<std::size_t>(command_names[i].command) != i) return false;
    return true;
}
static_assert(in_enum_order(), "command_names lists each command once, in the order of Command");

}  // namespace

// The match is exact and case-sensitive; a name outside the table gives no value.
std::optional<Command> match_command(std::string_view name) {
    // A few names, each compared by length before its bytes: a scan is as
    // quick as any index here.
    for (const CommandName& entry : command_names)
        if (entry.name == name) return entry.command;
    return std::nullopt;
}

namespace {

// Runs an immediate command's body, turning an argument error into the
// call's rejection.
template <typename Body>
void immediate(platform::CommandCall& call, Body&& body) {
    // Catches only what the body throws before it returns, so work the body hands to another
    // thread must report its own errors. Exceptions other than ArgumentError pass through to the
    // caller.
    try {
        body();
    } catch (const ArgumentError& e) {
        call.responder->reject(e.what());
    }
}

}  // namespace

// False means the name is unknown and the call has not been answered, so the caller still has to
// deal with it. True means a command function has taken the call.
bool dispatch_command(DispatchContext& context, platform::CommandCall call) {
    const auto command = match_command(call.name);
    if (!command) return false;
    auto& states = context.states;

    // Every body is its module's own command function; this only forwards.
    switch (*command) {
        case Command::write_file_atomic:
            immediate(call, [&] { write_file_atomic(call); });
            return true;
        case Command::claim_recovery_scan:
            // Called without the wrapper, as are camera_stop, infer_health and infer_warmup: an
            // ArgumentError thrown from one of these would leave this function instead of becoming
            // a rejection. Wrap the call if such a command starts to read arguments.
            claim_recovery_scan(context.app, states.recovery_scan, call);
            return true;
        case Command::document_register:
            immediate(call, [&] { document_register(states.documents, call); });
            return true;
        case Command::document_focus:
            immediate(call, [&] { document_focus(context.app, states.documents, call); });
            return true;
        case Command::document_holder:
            immediate(call, [&] { document_holder(context.app, states.documents, call); });
            return true;
        case Command::camera_start:
            immediate(call, [&] { camera_start(context.app, states.camera, call); });
            return true;
        case Command::camera_stop:
            camera_stop(states.camera, call);
            return true;
        case Command::menu_register:
            immediate(call, [&] { menu_register(context.app, context.menu, states.menus, call); });
            return true;
        case Command::set_menu_labels:
            immediate(call, [&] { set_menu_labels(context.menu, call); });
            return true;
        case Command::copy_page_images:
            immediate(call, [&] { copy_page_images(context.pool, call); });
            return true;
        case Command::rasterize_pdf:
            immediate(call, [&] { pdf::rasterize_pdf(context.app, context.pool, call); });
            return true;

        case Command::infer_health:
            inference::infer_health(context.app, context.states.inference, context.pool, call);
            return true;
        case Command::infer_warmup:
            inference::infer_warmup(context.app, context.states.inference, context.pool, call);
            return true;
        case Command::infer_detect:
            immediate(call, [&] { inference::infer_detect(context.app, context.states.inference, context.pool, call); });
            return true;
        case Command::infer_ocr:
            immediate(call, [&] { inference::infer_ocr(context.app, context.states.inference, context.pool, call); });
            return true;
    }
    // Each table row has a case that returns, so a matched name does not get this far; the line
    // covers enum values without a case.
    return false;
}

}  // namespace quibbet
