/*
 * Takes a page's named service call from lookup to handler. The table finds the handler by the
 * call's full name, applies the permission check to entries that ask for it, and wraps the call's
 * JSON in an argument reader. The reader throws at the first argument of the wrong kind, and the
 * table turns that exception into the rejection. Blocking work can be moved off the main thread as
 * a GLib task.
 */
#include "platform/services.hpp"

#include <gio/gio.h>

#include "platform/app_window.hpp"
#include "platform/g_ref.hpp"
#include "platform/gtk_application.hpp"
#include "platform/permissions.hpp"

namespace quibbet::platform {

namespace {

// The results carry their article because they end a sentence such as "expected a string, found a
// list".
std::string_view json_kind(const Json& v) {
    switch (v.type()) {
        case Json::value_t::null: return "null";
        case Json::value_t::boolean: return "a boolean";
        case Json::value_t::string: return "a string";
        case Json::value_t::array: return "a list";
        case Json::value_t::object: return "an object";
        case Json::value_t::number_integer:
        case Json::value_t::number_unsigned:
        case Json::value_t::number_float: return "a number";
        default: return "an unknown value";
    }
}

void run_job(GTask*, gpointer, gpointer data, GCancellable*) { (*static_cast<std::function<void()>*>(data))(); }

void delete_job(gpointer data) { delete static_cast<std::function<void()>*>(data); }

}  // namespace

// Arguments that are not an object count as having no keys. The pointer leads into the call's own
// JSON, so it must not outlive that.
const Json* ServiceArgs::optional(std::string_view key) const {
    if (!args_.is_object()) return nullptr;
    auto it = args_.find(key);
    if (it == args_.end() || it->is_null()) return nullptr;
    return &*it;
}

// Never returns, which lets the readers dereference their value right after a failed check.
void ServiceArgs::fail(std::string_view key, std::string_view reason) const {
    throw ServiceArgumentError(argument_error_text(service_, key, reason));
}

std::string ServiceArgs::text(std::string_view key) const {
    const Json* v = optional(key);
    if (!v) fail(key, "command " + service_ + " missing required key " + std::string(key));
    if (!v->is_string()) fail(key, "expected a string, found " + std::string(json_kind(*v)));
    return v->get<std::string>();
}

std::optional<std::string> ServiceArgs::optional_text(std::string_view key) const {
    const Json* v = optional(key);
    if (!v) return std::nullopt;
    if (!v->is_string()) fail(key, "expected a string or null, found " + std::string(json_kind(*v)));
    return v->get<std::string>();
}

// Integers pass as well as fractions: 3 reads as 3.0.
std::optional<double> ServiceArgs::optional_number(std::string_view key) const {
    const Json* v = optional(key);
    if (!v) return std::nullopt;
    if (!v->is_number()) fail(key, "expected a number, found " + std::string(json_kind(*v)));
    return v->get<double>();
}

double ServiceArgs::number(std::string_view key) const {
    auto v = optional_number(key);
    if (!v) fail(key, "command " + service_ + " missing required key " + std::string(key));
    return *v;
}

bool ServiceArgs::flag(std::string_view key, bool fallback) const {
    const Json* v = optional(key);
    if (!v) return fallback;
    if (!v->is_boolean()) fail(key, "expected a boolean, found " + std::string(json_kind(*v)));
    return v->get<bool>();
}

// Adding a name again replaces the earlier handler along with its checked flag.
void ServiceTable::add(std::string name, ServiceHandler handler) {
    services_.insert_or_assign(std::move(name), Entry{std::move(handler), true});
}

void ServiceTable::add_for_automation(std::string name, ServiceHandler handler) {
    services_.insert_or_assign(std::move(name), Entry{std::move(handler), false});
}

bool ServiceTable::call(GtkApplication& app, AppWindow& window, const CommandCall& call) const {
    // False leaves the call unanswered for the caller to handle; a shorter name simply fails to
    // match.
    if (call.name.substr(0, service_prefix.size()) != service_prefix) return false;
    auto it = services_.find(call.name);
    if (it == services_.end()) {
        call.responder->reject("command " + call.name + " not found");
        // The prefix claims the name for this table, so an unknown service still counts as
        // answered.
        return true;
    }
    if (it->second.checked && !operation_allowed(window.label, call.name)) {
        call.responder->reject(operation_refusal(call.name, window.label));
        return true;
    }
    // This lives on the stack and its reader refers to the call's JSON: a handler that answers
    // later must copy what it needs, including the responder pointer.
    ServiceCall service{app, window, call.name, ServiceArgs(call.name, call.args), call.responder};
    try {
        it->second.handler(service);
    } catch (const std::exception& e) {
        call.responder->reject(std::string(e.what()));
    }
    return true;
}

void run_in_worker(std::function<void()> job) {
    GRef<GTask> task(g_task_new(nullptr, nullptr, nullptr, nullptr));
    // The task owns this heap copy and frees it through delete_job, so the job outlives this
    // function.
    g_task_set_task_data(task.get(), new std::function<void()>(std::move(job)), delete_job);
    g_task_run_in_thread(task.get(), run_job);  // the running thread holds its own reference
}

void register_desktop_services(GtkApplication& app, ServiceTable& table) {
    register_dialog_service(app, table);
    register_fs_service(app, table);
    register_path_service(app, table);
    register_window_service(app, table);
    register_theme_service(app, table);
    register_http_service(app, table);
}

}  // namespace quibbet::platform
