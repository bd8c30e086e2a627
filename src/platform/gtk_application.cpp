/*
 * Runs the GTK main loop and owns what depends on it: the shared web context, the windows by label
 * and the desktop services. Work from other threads is queued onto that loop by run_on_main, and
 * on_main_and_wait adds a future so the caller blocks until the answer is there. The window map
 * belongs to the main thread, while a separate set of labels under a mutex answers questions about
 * existence without waiting for the loop. Exit requests, Unix signals included, pass through the
 * run event handler, which may cancel them.
 */
#include "platform/gtk_application.hpp"

#include <cstdlib>
#include <future>
#include <stdexcept>

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "platform/app_scheme.hpp"
#include "platform/app_window.hpp"
#include "platform/g_ref.hpp"
#include "platform/services.hpp"

namespace quibbet::platform {

namespace {

// The task stays owned by the GLib source: this only runs it, and delete_task frees it when the
// source goes, whether or not it ever ran.
gboolean run_task_once(gpointer data) {
    (*static_cast<std::function<void()>*>(data))();
    return G_SOURCE_REMOVE;
}

void delete_task(gpointer data) { delete static_cast<std::function<void()>*>(data); }

// Hands the driver a view that already exists instead of opening a window for the session.
WebKitWebView* on_automation_create_view(WebKitAutomationSession*, gpointer data) {
    return static_cast<GtkApplication*>(data)->view_for_automation();
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
    auto* app = static_cast<GtkApplication*>(data);
    g_autoptr(WebKitApplicationInfo) info = webkit_application_info_new();
    webkit_application_info_set_name(info, "Quibbet");
    webkit_application_info_set_version(info, 1, 0, 0);
    webkit_automation_session_set_application_info(session, info);
    g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_create_view), app);
}

// Makes the icons every window (dialogs included) shows: the named image
// files of the resource folder's "resources" subfolder, else of the folder
// itself. Without them the windows show the desktop's default icon.
void set_default_window_icons(const std::optional<std::filesystem::path>& resource_dir,
                              const std::vector<std::string>& icons) {
    if (!resource_dir || icons.empty()) return;
    // The first folder with at least one readable icon wins, and the two are never mixed: with
    // icons a.png and b.png and only a.png under "resources", the windows get a.png alone even if
    // b.png lies in the folder itself. An image that cannot be loaded is skipped.
    for (const auto& folder : {*resource_dir / "resources", *resource_dir}) {
        GList* pixbufs = nullptr;
        for (const auto& icon : icons)
            if (GdkPixbuf* pixbuf = gdk_pixbuf_new_from_file((folder / icon).c_str(), nullptr))
                pixbufs = g_list_append(pixbufs, pixbuf);
        if (!pixbufs) continue;
        gtk_window_set_default_icon_list(pixbufs);
        // GTK keeps its own references to the images, so the list and the references taken while
        // loading are given back here.
        g_list_free_full(pixbufs, g_object_unref);
        return;
    }
}

// GLib calls this from the main loop, not inside the signal handler, so it may run ordinary code.
// Keeping the source matters when the exit is cancelled: the next SIGTERM or SIGINT must still
// arrive here.
gboolean on_unix_signal(gpointer data) {
    static_cast<GtkApplication*>(data)->request_exit();
    return G_SOURCE_CONTINUE;
}

}  // namespace

GtkApplication::GtkApplication(GtkAppOptions options, std::vector<EmbeddedAsset> assets)
    : options_(std::move(options)), main_thread_(std::this_thread::get_id()) {
    // Before the display opens and any web process starts: the app theme
    // service takes over a theme forced through the environment.
    forced_theme_ = take_over_environment_theme();
    if (!gtk_init_check(nullptr, nullptr)) throw std::runtime_error("cannot open the display");
    set_default_window_icons(resource_dir(), options_.icons);

    // The variable counts only together with automation, and only as exactly "1". It is read
    // before the AppScheme is built, because that takes the result as a constructor argument.
    if (const char* allow = std::getenv("QUIBBET_TEST_ALLOW_FRAMES"))
        frames_allowed_for_tests_ = options_.automation && std::string_view(allow) == "1";

    std::filesystem::create_directories(options_.data_dir);
    const std::string web_data = (options_.data_dir / "webview").string();
    const std::string web_cache = (options_.cache_dir / "webview").string();
    GRef<WebKitWebsiteDataManager> data(webkit_website_data_manager_new(
        "base-data-directory", web_data.c_str(), "base-cache-directory", web_cache.c_str(), nullptr));
    // The context holds its own reference to the data manager, so the local one may end with the
    // constructor.
    context_.reset(webkit_web_context_new_with_website_data_manager(data.get()));

    app_scheme_ = std::make_unique<AppScheme>(context_.get(), std::move(assets), !frames_allowed_for_tests_);
    services_ = std::make_unique<ServiceTable>();
    register_desktop_services(*this, *services_);

    if (options_.automation) {
        webkit_web_context_set_automation_allowed(context_.get(), TRUE);
        g_signal_connect(context_.get(), "automation-started", G_CALLBACK(on_automation_started), this);
    }
    g_unix_signal_add(SIGTERM, on_unix_signal, this);
    g_unix_signal_add(SIGINT, on_unix_signal, this);
}

// Handlers connected with a window as their data are cut off before its widget is destroyed, so
// none of them runs during the loop and changes windows_ under the iterator.
GtkApplication::~GtkApplication() {
    for (auto& [label, window] : windows_) {
        g_signal_handlers_disconnect_by_data(window->window, window.get());
        g_signal_handlers_disconnect_by_data(window->view, window.get());
        g_signal_handlers_disconnect_by_data(window->content, window.get());
        gtk_widget_destroy(window->window);
    }
    windows_.clear();
    // context_ is declared after services_ and would by default be destroyed first. Resetting here
    // lets the services go while the context and the other members still exist.
    services_.reset();
}

void GtkApplication::set_command_handler(CommandHandler handler) { command_handler_ = std::move(handler); }
void GtkApplication::set_run_event_handler(RunEventHandler handler) { run_event_handler_ = std::move(handler); }

void GtkApplication::add_window_hook(std::function<void(AppWindow&)> hook) {
    window_hooks_.push_back(std::move(hook));
}

void GtkApplication::run() {
    running_ = true;
    gtk_main();
    running_ = false;
}

// With no handler set the exit goes ahead. The running_ check keeps gtk_main_quit from being
// called when run has not started its loop or has already left it.
void GtkApplication::request_exit() {
    RunEvent event{RunEventKind::ExitRequested, {}, false};
    if (run_event_handler_) run_event_handler_(event);
    if (!event.exit_cancelled && running_) gtk_main_quit();
}

// May be called from any thread and returns at once. The source has default priority rather than
// the lower idle one, so a busy loop does not put tasks off, and tasks of equal priority run in
// the order queued.
void GtkApplication::run_on_main(std::function<void()> task) {
    g_idle_add_full(G_PRIORITY_DEFAULT, run_task_once, new std::function<void()>(std::move(task)), delete_task);
}

// On the main thread f runs directly, since waiting there for a task only that thread can run
// would never end. Elsewhere the caller blocks until the loop reaches the task, so it must not
// hold a lock the main thread may need, labels_mutex_ among them. An exception from f is caught by
// the packaged task and thrown again from result.get(), so it never unwinds through GLib's C
// frames.
template <typename F>
auto GtkApplication::on_main_and_wait(F&& f) -> decltype(f()) {
    if (on_main_thread()) return f();
    std::packaged_task<decltype(f())()> task(std::forward<F>(f));
    auto result = task.get_future();
    // std::function needs a copyable target and a packaged_task can only be moved, hence the
    // shared pointer.
    auto shared = std::make_shared<decltype(task)>(std::move(task));
    run_on_main([shared] { (*shared)(); });
    return result.get();
}

AppWindow* GtkApplication::find_window(std::string_view label) {
    auto it = windows_.find(label);
    return it == windows_.end() ? nullptr : it->second.get();
}

// Works from any thread without the main loop. The answer can be out of date as soon as the lock
// is released.
bool GtkApplication::window_exists(std::string_view label) {
    std::lock_guard lock(labels_mutex_);
    return live_labels_.contains(label);
}

std::vector<std::string> GtkApplication::window_labels() {
    std::lock_guard lock(labels_mutex_);
    return {live_labels_.begin(), live_labels_.end()};
}

// Empty when none of the program's windows is active, for example while another program has the
// focus.
std::optional<std::string> GtkApplication::focused_window_label() {
    return on_main_and_wait([this]() -> std::optional<std::string> {
        for (auto& [label, window] : windows_)
            if (gtk_window_is_active(GTK_WINDOW(window->window))) return label;
        return std::nullopt;
    });
}

void GtkApplication::focus_window(std::string_view label) {
    on_main_and_wait([this, label = std::string(label)] {
        if (AppWindow* window = find_window(label)) {
            gtk_window_deiconify(GTK_WINDOW(window->window));
            gtk_window_present(GTK_WINDOW(window->window));
        }
    });
}

void GtkApplication::request_close(std::string_view label) {
    on_main_and_wait([this, label = std::string(label)] {
        if (AppWindow* window = find_window(label)) begin_close(*window);
    });
}

// Capturing options by reference holds because the caller waits until the window is built. The
// error for a label already taken reaches the calling thread.
void GtkApplication::create_window(const WindowOptions& options) {
    on_main_and_wait([this, &options] { create_window_on_main(options); });
}

std::optional<double> GtkApplication::window_scale_factor(std::string_view label) {
    return on_main_and_wait([this, label = std::string(label)]() -> std::optional<double> {
        AppWindow* window = find_window(label);
        if (!window) return std::nullopt;
        return gtk_widget_get_scale_factor(window->window);
    });
}

std::optional<std::pair<double, double>> GtkApplication::window_outer_position(std::string_view label) {
    return on_main_and_wait([this, label = std::string(label)]() -> std::optional<std::pair<double, double>> {
        AppWindow* window = find_window(label);
        if (!window) return std::nullopt;
        return outer_position(*window);
    });
}

// Empty both for an unknown label and for a view that has not loaded anything yet.
std::optional<std::string> GtkApplication::window_url(std::string_view label) {
    return on_main_and_wait([this, label = std::string(label)]() -> std::optional<std::string> {
        AppWindow* window = find_window(label);
        const char* uri = window ? webkit_web_view_get_uri(window->view) : nullptr;
        if (!uri) return std::nullopt;
        return std::string(uri);
    });
}

bool GtkApplication::navigate_window(std::string_view label, std::string_view page) {
    // Always the app's own page: never resolved against where the window is now.
    return on_main_and_wait([this, label = std::string(label), url = std::string(app_origin) + std::string(page)] {
        AppWindow* window = find_window(label);
        if (!window) return false;
        // Only starts the load: true means the window was found, not that the page arrived.
        webkit_web_view_load_uri(window->view, url.c_str());
        return true;
    });
}

bool GtkApplication::set_window_title(std::string_view label, std::string_view title) {
    return on_main_and_wait([this, label = std::string(label), title = std::string(title)] {
        AppWindow* window = find_window(label);
        if (!window) return false;
        gtk_window_set_title(GTK_WINDOW(window->window), title.c_str());
        return true;
    });
}

// Without a "main" window the first in label order is taken, so of "about" and "reader" it is
// "about". Null when there are no windows.
WebKitWebView* GtkApplication::view_for_automation() {
    auto it = windows_.find("main");
    if (it == windows_.end()) it = windows_.begin();
    return it == windows_.end() ? nullptr : it->second->view;
}

// A non-empty environment variable wins and is not checked for existence. Otherwise it is the
// folder of the running executable, so /opt/app/bin/program gives /opt/app/bin, and nothing when
// the link cannot be read.
std::optional<std::filesystem::path> GtkApplication::resource_dir() {
    if (const char* env = std::getenv("QUIBBET_RESOURCE_DIR"); env && *env) return std::filesystem::path(env);
    std::error_code error;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) return std::nullopt;
    return exe.parent_path();
}

std::filesystem::path GtkApplication::app_data_dir() { return options_.data_dir; }

}  // namespace quibbet::platform
