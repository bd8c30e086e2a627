#pragma once
// The menu item ids each window handles, by window label.
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>

namespace quibbet {

struct MenuScopes {
    std::mutex mutex;
    std::unordered_map<std::string, std::set<std::string>> scopes;
};

void remove_scope(MenuScopes& scopes, std::string_view label);

}  // namespace quibbet
