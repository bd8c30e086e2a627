#pragma once
// The rules of the file dialogs, apart from GTK so tests can call them.
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace quibbet::platform {

// A glob that matches files with `extension` in any letter case:
// "txt" gives "*.[tT][xX][tT]"; "*" matches every file.
std::string case_insensitive_pattern(std::string_view extension);

// The chosen save path, with ".extension" added unless the file name already
// ends in one of `kept` ("quibbet", "txt": the extensions its kind of file
// takes) in any letter case. A name is more than its extension: ".txt" has
// none. A dot elsewhere in the name ("Vol. 1") is no extension.
std::string with_filter_extension(std::string path, std::optional<std::string_view> extension,
                                  std::span<const std::string> kept);

}  // namespace quibbet::platform
