#pragma once
// Where a menu choice goes, and which items are enabled for the window in
// front. Every menu choice reaches handle_menu_event: a click on an item, or
// a shortcut typed in a web view. Main thread only.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/application.hpp"
#include "platform/command.hpp"
#include "platform/menu_model.hpp"
#include "shell/menu_scopes.hpp"

namespace quibbet {

// The windows the shell opens itself (shell_windows.hpp). Each call returns
// at once; the window is built later on the event loop.
class ShellWindows {
public:
    virtual ~ShellWindows() = default;
    virtual void open_settings() = 0;
    virtual void open_help(std::string_view page) = 0;
    virtual void open_new_document(std::optional<std::string> parent) = 0;
    virtual void show_open_dialog(std::optional<std::string> parent) = 0;
};

struct MenuContext {
    platform::Application& app;
    platform::MenuModel& menu;
    MenuScopes& scopes;
};

void handle_menu_event(MenuContext& context, ShellWindows& windows, std::string_view id);

// Enables exactly the items that the routing would not ignore for `label`
// (none: no window has the focus); the application-level items are left
// alone. The scopes lock is never held while an item changes.
void apply_menu_scope(MenuContext& context, const std::optional<std::string>& label);

// The command menu_register for the calling window: replaces its set and,
// when the window has the focus, applies it to the menu.
void menu_register(MenuContext& context, std::string_view window, const std::vector<std::string>& ids);

// "menu_register": the calling window's menu scope becomes `ids`; answers
// null. Without a menu bar only the scope is kept. Throws ArgumentError.
void menu_register(platform::Application& app, platform::MenuModel* menu, MenuScopes& scopes,
                   platform::CommandCall& call);
// "set_menu_labels": `labels` (id to text) relabel the menu bar's items;
// answers null.
void set_menu_labels(platform::MenuModel* menu, platform::CommandCall& call);

}  // namespace quibbet
