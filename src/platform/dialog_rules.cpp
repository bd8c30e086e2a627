#include "platform/dialog_rules.hpp"

#include <filesystem>

namespace quibbet::platform {

std::string case_insensitive_pattern(std::string_view extension) {
    if (extension == "*") return "*";
    std::string pattern = "*.";
    for (char c : extension) {
        const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        if (letter) {
            const char lower = static_cast<char>(c | 0x20), upper = static_cast<char>(c & ~0x20);
            pattern += {'[', lower, upper, ']'};
        } else if (c == '*' || c == '?' || c == '[' || c == ']' || c == '\\') {
            pattern += {'[', c, ']'};  // taken literally
        } else {
            pattern += c;
        }
    }
    return pattern;
}

std::string with_filter_extension(std::string path, std::optional<std::string_view> extension) {
    if (!extension || extension->empty() || *extension == "*") return path;
    const std::string name = std::filesystem::path(path).filename().string();
    const auto dot = name.rfind('.');
    const bool has_own = dot != std::string::npos && dot != 0 && dot + 1 < name.size();
    if (!has_own) {
        path += '.';
        path += *extension;
    }
    return path;
}

}  // namespace quibbet::platform
