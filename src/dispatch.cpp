/*
 * Turns a named call into one of a fixed set of commands and sees that it gets its answer through
 * the call's responder. match_command maps the name to an enumerator, and dispatch_command
 * switches on it, reads the arguments and calls the module that does the work. Short commands
 * answer before dispatch_command returns, while page copying is queued on the blocking pool and
 * answered when its job ends. Bodies that read arguments run inside immediate, so a bad argument
 * becomes a rejection. An unknown name leaves the responder untouched and returns false.
 */
#include "dispatch.hpp"

#include "atomic_write.hpp"
#include "camera_server/camera_server.hpp"
#include "command_args.hpp"
#include "inference/commands.hpp"
#include "menu_routing.hpp"
#include "page_images/page_files.hpp"
#include "pdf_rasterize/rasterize.hpp"

namespace quibbet {

// Switches on the length first, so a name is compared only with commands of the same length:
// "camera_stop" has 11 characters and meets one comparison, while a 10-character name meets none.
// A new command must go under the case equal to its exact length, or it will never match.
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

using platform::Json;

// Runs an immediate command's body, turning an argument error into the
// call's rejection.
template <typename Body>
void immediate(platform::CommandCall& call, Body&& body) {
    // Only ArgumentError is caught; any other exception passes through to the caller of
    // dispatch_command. Bodies should read their arguments before they resolve or reject, so that
    // the rejection here is the call's only answer.
    try {
        body();
    } catch (const ArgumentError& e) {
        call.responder->reject(e.what());
    }
}

// Copies the sources into the page folder as one blocking job; answers one
// path-or-null per source, or the error that ended the job.
void copy_page_images(platform::BlockingPool& pool, platform::CommandCall& call, const CommandArgs& args) {
    // The arguments are read here, before the job is queued, so an ArgumentError still reaches the
    // immediate wrapper around this call. The job then owns the strings by move, because args is
    // gone once dispatch_command returns.
    std::vector<std::string> paths = args.texts("paths");
    std::string out_dir = args.text("outDir");
    spawn_blocking(
        pool, call.responder,
        [paths = std::move(paths), out_dir = std::move(out_dir)] {
            auto copied = copy_into_page_folder(paths, out_dir);
            // An error here rejects the whole call; a single source without a copy is an empty
            // entry below and does not fail the others.
            if (!copied.ok()) return JobResult::error(copied.error());
            Json reply = Json::array();
            // Empty entries become null instead of being skipped, which keeps positions aligned:
            // if the second of three sources has no copy, the reply is [path, null, path].
            for (auto& entry : copied.value()) {
                if (entry)
                    reply.push_back(std::move(*entry));
                else
                    reply.push_back(nullptr);
            }
            return JobResult::ok(std::move(reply));
        },
        [](const std::string& failure) { return Json(failure); });
}

}  // namespace

bool dispatch_command(DispatchContext& context, platform::CommandCall call) {
    const auto command = match_command(call.name);
    if (!command) return false;
    CommandArgs args(call.name, call.args);
    // Borrowed from call.responder, so call must not be moved from while a case still uses reply.
    auto& reply = *call.responder;

    switch (*command) {
        case Command::write_file_atomic:
            immediate(call, [&] {
                const std::string path = args.text("path");
                const std::string contents = args.text("contents");
                // A value returned here is the error; an empty result means the write succeeded.
                if (auto error = write_atomically(path, contents))
                    reply.reject(*error);
                else
                    reply.resolve(nullptr);
            });
            return true;

        case Command::claim_recovery_scan:
            reply.resolve(context.states.recovery_scan.claim(context.app.app_data_dir()));
            return true;

        case Command::document_register:
            immediate(call, [&] {
                context.states.documents.register_path(call.window, args.text_or_null("path"));
                reply.resolve(nullptr);
            });
            return true;

        case Command::document_focus:
            immediate(call, [&] {
                const std::string path = args.text("path");
                DocumentHolder holder = find_document_holder(context.app, call.window, context.states.documents, path);
                // Focus moves only when the holder is of kind Other; the holder's word is the
                // answer in every case.
                if (holder.kind == DocumentHolder::Kind::Other) context.app.focus_window(holder.label);
                reply.resolve(std::string(holder.word()));
            });
            return true;

        case Command::document_holder:
            immediate(call, [&] {
                const std::string path = args.text("path");
                // The same lookup as document_focus, but without moving the focus.
                DocumentHolder holder = find_document_holder(context.app, call.window, context.states.documents, path);
                reply.resolve(std::string(holder.word()));
            });
            return true;

        case Command::camera_start:
            immediate(call, [&] {
                const std::string out_dir = args.text("outDir");
                const std::string token = args.text("token");
                // Both arguments have been read by now, so a bad one rejects the call before any
                // server is started.
                auto started = camera_start_server(context.app, call.window, context.states.camera, out_dir, token);
                if (!started.ok())
                    reply.reject(started.error());
                else
                    reply.resolve(to_json(started.value()));
            });
            return true;

        case Command::camera_stop:
            // Closed before the answer; the workers finish off the main thread.
            stop_camera_server_in_background(take_camera_server(context.states.camera, call.window));
            reply.resolve(nullptr);
            return true;

        case Command::menu_register:
            immediate(call, [&] {
                const std::vector<std::string> ids = args.texts("ids");
                if (context.menu) {
                    MenuContext menus{context.app, *context.menu, context.states.menus};
                    menu_register(menus, call.window, ids);
                } else {
                    // Without a menu, the ids go straight into the shared menu state.
                    register_scope(context.states.menus, call.window, ids);
                }
                reply.resolve(nullptr);
            });
            return true;

        case Command::set_menu_labels:
            immediate(call, [&] {
                const auto labels = args.text_map("labels");
                // The labels are parsed even when there is no menu, so malformed ones still reject
                // the call; valid ones are then dropped and the call resolves with null.
                if (context.menu)
                    for (const auto& [id, text] : labels) context.menu->set_direct_label(id, text);
                reply.resolve(nullptr);
            });
            return true;

        case Command::copy_page_images:
            // The wrapper covers only reading the arguments and queueing; failures inside the job
            // are answered through spawn_blocking.
            immediate(call, [&] { copy_page_images(context.pool, call, args); });
            return true;

        case Command::rasterize_pdf:
            immediate(call, [&] { pdf::rasterize_pdf(context.app, context.pool, call); });
            return true;

        case Command::infer_health:
            // This command and infer_warmup run outside immediate, so an ArgumentError thrown by
            // either would leave dispatch_command; wrap them if they start reading arguments.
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
    // Each enumerator returns from its own case, so a matched command does not get here. Keep it
    // so: false tells the caller to reject the name as unknown.
    return false;
}

}  // namespace quibbet
