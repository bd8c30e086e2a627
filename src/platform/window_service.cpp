// "platform:window.*": making, finding, focusing and retitling windows, the
// calling window's label, scale factor and position, closing and
// destroying it. The page hears its window's focus changes as the event
// "window-focus-changed" {focused} (app_window.cpp).
#include <cmath>

#include "base/utf8.hpp"
#include "platform/app_window.hpp"
#include "platform/gtk_application.hpp"
#include "platform/services.hpp"

namespace quibbet::platform {

void register_window_service(GtkApplication&, ServiceTable& table) {
    table.add("platform:window.create", [](ServiceCall& call) {
        WindowOptions options;
        options.label = call.args.text("label");
        options.url = call.args.text("url");
        options.title = utf8_lossy(call.args.text("title"));
        const double width = call.args.number("width");
        const double height = call.args.number("height");
        if (!(width >= 1 && width <= 100000)) call.args.fail("width", "expected a size in pixels");
        if (!(height >= 1 && height <= 100000)) call.args.fail("height", "expected a size in pixels");
        options.width = static_cast<int>(std::lround(width));
        options.height = static_cast<int>(std::lround(height));
        options.x = call.args.optional_number("x");
        options.y = call.args.optional_number("y");
        // Dropped files never replace a page (see the navigation policy),
        // whatever the page asks for here.
        call.args.flag("dragDropEnabled", false);
        if (options.label.empty()) call.args.fail("label", "a window needs a label");
        // The window is built here on the main thread, so it exists when
        // the answer arrives.
        call.app.create_window_on_main(options);
        call.responder->resolve(nullptr);
    });
    table.add("platform:window.exists", [](ServiceCall& call) {
        call.responder->resolve(call.app.find_window(call.args.text("label")) != nullptr);
    });
    table.add("platform:window.focus", [](ServiceCall& call) {
        const auto label = call.args.optional_text("label");
        AppWindow* window = label ? call.app.find_window(*label) : &call.window;
        if (!window) throw std::runtime_error("no window labelled " + *label);
        gtk_window_deiconify(GTK_WINDOW(window->window));
        gtk_window_present(GTK_WINDOW(window->window));
        call.responder->resolve(nullptr);
    });
    table.add("platform:window.label", [](ServiceCall& call) { call.responder->resolve(call.window.label); });
    table.add("platform:window.setTitle", [](ServiceCall& call) {
        // A title names the file: a stray byte of its name shows as U+FFFD.
        gtk_window_set_title(GTK_WINDOW(call.window.window), utf8_lossy(call.args.text("title")).c_str());
        call.responder->resolve(nullptr);
    });
    table.add("platform:window.scaleFactor", [](ServiceCall& call) {
        call.responder->resolve(gtk_widget_get_scale_factor(call.window.window));
    });
    table.add("platform:window.outerPosition", [](ServiceCall& call) {
        const auto [x, y] = outer_position(call.window);
        call.responder->resolve(Json{{"x", x}, {"y", y}});
    });
    table.add("platform:window.close", [](ServiceCall& call) {
        call.responder->resolve(nullptr);
        GtkApplication& app = call.app;
        app.run_on_main([&app, label = call.window.label] {
            if (AppWindow* window = app.find_window(label)) app.begin_close(*window);
        });
    });
    table.add("platform:window.destroy", [](ServiceCall& call) {
        call.responder->resolve(nullptr);
        GtkApplication& app = call.app;
        app.run_on_main([&app, label = call.window.label] { app.destroy_window(label); });
    });
}

}  // namespace quibbet::platform
