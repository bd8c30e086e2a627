#pragma once
// The file write of "platform:fs.writeFile" and "platform:fs.writeTextFile":
// the contents replace the file whole through the atomic write, so a write
// that fails part-way leaves the old file as it was.
#include <optional>
#include <string>
#include <string_view>

#include "base/atomic_write.hpp"

namespace quibbet::platform {

// Nothing on success, else "cannot write " + path + ": " + the reason. The
// file finally written, every link on the way followed, must lie in the
// limit's folder: a path that leads elsewhere answers the limit's refusal
// as it is, and nothing is written.
std::optional<std::string> replace_file_contents(const std::string& path, std::string_view bytes,
                                                 const WriteLimit& limit);

}  // namespace quibbet::platform
