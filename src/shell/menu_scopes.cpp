/*
 * Keeps the set of menu ids each window has registered and decides from it where a choice goes.
 * route_menu_id is the one rule, used both for a real choice and, through scope_enablement, for
 * enabling items. It takes no lock itself; the other functions that touch the map do.
 */
#include "shell/menu_scopes.hpp"

namespace quibbet {

// Must cover the ids of HELP_PAGES; apply_menu_scope skips what is listed here.
bool is_app_level_menu_id(std::string_view id) {
    return id == "app-settings" || id == "help-manual" || id == "help-syntax" || id == "help-about";
}

// A window that never registered gets every id. One registered with only "file-save" gets that id;
// "file-new" then falls through to NewWindow and "edit-undo" to Ignore. The help window's own set
// is not consulted.
MenuRoute route_menu_id(const MenuScopes::Map& scopes, const std::optional<std::string>& label, std::string_view id) {
    if (label && *label != "help") {
        auto it = scopes.find(*label);
        if (it == scopes.end()) return MenuRoute::Window;
        if (it->second.contains(id)) return MenuRoute::Window;
    }
    if (id == "file-new") return MenuRoute::NewWindow;
    if (id == "file-open") return MenuRoute::OpenDialog;
    return MenuRoute::Ignore;
}

void register_scope(MenuScopes& scopes, std::string_view label, const std::vector<std::string>& ids) {
    // Built before the lock is taken; duplicates collapse. An empty list still leaves an entry,
    // which means "handles nothing", unlike a missing entry.
    std::set<std::string, std::less<>> set(ids.begin(), ids.end());
    std::lock_guard lock(scopes.mutex);
    scopes.scopes.insert_or_assign(std::string(label), std::move(set));
}

void remove_scope(MenuScopes& scopes, std::string_view label) {
    std::lock_guard lock(scopes.mutex);
    scopes.scopes.erase(std::string(label));
}

std::vector<std::pair<std::string, bool>> scope_enablement(MenuScopes& scopes, const std::optional<std::string>& label,
                                                           const std::vector<std::string>& ids) {
    std::vector<std::pair<std::string, bool>> out;
    out.reserve(ids.size());
    // The mutex is not recursive, so nothing called in this loop may lock it again.
    std::lock_guard lock(scopes.mutex);
    for (const auto& id : ids) out.emplace_back(id, route_menu_id(scopes.scopes, label, id) != MenuRoute::Ignore);
    return out;
}

}  // namespace quibbet
