#pragma once
// The desktop layer over GTK 3 and WebKitGTK: one web context shared by all
// windows, the app's own URI scheme serving the embedded web interface,
// labelled windows, the command channel, the desktop services for the
// pages, events and channels to one window.
//
// The class is split by concern over several files:
//   gtk_application.cpp   the event loop, the web context, the window list
//   app_window.cpp        building a window, its navigation and its close handshake
//   script_bridge.cpp     the page's calls in (commands and services), replies, events, channels out
//   app_scheme.cpp        the embedded web interface under quibbet://localhost/
//   services.cpp          the table of named desktop services, checked by permission
//   *_service.cpp         one desktop service each
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/application.hpp"
#include "platform/embedded_assets.hpp"
#include "platform/g_ref.hpp"
#include "platform/key_chord.hpp"
#include "platform/menu_model.hpp"

// GTK and WebKit types, declared here so their headers stay out of the
// rest of the back end.
struct _WebKitScriptMessageReply;
struct _JSCValue;
struct _WebKitWebContext;
struct _WebKitWebView;

namespace quibbet::platform {

enum class RunEventKind { ExitRequested, WindowDestroyed, WindowFocused };

struct RunEvent {
    RunEventKind kind;
    std::string label;        // the window, for the two window events
    bool exit_cancelled = false;  // set by the handler of an exit request
};

struct GtkAppOptions {
    std::string name;
    std::string version;
    bool automation = false;  // let WebKitWebDriver drive the program, and the test-only services
    std::filesystem::path data_dir;
    std::filesystem::path cache_dir;
    // Every window's icon: image files in the resource folder, one per size.
    std::vector<std::string> icons;
};

using CommandHandler = std::function<bool(CommandCall)>;
using RunEventHandler = std::function<void(RunEvent&)>;

struct AppWindow;  // one native window with its web view (app_window.hpp)
class ServiceTable;
class AppScheme;

class GtkApplication final : public Application {
public:
    // Opens the display; throws std::runtime_error when it cannot.
    GtkApplication(GtkAppOptions options, std::vector<EmbeddedAsset> assets);
    ~GtkApplication() override;
    GtkApplication(const GtkApplication&) = delete;
    GtkApplication& operator=(const GtkApplication&) = delete;

    void set_command_handler(CommandHandler handler);
    void set_run_event_handler(RunEventHandler handler);

    // Runs the event loop until an exit request is not cancelled.
    void run();
    void request_exit();

    bool window_exists(std::string_view label) override;
    std::vector<std::string> window_labels() override;
    std::optional<std::string> focused_window_label() override;
    void focus_window(std::string_view label) override;
    void request_close(std::string_view label) override;
    void create_window(const WindowOptions& options) override;
    std::optional<double> window_scale_factor(std::string_view label) override;
    std::optional<std::pair<double, double>> window_outer_position(std::string_view label) override;
    std::optional<std::string> window_url(std::string_view label) override;
    bool navigate_window(std::string_view label, std::string_view page) override;
    bool set_window_title(std::string_view label, std::string_view title) override;
    std::optional<std::string> open_with_system(std::string_view url) override;
    void emit_to(std::string_view label, std::string_view event, Json payload) override;
    void run_on_main(std::function<void()> task) override;
    std::optional<std::filesystem::path> resource_dir() override;
    std::filesystem::path app_data_dir() override;
    // The per-user folder of the program's caches.
    std::filesystem::path app_cache_dir() const { return options_.cache_dir; }

    // The open-file dialog of the shell (shell_window_ops.cpp).
    void show_open_file_dialog(const OpenFileRequest& request,
                               std::function<void(std::optional<std::string>)> chosen) override;

    // The menu bar every window shows from then on, what a chosen item
    // does, and the shortcut check of every window's key handler. Set once,
    // before the first window.
    void set_menu(MenuModel& menu, std::function<void(const std::string& id)> item_chosen,
                  std::function<bool(const KeyChord&)> take_shortcut);

    const GtkAppOptions& options() const { return options_; }
    bool on_main_thread() const { return std::this_thread::get_id() == main_thread_; }
    ::_WebKitWebContext* web_context() const { return context_.get(); }
    ServiceTable& services() { return *services_; }
    // The GTK theme the environment forced at start-up, if any.
    const std::optional<std::string>& forced_theme() const { return forced_theme_; }
    // Only under --automation with QUIBBET_TEST_ALLOW_FRAMES=1: the app's
    // pages may hold frames of any origin, so a test can show that the
    // bridge itself refuses them.
    bool frames_allowed_for_tests() const { return frames_allowed_for_tests_; }

    // Called on the main thread for each new window, before it is shown
    // (a menu bar, key handling); in the order added.
    void add_window_hook(std::function<void(AppWindow&)> hook);

    // Main thread only.
    AppWindow* find_window(std::string_view label);
    // Builds a window; throws std::runtime_error when the label is taken.
    AppWindow& create_window_on_main(const WindowOptions& options);
    void destroy_window(std::string_view label);
    void begin_close(AppWindow& window);
    void finish_close(const std::string& label, bool intercepted);
    void evaluate_in(std::string_view label, std::string script);
    // Hands a clicked web or mail link to the system browser; refuses others.
    void open_in_browser(AppWindow& window, const std::string& uri);

    // Used by the GTK callbacks.
    void on_command(AppWindow& window, ::_JSCValue* message, ::_WebKitScriptMessageReply* reply);
    void on_destroyed(AppWindow& window);
    void on_focus_changed(AppWindow& window, bool focused);
    ::_WebKitWebView* view_for_automation();

private:
    template <typename F>
    auto on_main_and_wait(F&& f) -> decltype(f());
    // A new window's menu bar, key handler, minimum size and the names
    // assistive technology knows it by (shell_window_ops.cpp).
    void dress_window(AppWindow& window);

    GtkAppOptions options_;
    std::unique_ptr<AppScheme> app_scheme_;
    std::unique_ptr<ServiceTable> services_;
    GRef<::_WebKitWebContext> context_;
    std::map<std::string, std::unique_ptr<AppWindow>, std::less<>> windows_;  // main thread only
    mutable std::mutex labels_mutex_;
    std::set<std::string, std::less<>> live_labels_;  // readable from any thread
    CommandHandler command_handler_;
    RunEventHandler run_event_handler_;
    std::vector<std::function<void(AppWindow&)>> window_hooks_;
    std::thread::id main_thread_;
    bool running_ = false;
    bool frames_allowed_for_tests_ = false;
    std::optional<std::string> forced_theme_;
    MenuModel* menu_ = nullptr;
    std::function<void(const std::string&)> menu_item_chosen_;
    std::function<bool(const KeyChord&)> take_shortcut_;
};

}  // namespace quibbet::platform
