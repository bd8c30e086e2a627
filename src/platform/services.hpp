#pragma once
// The desktop services a page may call by name, "platform:<service>.<operation>"
// (web/src/platform/services.ts is their typed client). Every service is
// registered here by name, one file per service; before a call runs, the
// table checks it against the calling window's permission set
// (permissions.hpp). Handlers run on the main thread and answer through the
// responder, at once or later from any thread; an argument error or any
// exception a handler throws becomes the call's rejection text.
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "platform/command.hpp"
#include "platform/permissions.hpp"

namespace quibbet::platform {

class GtkApplication;
struct AppWindow;

// Reads one service call's named arguments; the first that cannot be taken
// throws ServiceArgumentError with the shared argument error text.
class ServiceArgumentError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class ServiceArgs {
public:
    ServiceArgs(std::string_view service, const Json& args) : service_(service), args_(args) {}

    std::string text(std::string_view key) const;
    // Missing or null gives no value.
    std::optional<std::string> optional_text(std::string_view key) const;
    std::optional<double> optional_number(std::string_view key) const;
    double number(std::string_view key) const;
    bool flag(std::string_view key, bool fallback) const;
    // Missing or null gives nullptr.
    const Json* optional(std::string_view key) const;
    [[noreturn]] void fail(std::string_view key, std::string_view reason) const;

private:
    std::string service_;
    const Json& args_;
};

struct ServiceCall {
    GtkApplication& app;
    AppWindow& window;  // the calling window
    const std::string& name;
    ServiceArgs args;
    std::shared_ptr<Responder> responder;
};

using ServiceHandler = std::function<void(ServiceCall&)>;

class ServiceTable {
public:
    // A service every call of which is checked against the permission sets.
    void add(std::string name, ServiceHandler handler);
    // A service for end-to-end tests only (registered only with
    // --automation); any window may call it.
    void add_for_automation(std::string name, ServiceHandler handler);

    // True when `call` names a desktop service; it has then been answered,
    // or will be.
    bool call(GtkApplication& app, AppWindow& window, const CommandCall& call) const;

private:
    struct Entry {
        ServiceHandler handler;
        bool checked = true;
    };
    std::map<std::string, Entry, std::less<>> services_;
};

// The prefix of every desktop service's name.
inline constexpr std::string_view service_prefix = "platform:";

// Registers every desktop service; one function per service file.
void register_desktop_services(GtkApplication& app, ServiceTable& table);
void register_dialog_service(GtkApplication& app, ServiceTable& table);
void register_fs_service(GtkApplication& app, ServiceTable& table);
void register_path_service(GtkApplication& app, ServiceTable& table);
void register_window_service(GtkApplication& app, ServiceTable& table);
void register_theme_service(GtkApplication& app, ServiceTable& table);
void register_http_service(GtkApplication& app, ServiceTable& table);

// The app theme service takes over a theme forced with GTK_THEME before GTK
// starts, and answers it (theme_service.cpp).
std::optional<std::string> take_over_environment_theme();

// The file-system scope of the pages: home and the program's own data and
// cache folders (permissions.hpp).
FileScope page_file_scope(GtkApplication& app);

// Runs blocking work (file access) on a worker thread, never on the main
// loop. The job must not throw.
void run_in_worker(std::function<void()> job);

}  // namespace quibbet::platform
