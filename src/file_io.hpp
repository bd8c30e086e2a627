#pragma once
// Reading whole files through plain file descriptors, for the places that
// need the system's own error number.
#include <cstdint>
#include <variant>
#include <vector>

namespace quibbet {

// Owns an open file descriptor (or -1) and closes it.
struct FileDescriptor {
    int fd = -1;
    explicit FileDescriptor(int descriptor) : fd(descriptor) {}
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    ~FileDescriptor();
};

// The rest of an open file, or the errno of the failed read. Reads straight
// into a buffer sized from the file's length (one byte more, so the end
// shows at once), grown if the file grew meanwhile.
std::variant<std::vector<std::uint8_t>, int> read_all(int fd);

}  // namespace quibbet
