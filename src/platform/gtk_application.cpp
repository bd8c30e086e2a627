#include "platform/gtk_application.hpp"

#include <atomic>
#include <cstdlib>
#include <future>
#include <stdexcept>
#include <unistd.h>

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "command_args.hpp"
#include "platform/link_opener.hpp"

namespace quibbet::platform {

extern const char* const bridge_script_source;

namespace {

constexpr const char* scheme = "quibbet";
constexpr const char* origin = "quibbet://localhost/";
constexpr guint close_answer_timeout_ms = 3000;

std::string json_text(const Json& value) {
    // Invalid UTF-8 (a path from an odd file system) must not abort a reply.
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Owns one reference of a GObject.
template <typename T>
struct GRef {
    T* ptr = nullptr;
    explicit GRef(T* p = nullptr) : ptr(p) {}
    GRef(const GRef&) = delete;
    GRef& operator=(const GRef&) = delete;
    ~GRef() {
        if (ptr) g_object_unref(ptr);
    }
};

void invoke_task(gpointer data) {
    auto* task = static_cast<std::function<void()>*>(data);
    (*task)();
}

gboolean run_task_once(gpointer data) {
    invoke_task(data);
    return G_SOURCE_REMOVE;
}

void delete_task(gpointer data) { delete static_cast<std::function<void()>*>(data); }

}  // namespace

struct GtkApplication::Window {
    GtkApplication* app = nullptr;
    std::string label;
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
    WebKitUserContentManager* content = nullptr;
    bool web_process_gone = false;
    bool close_pending = false;
    guint close_timer = 0;
};

namespace {

// The reply path of one command call. The WebKit reply object may only be
// used on the event-loop thread; answers from workers hop there.
class ScriptReply final : public Responder {
public:
    ScriptReply(GtkApplication& app, WebKitScriptMessageReply* reply, JSCContext* js)
        : app_(app), reply_(webkit_script_message_reply_ref(reply)), js_(JSC_CONTEXT(g_object_ref(js))) {}

    ~ScriptReply() override {
        if (!answered_.exchange(true)) send(Json{{"err", "the command ended without an answer"}});
        auto* reply = reply_;
        auto* js = js_;
        app_.run_on_main([reply, js] {
            webkit_script_message_reply_unref(reply);
            g_object_unref(js);
        });
    }

    void resolve(Json value) override {
        if (answered_.exchange(true)) return;
        send(Json{{"ok", std::move(value)}});
    }
    void reject(Json value) override {
        if (answered_.exchange(true)) return;
        send(Json{{"err", std::move(value)}});
    }

private:
    void send(const Json& answer) {
        auto text = json_text(answer);
        auto* reply = webkit_script_message_reply_ref(reply_);
        auto* js = JSC_CONTEXT(g_object_ref(js_));
        app_.run_on_main([reply, js, text = std::move(text)] {
            JSCValue* value = jsc_value_new_string(js, text.c_str());
            webkit_script_message_reply_return_value(reply, value);
            g_object_unref(value);
            webkit_script_message_reply_unref(reply);
            g_object_unref(js);
        });
    }

    GtkApplication& app_;
    WebKitScriptMessageReply* reply_;
    JSCContext* js_;
    std::atomic<bool> answered_{false};
};

class PageChannel final : public Channel {
public:
    PageChannel(GtkApplication& app, std::string label, std::uint64_t id)
        : app_(app), label_(std::move(label)), id_(id) {}

    void send(Json message) override {
        const auto index = next_.fetch_add(1);
        app_.evaluate_in(label_, "window.__quibbet&&window.__quibbet.__channel(" + std::to_string(id_) + "," +
                                     std::to_string(index) + "," + json_text(message) + ")");
    }

private:
    GtkApplication& app_;
    std::string label_;
    std::uint64_t id_;
    std::atomic<std::uint64_t> next_{0};
};

void serve_asset(WebKitURISchemeRequest* request, gpointer data) {
    auto* app = static_cast<GtkApplication*>(data);
    std::string path = webkit_uri_scheme_request_get_path(request);
    if (path.empty() || path == "/") path = "/index.html";
    const EmbeddedAsset* asset = app->find_asset(path);
    if (!asset) {
        GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no such file in the app: %s", path.c_str());
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    GInputStream* stream =
        g_memory_input_stream_new_from_data(asset->bytes.data(), static_cast<gssize>(asset->bytes.size()), nullptr);
    const std::string mime(asset->mime);
    webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(asset->bytes.size()), mime.c_str());
    g_object_unref(stream);
}

gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                           gpointer data) {
    auto* window = static_cast<GtkApplication::Window*>(data);
    char* text = jsc_value_to_string(value);
    std::string message = text ? text : "";
    g_free(text);
    window->app->on_command(*window, message, reply, jsc_value_get_context(value));
    return TRUE;
}

gboolean on_delete_event(GtkWidget*, GdkEvent*, gpointer data) {
    auto* window = static_cast<GtkApplication::Window*>(data);
    window->app->begin_close(*window);
    return TRUE;  // the window goes only when the page lets it
}

void on_window_destroy(GtkWidget*, gpointer data) {
    auto* window = static_cast<GtkApplication::Window*>(data);
    window->app->on_destroyed(*window);
}

void on_active_changed(GObject*, GParamSpec*, gpointer data) {
    auto* window = static_cast<GtkApplication::Window*>(data);
    if (gtk_window_is_active(GTK_WINDOW(window->window))) window->app->on_focused(*window);
}

void on_view_close(WebKitWebView*, gpointer data) {
    auto* window = static_cast<GtkApplication::Window*>(data);
    window->app->destroy_window(window->label);
}

// Every request for a new web view (a link with a target of its own, or
// window.open) ends here, and none gets one: a user's click hands the link
// to the system browser, anything else is dropped.
GtkWidget* on_create_view(WebKitWebView*, WebKitNavigationAction* action, gpointer data) {
    auto* window = static_cast<GtkApplication::Window*>(data);
    const auto navigation = webkit_navigation_action_get_navigation_type(action);
    // A form's answer cannot be carried over to the browser.
    const bool form = navigation == WEBKIT_NAVIGATION_TYPE_FORM_SUBMITTED ||
                      navigation == WEBKIT_NAVIGATION_TYPE_FORM_RESUBMITTED;
    if (webkit_navigation_action_is_user_gesture(action) && !form) {
        const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        window->app->open_in_browser(*window, uri ? uri : "");
    }
    return nullptr;
}

void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer data) {
    static_cast<GtkApplication::Window*>(data)->web_process_gone = true;
}

WebKitWebView* on_automation_create_view(WebKitAutomationSession*, gpointer data) {
    return static_cast<GtkApplication*>(data)->view_for_automation();
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
    auto* app = static_cast<GtkApplication*>(data);
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, "Quibbet");
    webkit_application_info_set_version(info, 1, 0, 0);
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_create_view), app);
}

gboolean on_unix_signal(gpointer data) {
    static_cast<GtkApplication*>(data)->request_exit();
    return G_SOURCE_CONTINUE;
}

}  // namespace

GtkApplication::GtkApplication(GtkAppOptions options, std::vector<EmbeddedAsset> assets)
    : options_(std::move(options)), assets_(std::move(assets)), main_thread_(std::this_thread::get_id()) {
    for (const auto& asset : assets_) asset_index_.emplace(std::string(asset.path), &asset);
    if (!gtk_init_check(nullptr, nullptr)) throw std::runtime_error("cannot open the display");

    std::filesystem::create_directories(options_.data_dir);
    const std::string web_data = (options_.data_dir / "webview").string();
    const std::string web_cache = (options_.cache_dir / "webview").string();
    WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
        "base-data-directory", web_data.c_str(), "base-cache-directory", web_cache.c_str(), nullptr);
    context_ = webkit_web_context_new_with_website_data_manager(data);
    g_object_unref(data);

    webkit_web_context_register_uri_scheme(context_, scheme, serve_asset, this, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_);
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme);

    if (options_.automation) {
        webkit_web_context_set_automation_allowed(context_, TRUE);
        g_signal_connect(context_, "automation-started", G_CALLBACK(on_automation_started), this);
    }
    g_unix_signal_add(SIGTERM, on_unix_signal, this);
    g_unix_signal_add(SIGINT, on_unix_signal, this);
}

GtkApplication::~GtkApplication() {
    for (auto& [label, window] : windows_) {
        g_signal_handlers_disconnect_by_data(window->window, window.get());
        g_signal_handlers_disconnect_by_data(window->content, window.get());
        gtk_widget_destroy(window->window);
    }
    windows_.clear();
    if (context_) g_object_unref(context_);
}

void GtkApplication::set_command_handler(CommandHandler handler) { command_handler_ = std::move(handler); }
void GtkApplication::set_run_event_handler(RunEventHandler handler) { run_event_handler_ = std::move(handler); }

void GtkApplication::run() {
    running_ = true;
    gtk_main();
    running_ = false;
}

void GtkApplication::request_exit() {
    RunEvent event{RunEventKind::ExitRequested, {}, false};
    if (run_event_handler_) run_event_handler_(event);
    if (!event.exit_cancelled && running_) gtk_main_quit();
}

const EmbeddedAsset* GtkApplication::find_asset(std::string_view path) const {
    auto it = asset_index_.find(path);
    return it == asset_index_.end() ? nullptr : it->second;
}

void GtkApplication::run_on_main(std::function<void()> task) {
    g_idle_add_full(G_PRIORITY_DEFAULT, run_task_once, new std::function<void()>(std::move(task)), delete_task);
}

template <typename F>
auto GtkApplication::on_main_and_wait(F&& f) -> decltype(f()) {
    if (on_main_thread()) return f();
    std::packaged_task<decltype(f())()> task(std::forward<F>(f));
    auto result = task.get_future();
    auto shared = std::make_shared<decltype(task)>(std::move(task));
    run_on_main([shared] { (*shared)(); });
    return result.get();
}

bool GtkApplication::window_exists(std::string_view label) {
    std::lock_guard lock(labels_mutex_);
    return live_labels_.contains(label);
}

std::vector<std::string> GtkApplication::window_labels() {
    std::lock_guard lock(labels_mutex_);
    return {live_labels_.begin(), live_labels_.end()};
}

std::optional<std::string> GtkApplication::focused_window_label() {
    return on_main_and_wait([this]() -> std::optional<std::string> {
        for (auto& [label, window] : windows_)
            if (gtk_window_is_active(GTK_WINDOW(window->window))) return label;
        return std::nullopt;
    });
}

void GtkApplication::focus_window(std::string_view label) {
    on_main_and_wait([this, label = std::string(label)] {
        auto it = windows_.find(label);
        if (it == windows_.end()) return;
        gtk_window_deiconify(GTK_WINDOW(it->second->window));
        gtk_window_present(GTK_WINDOW(it->second->window));
    });
}

void GtkApplication::request_close(std::string_view label) {
    on_main_and_wait([this, label = std::string(label)] {
        auto it = windows_.find(label);
        if (it != windows_.end()) begin_close(*it->second);
    });
}

void GtkApplication::create_window(const WindowOptions& options) {
    on_main_and_wait([this, &options] { create_window_on_main(options); });
}

void GtkApplication::create_window_on_main(const WindowOptions& options) {
    if (windows_.contains(options.label)) throw std::runtime_error("a window labelled " + options.label + " already exists");
    auto window = std::make_unique<Window>();
    window->app = this;
    window->label = options.label;

    window->content = webkit_user_content_manager_new();
    const char* const allow[] = {"quibbet://*/*", nullptr};
    WebKitUserScript* bridge = webkit_user_script_new(bridge_script_source, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
    webkit_user_content_manager_add_script(window->content, bridge);
    webkit_user_script_unref(bridge);
    webkit_user_content_manager_register_script_message_handler_with_reply(window->content, "quibbet", nullptr);
    g_signal_connect(window->content, "script-message-with-reply-received::quibbet", G_CALLBACK(on_script_message),
                     window.get());

    window->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_, "user-content-manager",
                                                window->content, "is-controlled-by-automation",
                                                options_.automation ? TRUE : FALSE, nullptr));
    g_object_unref(window->content);  // the view keeps its own reference
    g_signal_connect(window->view, "close", G_CALLBACK(on_view_close), window.get());
    g_signal_connect(window->view, "create", G_CALLBACK(on_create_view), window.get());
    g_signal_connect(window->view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), window.get());

    window->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window->window), options.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(window->window), options.width, options.height);
    gtk_container_add(GTK_CONTAINER(window->window), GTK_WIDGET(window->view));
    g_signal_connect(window->window, "delete-event", G_CALLBACK(on_delete_event), window.get());
    g_signal_connect(window->window, "destroy", G_CALLBACK(on_window_destroy), window.get());
    g_signal_connect(window->window, "notify::is-active", G_CALLBACK(on_active_changed), window.get());

    const std::string uri = origin + options.url;
    webkit_web_view_load_uri(window->view, uri.c_str());
    gtk_widget_show_all(window->window);

    {
        std::lock_guard lock(labels_mutex_);
        live_labels_.insert(options.label);
    }
    windows_.emplace(options.label, std::move(window));
}

WebKitWebView* GtkApplication::view_for_automation() {
    auto it = windows_.find("main");
    if (it == windows_.end()) it = windows_.begin();
    return it == windows_.end() ? nullptr : it->second->view;
}

void GtkApplication::destroy_window(std::string_view label) {
    auto it = windows_.find(label);
    if (it != windows_.end()) gtk_widget_destroy(it->second->window);
}

void GtkApplication::begin_close(Window& window) {
    if (window.web_process_gone) {
        gtk_widget_destroy(window.window);
        return;
    }
    if (window.close_pending) return;
    window.close_pending = true;

    // Ask the page; a page that does not answer in time (hung, or its web
    // process gone) must not keep its window open for ever.
    struct Pending {
        GtkApplication* app;
        std::string label;
    };
    auto* timer_pending = new Pending{this, window.label};
    window.close_timer = g_timeout_add_full(
        G_PRIORITY_DEFAULT, close_answer_timeout_ms,
        [](gpointer data) -> gboolean {
            auto* p = static_cast<Pending*>(data);
            p->app->finish_close(p->label, false);
            return G_SOURCE_REMOVE;
        },
        timer_pending, [](gpointer data) { delete static_cast<Pending*>(data); });

    auto* answer_pending = new Pending{this, window.label};
    webkit_web_view_evaluate_javascript(
        window.view, "window.__quibbet ? window.__quibbet.__closeRequested() === true : false", -1, nullptr, nullptr,
        nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            std::unique_ptr<Pending> p(static_cast<Pending*>(data));
            GError* error = nullptr;
            JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
            bool intercepted = false;
            if (value) {
                intercepted = jsc_value_to_boolean(value);
                g_object_unref(value);
            }
            if (error) g_error_free(error);
            p->app->finish_close(p->label, intercepted);
        },
        answer_pending);
}

void GtkApplication::finish_close(const std::string& label, bool intercepted) {
    auto it = windows_.find(label);
    if (it == windows_.end()) return;
    Window& window = *it->second;
    if (!window.close_pending) return;
    window.close_pending = false;
    if (window.close_timer) {
        g_source_remove(window.close_timer);
        window.close_timer = 0;
    }
    if (!intercepted) gtk_widget_destroy(window.window);
}

void GtkApplication::on_destroyed(Window& window) {
    const std::string label = window.label;
    if (window.close_timer) g_source_remove(window.close_timer);
    g_signal_handlers_disconnect_by_data(window.content, &window);
    g_signal_handlers_disconnect_by_data(window.view, &window);
    g_signal_handlers_disconnect_by_data(window.window, &window);  // no focus notice after this
    {
        std::lock_guard lock(labels_mutex_);
        live_labels_.erase(label);
    }
    auto owned = std::move(windows_.at(label));
    windows_.erase(label);

    RunEvent event{RunEventKind::WindowDestroyed, label, false};
    if (run_event_handler_) run_event_handler_(event);
    // The last window gone: ask to exit again; with no window left the exit
    // goes through.
    if (windows_.empty()) run_on_main([this] { request_exit(); });
}

void GtkApplication::on_focused(Window& window) {
    RunEvent event{RunEventKind::WindowFocused, window.label, false};
    if (run_event_handler_) run_event_handler_(event);
}

void GtkApplication::open_in_browser(Window& window, const std::string& uri) {
    if (!may_open_in_browser(uri)) {
        // The page's text is not echoed: it could carry control characters.
        g_printerr("quibbet: a link that is not http, https or mailto was not opened\n");
        return;
    }
    GError* error = nullptr;
    if (!gtk_show_uri_on_window(GTK_WINDOW(window.window), uri.c_str(), GDK_CURRENT_TIME, &error)) {
        g_printerr("quibbet: cannot open the link in the browser: %s\n", error->message);
        g_error_free(error);
    }
}

void GtkApplication::evaluate_in(std::string_view label, std::string script) {
    run_on_main([this, label = std::string(label), script = std::move(script)] {
        auto it = windows_.find(label);
        if (it == windows_.end()) return;
        webkit_web_view_evaluate_javascript(it->second->view, script.c_str(), static_cast<gssize>(script.size()),
                                            nullptr, nullptr, nullptr, nullptr, nullptr);
    });
}

void GtkApplication::emit_to(std::string_view label, std::string_view event, Json payload) {
    evaluate_in(label, "window.__quibbet&&window.__quibbet.__emit(" + json_text(Json(std::string(event))) + "," +
                           json_text(payload) + ")");
}

bool GtkApplication::handle_platform_call(Window& window, const CommandCall& call) {
    // The desktop layer's own services for the page.
    if (call.name == "platform:window.destroy") {
        call.responder->resolve(nullptr);
        run_on_main([this, label = window.label] { destroy_window(label); });
        return true;
    }
    if (call.name == "platform:window.close") {
        call.responder->resolve(nullptr);
        run_on_main([this, label = window.label] {
            auto it = windows_.find(label);
            if (it != windows_.end()) begin_close(*it->second);
        });
        return true;
    }
    return false;
}

void GtkApplication::on_command(Window& window, const std::string& message, WebKitScriptMessageReply* reply,
                                JSCContext* js) {
    auto responder = std::make_shared<ScriptReply>(*this, reply, js);
    const char* uri = webkit_web_view_get_uri(window.view);
    if (!uri || std::string_view(uri).rfind("quibbet://", 0) != 0) {
        responder->reject("commands are accepted only from the app's own pages");
        return;
    }
    Json parsed = Json::parse(message, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object() || !parsed.contains("name") || !parsed["name"].is_string()) {
        responder->reject("malformed command message");
        return;
    }
    CommandCall call;
    call.name = parsed["name"].get<std::string>();
    call.args = parsed.contains("args") ? std::move(parsed["args"]) : Json::object();
    call.window = window.label;
    call.responder = responder;
    call.open_channel = [this, label = window.label](std::uint64_t id) -> std::shared_ptr<Channel> {
        return std::make_shared<PageChannel>(*this, label, id);
    };
    if (handle_platform_call(window, call)) return;
    const std::string name = call.name;
    bool handled = false;
    try {
        handled = command_handler_ && command_handler_(std::move(call));
    } catch (const std::exception& e) {
        responder->reject(std::string(e.what()));
        return;
    }
    if (!handled) responder->reject("command " + name + " not found");
}

std::optional<std::filesystem::path> GtkApplication::resource_dir() {
    if (const char* env = std::getenv("QUIBBET_RESOURCE_DIR"); env && *env) return std::filesystem::path(env);
    std::error_code error;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) return std::nullopt;
    return exe.parent_path();
}

std::filesystem::path GtkApplication::app_data_dir() { return options_.data_dir; }

}  // namespace quibbet::platform
