/*
 * Closes owned descriptors and reads a descriptor from its current offset to the end into one
 * vector.
 */
#include "file_io.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>

namespace quibbet {

FileDescriptor::~FileDescriptor() {
    if (fd >= 0) ::close(fd);
}

std::variant<std::vector<std::uint8_t>, int> read_all(int fd) {
    struct stat info {};
    std::size_t room = 65536;
    if (::fstat(fd, &info) == 0 && info.st_size > 0) room = static_cast<std::size_t>(info.st_size) + 1;
    std::vector<std::uint8_t> bytes(room);
    std::size_t have = 0;
    for (;;) {
        // Grown before reading, because a read into no room returns 0 and would pass for the end.
        // A 10-byte file starts with 11, so it needs no growth.
        if (have == bytes.size()) bytes.resize(bytes.size() * 2);
        const ssize_t got = ::read(fd, bytes.data() + have, bytes.size() - have);
        if (got < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        if (got == 0) {
            bytes.resize(have);
            return bytes;
        }
        have += static_cast<std::size_t>(got);
    }
}

}  // namespace quibbet
