#pragma once
// The rules of the file dialogs, apart from GTK so tests can call them.
#include <optional>
#include <string>
#include <string_view>

namespace quibbet::platform {

// A glob that matches files with `extension` in any letter case:
// "txt" gives "*.[tT][xX][tT]"; "*" matches every file.
std::string case_insensitive_pattern(std::string_view extension);

// The chosen save path, with ".extension" added when the file name has no
// extension of its own ("notes" has none, nor has ".hidden").
std::string with_filter_extension(std::string path, std::optional<std::string_view> extension);

}  // namespace quibbet::platform
