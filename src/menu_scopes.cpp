/*
 * Forgets one window's menu item ids, under the mutex.
 */
#include "menu_scopes.hpp"

namespace quibbet {

void remove_scope(MenuScopes& scopes, std::string_view label) {
    std::lock_guard lock(scopes.mutex);
    // An unknown label erases nothing.
    scopes.scopes.erase(std::string(label));
}

}  // namespace quibbet
