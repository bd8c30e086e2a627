/*
 * Works out a theme's name and darkness from plain strings, keeping no state.
 */
#include "platform/theme_rules.hpp"

namespace quibbet::platform {

std::optional<EnvironmentTheme> parse_environment_theme(std::string_view value) {
    if (value.empty()) return std::nullopt;
    const auto colon = value.find(':');
    EnvironmentTheme theme{std::string(value.substr(0, colon)), false};
    if (colon != std::string_view::npos) theme.dark = value.substr(colon + 1) == "dark";
    // "Adwaita:dark" gives "Adwaita" and dark, while ":dark" names no theme and gives nothing.
    if (theme.name.empty()) return std::nullopt;
    return theme;
}

std::string light_theme_name(std::string_view name) {
    // The strict size comparison keeps a name that is only a suffix from becoming empty.
    for (std::string_view suffix : {"-dark", "-Dark", "_dark"})
        if (name.size() > suffix.size() && name.substr(name.size() - suffix.size()) == suffix)
            return std::string(name.substr(0, name.size() - suffix.size()));
    return std::string(name);
}

}  // namespace quibbet::platform
