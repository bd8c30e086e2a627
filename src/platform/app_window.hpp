#pragma once
// One native window of the app: a GTK top-level window holding a vertical
// box (a menu bar can go above the page) and the web view of its page.
// Lives on the main thread only.
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "platform/application.hpp"
#include "platform/pending_texts.hpp"

namespace quibbet::platform {

class GtkApplication;

// The origin of the app's own pages.
inline constexpr std::string_view app_origin = "quibbet://localhost/";

// True for a URL of the app's own pages (the app scheme and host).
bool is_app_page(std::string_view url);

struct AppWindow;
// A window's outer position in physical pixels (GTK speaks logical ones).
std::pair<double, double> outer_position(const AppWindow& window);

struct AppWindow {
    GtkApplication* app = nullptr;
    std::string label;
    // Known only to the bridge script of the window's top frame: a message
    // without it came from another frame and is refused.
    std::string frame_key;
    GtkWidget* window = nullptr;  // owned by GTK until destroyed
    GtkWidget* box = nullptr;     // the window's only child: menu bar (if any), then the view
    WebKitWebView* view = nullptr;
    WebKitUserContentManager* content = nullptr;  // held by the view
    std::function<bool(std::string_view url)> navigation_policy;
    bool web_process_gone = false;
    // Large text arguments the page is still sending; a new page starts
    // without any.
    PendingTexts pending_texts;
    bool close_pending = false;
    guint close_timer = 0;
};

}  // namespace quibbet::platform
