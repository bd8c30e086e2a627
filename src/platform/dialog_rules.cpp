/*
 * Text rules for file dialogs, working on plain strings. One turns an extension into a glob for a
 * file filter, the other completes a chosen save path. Letter case is folded for ASCII letters
 * only; other bytes are compared or copied as they are.
 */
#include "platform/dialog_rules.hpp"

#include <algorithm>
#include <filesystem>

namespace quibbet::platform {

std::string case_insensitive_pattern(std::string_view extension) {
    if (extension == "*") return "*";
    std::string pattern = "*.";
    for (char c : extension) {
        const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        if (letter) {
            // ASCII cases differ only in bit 0x20: 'T' (0x54) with it set is 't' (0x74).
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

namespace {

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c | 0x20) : c; }

// Whether `name` is more than ".extension" and ends in it, in any letter case.
bool ends_in(std::string_view name, std::string_view extension) {
    // The name needs a character before the dot: "x.txt" has 5, more than 3 + 1, and passes;
    // ".txt" has 4 and does not.
    if (extension.empty() || name.size() <= extension.size() + 1) return false;
    const std::string_view end = name.substr(name.size() - extension.size());
    if (name[name.size() - extension.size() - 1] != '.') return false;
    return std::equal(end.begin(), end.end(), extension.begin(), extension.end(),
                      [](char a, char b) { return lower(a) == lower(b); });
}

}  // namespace

std::string with_filter_extension(std::string path, std::optional<std::string_view> extension,
                                  std::span<const std::string> kept) {
    if (!extension || extension->empty() || *extension == "*") return path;
    // Only the last path component is tested, so a dot in a folder name has no effect. "Vol. 1"
    // with "txt" becomes "Vol. 1.txt".
    const std::string name = std::filesystem::path(path).filename().string();
    if (std::ranges::any_of(kept, [&](const std::string& k) { return ends_in(name, k); })) return path;
    path += '.';
    path += *extension;
    return path;
}

}  // namespace quibbet::platform
