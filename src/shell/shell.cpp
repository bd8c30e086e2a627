/*
 * Starts the program, wires its parts together and reacts to window events. run builds the context
 * on a thread of its own, then the menu, the application, the window opener and the handlers that
 * join them, and creates the configured windows last. After that the event loop drives the work:
 * menu choices go to handle_menu_event, commands to dispatch_command and window events to
 * handle_run_event, which updates the shared states and the menu. The handlers hold references to
 * run's locals, so run must not return while the loop can still call them.
 */
#include "shell/shell.hpp"

#include <cstdlib>
#include <cstring>
#include <iostream>
#include <optional>
#include <pthread.h>
#include <string_view>

#include "camera_server/camera_server.hpp"
#include "page_images/page_image_source.hpp"
#include "platform/gtk_application.hpp"
#include "shell/app_context.hpp"
#include "shell/dispatch.hpp"
#include "shell/menu_bar.hpp"
#include "shell/menu_routing.hpp"
#include "shell/shell_windows.hpp"
#include "shell/shortcuts.hpp"

namespace quibbet {
namespace {

constexpr int startup_failure = 101;
constexpr std::size_t context_stack_size = 8 * 1024 * 1024;

// A relative or empty value of the variable is ignored. With XDG_DATA_HOME set to "data" and HOME
// to "/home/u", the result is "/home/u/.local/share"; without a usable HOME it lies below "/tmp".
std::filesystem::path xdg_folder(const char* variable, const char* fallback_below_home) {
    if (const char* value = std::getenv(variable); value && *value == '/') return value;
    const char* home = std::getenv("HOME");
    return std::filesystem::path(home && *home ? home : "/tmp") / fallback_below_home;
}

// Lives on the creator's stack and is filled by the thread; the creator reads it only after the
// join, so it needs no lock.
struct ContextThreadResult {
    std::optional<AppContext> context;
    std::string failure;
};

void* build_context_thread(void* data) {
    auto* result = static_cast<ContextThreadResult*>(data);
    // Named from inside: the thread may be gone before its creator could name it.
    pthread_setname_np(pthread_self(), "app-context");
    // An exception that left the thread function would end the process, so its text is carried
    // back in the result instead.
    try {
        result->context = build_app_context();
    } catch (const std::exception& e) {
        result->failure = e.what();
    }
    return nullptr;
}

// Builds the generated context on a named thread with an 8 MiB stack and
// waits for it. Exits the process with 101 on failure.
AppContext build_context_on_own_thread() {
    ContextThreadResult result;
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, context_stack_size);
    pthread_t thread;
    // pthread_create returns its error code rather than setting errno, hence the strerror on the
    // returned value.
    int error = pthread_create(&thread, &attributes, build_context_thread, &result);
    pthread_attr_destroy(&attributes);
    if (error != 0) {
        std::cerr << "unable to create thread with 8MiB stack: " << std::strerror(error) << std::endl;
        std::exit(startup_failure);
    }
    pthread_join(thread, nullptr);
    // Success is judged by the context, not by the failure text, which may be empty even for an
    // exception.
    if (!result.context) {
        std::cerr << "failed to build the generated context: " << result.failure << std::endl;
        std::exit(startup_failure);
    }
    return std::move(*result.context);
}

void handle_run_event(platform::GtkApplication& app, SharedStates& states, MenuContext& menus,
                      platform::RunEvent& event) {
    using platform::RunEventKind;
    switch (event.kind) {
        case RunEventKind::ExitRequested: {
            // With windows open, the exit is called off and each window is asked to close instead.
            // A later request that finds no window left returns early and lets the exit go ahead.
            const auto labels = app.window_labels();
            if (labels.empty()) return;
            event.exit_cancelled = true;
            for (const auto& label : labels) app.request_close(label);
            return;
        }
        case RunEventKind::WindowDestroyed: {
            // The server is taken out of the shared state first and then stopped in the
            // background, so this handler does not wait for it.
            stop_camera_server_in_background(take_camera_server(states.camera, event.label));
            states.documents.remove_document(event.label);
            // Fixed labels such as "settings" come back when the window is reopened; a leftover
            // set would then apply to the new window. The menu is updated after the removal, for
            // whichever window has the focus now, or for none.
            remove_scope(states.menus, event.label);
            apply_menu_scope(menus, app.focused_window_label());
            return;
        }
        case RunEventKind::WindowFocused:
            apply_menu_scope(menus, event.label);
            return;
    }
}

}  // namespace

int run(int argc, char** argv) {
    bool automation = false;
    for (int i = 1; i < argc; ++i)
        if (std::string_view(argv[i]) == "--automation") automation = true;

    SharedStates states;
    platform::BlockingPool pool;
    // Needed first: the menu, the application and the window opener below take the product name
    // from it.
    AppContext context = build_context_on_own_thread();

    platform::MenuModel menu(build_app_menu(context.name));
    // Declared outside the try block so that they live on into app->run(), and after the states,
    // the pool and the menu, which are therefore destroyed later than the application.
    std::unique_ptr<platform::GtkApplication> app;
    std::unique_ptr<ShellWindowOpener> windows;
    std::unique_ptr<MenuContext> menus;
    try {
        platform::GtkAppOptions options;
        options.name = context.name;
        options.version = context.version;
        options.automation = automation;
        options.icons = context.icons;
        options.data_dir = xdg_folder("XDG_DATA_HOME", ".local/share") / application_identifier;
        options.cache_dir = xdg_folder("XDG_CACHE_HOME", ".cache") / application_identifier;
        // Shown to every later instance for this one's whole life, before any
        // window can journal: no other instance may sweep our journals.
        if (!states.recovery_scan.hold_presence(options.data_dir))
            std::cerr << "quibbet: cannot take the instance lock in the app-data folder" << std::endl;
        // The options are moved away here, so anything that needs the data folder from them must
        // run before this line.
        app = std::make_unique<platform::GtkApplication>(std::move(options), context.assets);
        platform::register_page_image_scheme(*app, make_page_image_source(app->app_cache_dir() / "page-views"));

        windows = std::make_unique<ShellWindowOpener>(*app, states.documents, context.name);
        menus = std::make_unique<MenuContext>(MenuContext{*app, menu, states.menus});
        // One handler serves clicks and typed shortcuts alike: the shortcut lambda keeps a copy
        // and passes it to take_menu_shortcut.
        auto menu_handler = [&menus = *menus, &windows = *windows](const std::string& id) {
            handle_menu_event(menus, windows, id);
        };
        app->set_menu(menu, menu_handler, [&menu, menu_handler](const platform::KeyChord& chord) {
            return take_menu_shortcut(menu, chord, menu_handler);
        });

        // Copied into the handler below; the copy still refers to the same application, states,
        // pool and menu.
        DispatchContext dispatch{*app, states, pool, &menu};
        app->set_command_handler(
            [dispatch](platform::CommandCall call) mutable { return dispatch_command(dispatch, std::move(call)); });
        app->set_run_event_handler([&app = *app, &states, &menus = *menus](platform::RunEvent& event) {
            handle_run_event(app, states, menus, event);
        });
        // Last on purpose: a new window's first command or focus event already finds its handler
        // in place.
        for (const auto& window : context.windows) app->create_window(window);
    } catch (const std::exception& e) {
        std::cerr << "failed to build the application: " << e.what() << std::endl;
        return startup_failure;
    }
    app->run();
    return 0;
}

}  // namespace quibbet
