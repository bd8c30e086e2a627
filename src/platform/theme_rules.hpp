#pragma once
// The rules of the app theme, apart from GTK so tests can call them.
#include <optional>
#include <string>
#include <string_view>

namespace quibbet::platform {

// A GTK theme forced through the environment, "Name" or "Name:variant".
struct EnvironmentTheme {
    std::string name;
    bool dark = false;
};
std::optional<EnvironmentTheme> parse_environment_theme(std::string_view value);

// The theme of the same family without its dark variant's suffix:
// "Adwaita-dark" gives "Adwaita"; a name without the suffix stays.
std::string light_theme_name(std::string_view name);

}  // namespace quibbet::platform
