#include "shell/dispatch.hpp"

#include "camera_server/camera_server.hpp"
#include "document_registry/document_registry.hpp"
#include "inference/commands.hpp"
#include "page_images/page_files.hpp"
#include "pdf_rasterize/rasterize.hpp"
#include "shell/atomic_write.hpp"
#include "shell/command_args.hpp"
#include "shell/menu_routing.hpp"

namespace quibbet {

std::optional<Command> match_command(std::string_view name) {
    using C = Command;
    switch (name.size()) {
        case 9:
            if (name == "infer_ocr") return C::infer_ocr;
            break;
        case 11:
            if (name == "camera_stop") return C::camera_stop;
            break;
        case 12:
            if (name == "camera_start") return C::camera_start;
            if (name == "infer_health") return C::infer_health;
            if (name == "infer_warmup") return C::infer_warmup;
            if (name == "infer_detect") return C::infer_detect;
            break;
        case 13:
            if (name == "menu_register") return C::menu_register;
            if (name == "rasterize_pdf") return C::rasterize_pdf;
            break;
        case 14:
            if (name == "document_focus") return C::document_focus;
            break;
        case 15:
            if (name == "set_menu_labels") return C::set_menu_labels;
            if (name == "document_holder") return C::document_holder;
            break;
        case 16:
            if (name == "copy_page_images") return C::copy_page_images;
            break;
        case 17:
            if (name == "write_file_atomic") return C::write_file_atomic;
            if (name == "document_register") return C::document_register;
            break;
        case 19:
            if (name == "claim_recovery_scan") return C::claim_recovery_scan;
            break;
        default:
            break;
    }
    return std::nullopt;
}

namespace {

// Runs an immediate command's body, turning an argument error into the
// call's rejection.
template <typename Body>
void immediate(platform::CommandCall& call, Body&& body) {
    try {
        body();
    } catch (const ArgumentError& e) {
        call.responder->reject(e.what());
    }
}

}  // namespace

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
    return false;
}

}  // namespace quibbet
