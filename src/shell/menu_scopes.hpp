#pragma once
// The menu item ids each window handles, by window label, and the routing
// rule that decides where a menu choice goes.
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace quibbet {

struct MenuScopes {
    using Map = std::unordered_map<std::string, std::set<std::string, std::less<>>>;
    std::mutex mutex;
    Map scopes;
};

// What a menu choice does for the focused window.
enum class MenuRoute {
    Window = 0,      // "menu-action" to that window
    NewWindow = 1,   // a new empty document window
    OpenDialog = 2,  // the open-file dialog
    Ignore = 3,
};

// "app-settings", "help-manual", "help-syntax" and "help-about": handled by
// the shell for every window alike, never scoped and never disabled.
bool is_app_level_menu_id(std::string_view id);

// The caller holds the lock. No label means no window has the focus.
MenuRoute route_menu_id(const MenuScopes::Map& scopes, const std::optional<std::string>& label, std::string_view id);

void register_scope(MenuScopes& scopes, std::string_view label, const std::vector<std::string>& ids);
void remove_scope(MenuScopes& scopes, std::string_view label);

// For each id in order, whether the routing would do anything with it; all
// under one hold of the lock.
std::vector<std::pair<std::string, bool>> scope_enablement(MenuScopes& scopes, const std::optional<std::string>& label,
                                                           const std::vector<std::string>& ids);

}  // namespace quibbet
