#pragma once
// The operations of the desktop layer that the shell and the command bodies
// use. The GTK implementation lives in gtk_application.*; tests substitute
// their own.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/command.hpp"

namespace quibbet::platform {

struct WindowOptions {
    std::string label;
    std::string url;  // app-relative page with its query, e.g. "index.html?path=..."
    std::string title;
    int width = 1024;
    int height = 768;
    // The smallest inner size; absent sets none.
    std::optional<int> min_width;
    std::optional<int> min_height;
    // Logical pixels; absent lets the desktop place the window.
    std::optional<double> x;
    std::optional<double> y;
    // Decides a navigation of the window's page to `url` (true loads it).
    // Without one, the window stays on the app's own pages.
    std::function<bool(std::string_view url)> navigation_policy;
};

class Application {
public:
    virtual ~Application() = default;

    // Window operations. Safe from any thread; from another thread they hop
    // to the event loop and wait for it.
    virtual bool window_exists(std::string_view label) = 0;
    virtual std::vector<std::string> window_labels() = 0;
    virtual std::optional<std::string> focused_window_label() = 0;
    virtual void focus_window(std::string_view label) = 0;  // un-minimise, then focus
    virtual void request_close(std::string_view label) = 0;  // as the close button does
    virtual void create_window(const WindowOptions& options) = 0;
    // A window's questions and changes; nothing (or false) when it is gone,
    // and so for a desktop without real windows (a test's).
    virtual std::optional<double> window_scale_factor(std::string_view) { return std::nullopt; }
    // The outer position in physical pixels.
    virtual std::optional<std::pair<double, double>> window_outer_position(std::string_view) { return std::nullopt; }
    virtual std::optional<std::string> window_url(std::string_view) { return std::nullopt; }
    virtual bool navigate_window(std::string_view /*label*/, std::string_view /*url*/) { return false; }
    virtual bool set_window_title(std::string_view /*label*/, std::string_view /*title*/) { return false; }

    // Hands a URL to the system's default handler for it (the browser, the
    // mail program); the error text when that fails. From any thread.
    virtual std::optional<std::string> open_with_system(std::string_view /*url*/) {
        return "no system handler";
    }

    // Sends an event to one window's page; from any thread.
    virtual void emit_to(std::string_view label, std::string_view event, Json payload) = 0;

    // Runs a task on the event-loop thread; from any thread.
    virtual void run_on_main(std::function<void()> task) = 0;

    // The folder of models and the PDF library; absent when it cannot be found.
    virtual std::optional<std::filesystem::path> resource_dir() = 0;
    // The per-user folder of the program's own data.
    virtual std::filesystem::path app_data_dir() = 0;
};

}  // namespace quibbet::platform
