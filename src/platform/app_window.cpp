// One window of the app: building it, keeping its page on the app's own
// pages, its focus, and the close handshake with its page.
#include "platform/app_window.hpp"

#include <cstdio>
#include <random>
#include <stdexcept>

#include "platform/g_ref.hpp"
#include "platform/gtk_application.hpp"
#include "platform/link_opener.hpp"

namespace quibbet::platform {

// The script put into each window's page, with frame_key_marker standing where bridge_script_for
// writes that window's key.
extern const char* const bridge_script_source;

namespace {

// How long begin_close lets the page think before the window closes without its answer.
constexpr guint close_answer_timeout_ms = 3000;
constexpr std::string_view frame_key_marker = "__QUIBBET_FRAME_KEY__";

// Four random values of eight hex digits each, 32 characters in all. The zero padding keeps the
// length fixed: 0x2a becomes 0000002a. The ninth byte of `part` is the terminator.
std::string new_frame_key() {
    std::random_device random;
    std::string key;
    for (int i = 0; i < 4; ++i) {
        char part[9];
        std::snprintf(part, sizeof part, "%08x", static_cast<unsigned>(random()));
        key += part;
    }
    return key;
}

// Replaces the first marker only; a source without one is returned unchanged.
std::string bridge_script_for(const std::string& frame_key) {
    std::string source = bridge_script_source;
    const auto at = source.find(frame_key_marker);
    if (at != std::string::npos) source.replace(at, frame_key_marker.size(), frame_key);
    return source;
}

// The pointer given when the signals were connected. It stays valid until on_destroyed, which
// disconnects the handlers before the AppWindow is freed.
AppWindow& window_of(gpointer data) { return *static_cast<AppWindow*>(data); }

// Leaves the answer to on_command, which gets the reply object; TRUE tells WebKit that the message
// is handled.
gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                           gpointer data) {
    AppWindow& window = window_of(data);
    window.app->on_command(window, value, reply);
    return TRUE;
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    // What was held for the former page must not reach the next one. Only the start of a load
    // clears it, so texts added while the new page loads are kept.
    if (event == WEBKIT_LOAD_STARTED) window_of(data).pending_texts.clear();
}

gboolean on_delete_event(GtkWidget*, GdkEvent*, gpointer data) {
    AppWindow& window = window_of(data);
    window.app->begin_close(window);
    // FALSE would let GTK destroy the window at once, before the page has been asked.
    return TRUE;  // the window goes only when the page lets it
}

void on_window_destroy(GtkWidget*, gpointer data) {
    AppWindow& window = window_of(data);
    // The AppWindow is freed by the time this call returns, so nothing may use `window` after it.
    window.app->on_destroyed(window);
}

void on_active_changed(GObject*, GParamSpec*, gpointer data) {
    AppWindow& window = window_of(data);
    window.app->on_focus_changed(window, gtk_window_is_active(GTK_WINDOW(window.window)));
}

// Reached when the page closes itself, as with window.close(). It goes past begin_close, so the
// page is not asked again about its own request.
void on_view_close(WebKitWebView*, gpointer data) {
    AppWindow& window = window_of(data);
    window.app->destroy_window(window.label);
}

// Every request for a new web view (a link with a target of its own, or
// window.open) ends here, and none gets one: a user's click hands the link
// to the system browser, anything else is dropped.
GtkWidget* on_create_view(WebKitWebView*, WebKitNavigationAction* action, gpointer data) {
    AppWindow& window = window_of(data);
    const auto navigation = webkit_navigation_action_get_navigation_type(action);
    // A form's answer cannot be carried over to the browser.
    const bool form = navigation == WEBKIT_NAVIGATION_TYPE_FORM_SUBMITTED ||
                      navigation == WEBKIT_NAVIGATION_TYPE_FORM_RESUBMITTED;
    // Without a user's action a script could open browser windows by itself.
    if (webkit_navigation_action_is_user_gesture(action) && !form) {
        const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        window.app->open_in_browser(window, uri ? uri : "");
    }
    return nullptr;
}

// A window never leaves the app's own pages: a stray link, a script or a
// file dropped on the window (which would load the file) must not replace
// the page and its unsaved text. A window may bring its own policy (help).
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
    // Other decisions keep WebKit's default; a request for a new window then arrives at
    // on_create_view.
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
    AppWindow& window = window_of(data);
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    const std::string_view url = uri ? uri : "";
    bool allowed;
    // A window's own policy replaces the app's rule entirely; the two are not combined.
    if (window.navigation_policy)
        allowed = window.navigation_policy(url);
    else
        // "about:srcdoc" is only ever a frame's document, which cannot
        // replace the page; frames themselves are forbidden by the app's
        // content policy.
        allowed = is_app_page(url) || url == "about:srcdoc" || window.app->frames_allowed_for_tests();
    // FALSE passes the decision on to WebKit's default, which lets the load go ahead. To refuse,
    // the decision must be ignored and TRUE returned, so that the default does not run.
    if (allowed) return FALSE;
    webkit_policy_decision_ignore(decision);
    return TRUE;
}

// Read by begin_close, which then skips a question that no page is left to answer.
void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer data) {
    window_of(data).web_process_gone = true;
}

}  // namespace

// A plain prefix test; a URL shorter than the origin simply compares unequal.
bool is_app_page(std::string_view url) { return url.substr(0, app_origin.size()) == app_origin; }

// GTK counts in logical units, so the position is multiplied by the scale factor to give device
// pixels: (100, 50) at scale 2 becomes (200, 100).
std::pair<double, double> outer_position(const AppWindow& window) {
    gint x = 0, y = 0;
    gtk_window_get_position(GTK_WINDOW(window.window), &x, &y);
    const int scale = gtk_widget_get_scale_factor(window.window);
    return {static_cast<double>(x) * scale, static_cast<double>(y) * scale};
}

// Builds the window in a fixed order: the script and its message handler first, then the view, the
// GTK window around it, the hooks, and only then the load, so that the first page already meets
// everything in place. A label in use throws before anything is made. The returned reference is
// good until the window is destroyed.
AppWindow& GtkApplication::create_window_on_main(const WindowOptions& options) {
    if (windows_.contains(options.label))
        throw std::runtime_error("a window labelled " + options.label + " already exists");
    auto window = std::make_unique<AppWindow>();
    window->app = this;
    window->label = options.label;
    window->frame_key = new_frame_key();
    window->navigation_policy = options.navigation_policy;

    GRef<WebKitUserContentManager> content(webkit_user_content_manager_new());
    window->content = content.get();
    // The script goes only into top-level pages of the app's scheme, so a frame does not get the
    // key, and it runs at document start, ahead of the page's own scripts.
    const char* const allow[] = {"quibbet://*/*", nullptr};
    g_autoptr(WebKitUserScript) bridge =
        webkit_user_script_new(bridge_script_for(window->frame_key).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
    webkit_user_content_manager_add_script(window->content, bridge);
    // The name registered here must equal the detail after "::" in the signal below, or messages
    // would not arrive.
    webkit_user_content_manager_register_script_message_handler_with_reply(window->content, "quibbet", nullptr);
    g_signal_connect(window->content, "script-message-with-reply-received::quibbet", G_CALLBACK(on_script_message),
                     window.get());

    // The view keeps its own reference of the content manager.
    window->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_.get(), "user-content-manager",
                                                window->content, "is-controlled-by-automation",
                                                options_.automation ? TRUE : FALSE, nullptr));
    g_signal_connect(window->view, "close", G_CALLBACK(on_view_close), window.get());
    g_signal_connect(window->view, "load-changed", G_CALLBACK(on_load_changed), window.get());
    g_signal_connect(window->view, "create", G_CALLBACK(on_create_view), window.get());
    g_signal_connect(window->view, "decide-policy", G_CALLBACK(on_decide_policy), window.get());
    g_signal_connect(window->view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), window.get());

    window->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window->window), options.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(window->window), options.width, options.height);
    // A minimum given for one direction leaves the other at 0: a width of 400 alone makes 400 x 0.
    if (options.min_width || options.min_height) {
        GdkGeometry hints{};
        hints.min_width = options.min_width.value_or(0);
        hints.min_height = options.min_height.value_or(0);
        gtk_window_set_geometry_hints(GTK_WINDOW(window->window), nullptr, &hints, GDK_HINT_MIN_SIZE);
    }
    // With only one coordinate given the window is not moved and its place is left to the window
    // manager.
    if (options.x && options.y)
        gtk_window_move(GTK_WINDOW(window->window), static_cast<gint>(*options.x), static_cast<gint>(*options.y));
    window->box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    // Packed at the end, the view fills the space below whatever is packed at the start of the
    // box.
    gtk_box_pack_end(GTK_BOX(window->box), GTK_WIDGET(window->view), TRUE, TRUE, 0);
    gtk_container_add(GTK_CONTAINER(window->window), window->box);
    dress_window(*window);
    g_signal_connect(window->window, "delete-event", G_CALLBACK(on_delete_event), window.get());
    g_signal_connect(window->window, "destroy", G_CALLBACK(on_window_destroy), window.get());
    g_signal_connect(window->window, "notify::is-active", G_CALLBACK(on_active_changed), window.get());

    // Leading slashes are dropped because app_origin is put straight in front: "/help.html" and
    // "help.html" give the same address.
    std::string_view page = options.url;
    while (!page.empty() && page.front() == '/') page.remove_prefix(1);
    // Hooks see a complete window whose page has not begun to load, and which is not in windows_
    // yet.
    for (const auto& hook : window_hooks_) hook(*window);
    const std::string uri = std::string(app_origin) + std::string(page);
    webkit_web_view_load_uri(window->view, uri.c_str());
    gtk_widget_show_all(window->window);

    {
        // The mutex covers live_labels_ only; windows_ is changed outside it, here and in
        // on_destroyed, and so belongs to the main thread.
        std::lock_guard lock(labels_mutex_);
        live_labels_.insert(options.label);
    }
    // Taken before the move: the pointer changes owner but the object keeps its address, on which
    // the signal handlers rely.
    AppWindow& made = *window;
    windows_.emplace(options.label, std::move(window));
    return made;
}

// Closes without asking the page; an unknown label does nothing. Destroying the widget leads
// through on_window_destroy to on_destroyed, so the AppWindow is gone afterwards.
void GtkApplication::destroy_window(std::string_view label) {
    if (AppWindow* window = find_window(label)) gtk_widget_destroy(window->window);
}

// Starts a race between the page's answer and a timer. Both end in finish_close, where
// close_pending lets only the first one count.
void GtkApplication::begin_close(AppWindow& window) {
    if (window.web_process_gone) {
        gtk_widget_destroy(window.window);
        return;
    }
    // Further clicks on the close button while the question is open do not ask again.
    if (window.close_pending) return;
    window.close_pending = true;

    // Ask the page; a page that does not answer in time (hung, or its web
    // process gone) must not keep its window open for ever.
    struct Pending {
        // The label is kept, not the window's address, because the window may be gone when an
        // answer comes. The timer and the script call each own a Pending of their own.
        GtkApplication* app;
        std::string label;
    };
    window.close_timer = g_timeout_add_full(
        G_PRIORITY_DEFAULT, close_answer_timeout_ms,
        [](gpointer data) -> gboolean {
            auto* p = static_cast<Pending*>(data);
            // No answer in time counts as consent, so the window closes.
            p->app->finish_close(p->label, false);
            return G_SOURCE_REMOVE;
        },
        new Pending{this, window.label}, [](gpointer data) { delete static_cast<Pending*>(data); });

    // Only a strict true from the page keeps the window open. A page without the bridge gives
    // false, and any other value, such as undefined or a promise, compares as false too.
    webkit_web_view_evaluate_javascript(
        window.view, "window.__quibbet ? window.__quibbet.__closeRequested() === true : false", -1, nullptr, nullptr,
        nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            std::unique_ptr<Pending> p(static_cast<Pending*>(data));
            g_autoptr(GError) error = nullptr;
            GRef<JSCValue> value(webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error));
            // A script that failed gives no value, which counts as not intercepted.
            const bool intercepted = value && jsc_value_to_boolean(value.get());
            p->app->finish_close(p->label, intercepted);
        },
        new Pending{this, window.label});
}

// Settles the close once: the window stays if the page intercepted, and is destroyed otherwise. In
// both cases a later click can begin a new round.
void GtkApplication::finish_close(const std::string& label, bool intercepted) {
    AppWindow* window = find_window(label);
    // The loser of the race ends here, with either the window gone or nothing pending.
    if (!window || !window->close_pending) return;
    window->close_pending = false;
    if (window->close_timer) {
        g_source_remove(window->close_timer);
        // Zeroed because on_destroyed, which the destroy below sets off, would otherwise remove
        // the same timer a second time.
        window->close_timer = 0;
    }
    if (!intercepted) gtk_widget_destroy(window->window);
}

// The single place where a window is taken off the books, whichever way it was closed. Timer and
// signal handlers go first, since they could still lead to the AppWindow that is about to be
// freed.
void GtkApplication::on_destroyed(AppWindow& window) {
    const std::string label = window.label;
    if (window.close_timer) g_source_remove(window.close_timer);
    g_signal_handlers_disconnect_by_data(window.content, &window);
    g_signal_handlers_disconnect_by_data(window.view, &window);
    g_signal_handlers_disconnect_by_data(window.window, &window);  // no focus notice after this
    {
        std::lock_guard lock(labels_mutex_);
        live_labels_.erase(label);
    }
    // Out of the map before the event handler runs, so the handler finds the window gone, while
    // `owned` keeps the object alive until this function returns.
    auto owned = std::move(windows_.at(label));
    windows_.erase(label);

    RunEvent event{RunEventKind::WindowDestroyed, label, false};
    if (run_event_handler_) run_event_handler_(event);
    // The last window gone: ask to exit again; with no window left the exit
    // goes through.
    if (windows_.empty()) run_on_main([this] { request_exit(); });
}

// The page hears of focus both gained and lost; the run event is sent only for a gain.
void GtkApplication::on_focus_changed(AppWindow& window, bool focused) {
    emit_to(window.label, "window-focus-changed", Json{{"focused", focused}});
    if (!focused) return;
    RunEvent event{RunEventKind::WindowFocused, window.label, false};
    if (run_event_handler_) run_event_handler_(event);
}

// Answers nothing on success and the reason as text on failure, so the caller can pass it on.
std::optional<std::string> GtkApplication::open_with_system(std::string_view url) {
    if (!may_open_in_browser(url)) return std::string("only web and mail links are opened");
    g_autoptr(GError) error = nullptr;
    if (g_app_info_launch_default_for_uri(std::string(url).c_str(), nullptr, &error)) return std::nullopt;
    return std::string(error ? error->message : "cannot open the link");
}

// Applies the same link test as open_with_system, but a failure is only printed, as the page's
// click has no one waiting for a result.
void GtkApplication::open_in_browser(AppWindow& window, const std::string& uri) {
    if (!may_open_in_browser(uri)) {
        // The page's text is not echoed: it could carry control characters.
        g_printerr("quibbet: a link that is not http, https or mailto was not opened\n");
        return;
    }
    g_autoptr(GError) error = nullptr;
    if (!gtk_show_uri_on_window(GTK_WINDOW(window.window), uri.c_str(), GDK_CURRENT_TIME, &error))
        g_printerr("quibbet: cannot open the link in the browser: %s\n", error->message);
}

}  // namespace quibbet::platform
