#include "platform/link_opener.hpp"

#include <array>

namespace quibbet::platform {

namespace {

constexpr std::array<std::string_view, 3> browser_schemes{"http", "https", "mailto"};

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool equals_ignoring_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (lower(a[i]) != lower(b[i])) return false;
    return true;
}

}  // namespace

bool may_open_in_browser(std::string_view uri) {
    // The scheme runs from the first character to the first colon and starts
    // with a letter; anything before it (blanks, control characters) fails.
    const auto colon = uri.find(':');
    if (colon == std::string_view::npos || colon == 0 || !is_alpha(uri[0])) return false;
    const auto scheme = uri.substr(0, colon);
    for (auto allowed : browser_schemes)
        if (equals_ignoring_case(scheme, allowed)) return true;
    return false;
}

}  // namespace quibbet::platform
