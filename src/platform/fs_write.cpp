#include "platform/fs_write.hpp"

namespace quibbet::platform {

std::optional<std::string> replace_file_contents(const std::string& path, std::string_view bytes,
                                                 const WriteLimit& limit) {
    auto error = write_atomically(path, bytes, limit);
    if (!error) return std::nullopt;
    if (*error == limit.refusal) return limit.refusal;
    return "cannot write " + path + ": " + *error;
}

}  // namespace quibbet::platform
