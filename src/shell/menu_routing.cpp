/*
 * Carries out menu choices and keeps the enabled state of the items in step with the focused
 * window. handle_menu_event deals with the application-level ids first and asks route_menu_id
 * about the rest. The two menu_register overloads store a window's ids in the shared scopes, from
 * which apply_menu_scope works out what to enable, so an item's state and its routing follow the
 * same rule.
 */
#include "shell/menu_routing.hpp"

#include "platform/command_args.hpp"
#include "shell/menu_bar.hpp"

namespace quibbet {

void handle_menu_event(MenuContext& context, ShellWindows& windows, std::string_view id) {
    if (id == "app-settings") {
        windows.open_settings();
        return;
    }
    if (id == "help-about") {
        windows.open_help(about_page);
        return;
    }
    for (const auto& row : HELP_PAGES) {
        if (row.id == id) {
            windows.open_help(row.page);
            return;
        }
    }
    // Read once, so that the route and the window it is carried out for cannot disagree.
    const auto label = context.app.focused_window_label();
    MenuRoute route;
    {
        // Held for the lookup alone; the event and the window calls below run after it is
        // released.
        std::lock_guard lock(context.scopes.mutex);
        route = route_menu_id(context.scopes.scopes, label, id);
    }
    switch (route) {
        case MenuRoute::Window:
            // The label is present here: route_menu_id answers Window only when it was given one.
            context.app.emit_to(*label, "menu-action", platform::Json(std::string(id)));
            return;
        case MenuRoute::NewWindow:
            windows.open_new_document(label);
            return;
        case MenuRoute::OpenDialog:
            windows.show_open_dialog(label);
            return;
        case MenuRoute::Ignore:
            return;
    }
}

void apply_menu_scope(MenuContext& context, const std::optional<std::string>& label) {
    std::vector<std::string> ids;
    for (const platform::MenuEntry* item : platform::collect_menu_items(context.menu.bar().menus))
        if (!is_app_level_menu_id(item->id)) ids.push_back(item->id);
    // A copied list of decisions, taken under the lock inside scope_enablement, so the menu can be
    // changed afterwards without it.
    const auto decisions = scope_enablement(context.scopes, label, ids);
    for (const auto& [id, enabled] : decisions) context.menu.set_enabled(id, enabled);
}

void menu_register(MenuContext& context, std::string_view window, const std::vector<std::string>& ids) {
    register_scope(context.scopes, window, ids);
    // With no focused window the comparison is false. The set of a window in the background is
    // only stored, and takes effect when that window gets the focus.
    if (context.app.focused_window_label() == window) apply_menu_scope(context, std::string(window));
}

void menu_register(platform::Application& app, platform::MenuModel* menu, MenuScopes& scopes,
                   platform::CommandCall& call) {
    const CommandArgs args(call.name, call.args);
    // Read before anything changes: if the arguments are bad, the exception leaves the old scope
    // in place.
    const std::vector<std::string> ids = args.texts("ids");
    if (menu) {
        MenuContext menus{app, *menu, scopes};
        menu_register(menus, call.window, ids);
    } else {
        register_scope(scopes, call.window, ids);
    }
    call.responder->resolve(nullptr);
}

void set_menu_labels(platform::MenuModel* menu, platform::CommandCall& call) {
    const CommandArgs args(call.name, call.args);
    // Read even without a menu, so the arguments are checked the same way in both cases.
    const auto labels = args.text_map("labels");
    if (menu)
        for (const auto& [id, text] : labels) menu->set_direct_label(id, text);
    call.responder->resolve(nullptr);
}

}  // namespace quibbet
