#include "platform/fs_write.hpp"

#include "base/atomic_write.hpp"

namespace quibbet::platform {

std::optional<std::string> replace_file_contents(const std::string& path, std::string_view bytes) {
    if (auto error = write_atomically(path, bytes)) return "cannot write " + path + ": " + *error;
    return std::nullopt;
}

}  // namespace quibbet::platform
