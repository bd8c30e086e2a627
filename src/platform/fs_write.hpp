#pragma once
// The file write of "platform:fs.writeFile" and "platform:fs.writeTextFile":
// the contents replace the file whole through the atomic write, so a write
// that fails part-way leaves the old file as it was.
#include <optional>
#include <string>
#include <string_view>

namespace quibbet::platform {

// Nothing on success, else "cannot write " + path + ": " + the reason.
std::optional<std::string> replace_file_contents(const std::string& path, std::string_view bytes);

}  // namespace quibbet::platform
