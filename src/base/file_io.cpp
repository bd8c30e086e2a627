/*
 * Opens regular files as owned descriptors and reads them whole or by range, handing failures back
 * as errno values. A path is opened first and judged afterwards through fstat on the descriptor,
 * so the file checked is the very file later read. Whole reads go on from the descriptor's current
 * position, while range reads leave that position alone.
 */
#include "base/file_io.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/os_error.hpp"

namespace quibbet {

FileDescriptor& FileDescriptor::operator=(FileDescriptor&& other) noexcept {
    // Without this check a self-move would close the descriptor and leave -1 behind.
    if (this != &other) {
        reset();
        fd = std::exchange(other.fd, -1);
    }
    return *this;
}

FileDescriptor::~FileDescriptor() { reset(); }

void FileDescriptor::reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

std::variant<FileDescriptor, OpenFailure> open_regular_file(const std::filesystem::path& path) {
    FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (file.fd < 0) return OpenFailure{errno};
    return keep_regular_file(std::move(file));
}

std::variant<FileDescriptor, OpenFailure> keep_regular_file(FileDescriptor file) {
    struct stat info {};
    if (::fstat(file.fd, &info) != 0) return OpenFailure{errno};
    if (S_ISDIR(info.st_mode)) return OpenFailure{EISDIR};
    if (!S_ISREG(info.st_mode)) return OpenFailure{0};
    // Reads of a regular file ignore the flag; cleared all the same.
    const int flags = ::fcntl(file.fd, F_GETFL);
    if (flags >= 0) ::fcntl(file.fd, F_SETFL, flags & ~O_NONBLOCK);
    return file;
}

std::string open_failure_text(OpenFailure failure) {
    return failure.error == 0 ? std::string(not_regular_file_text) : os_error_text(failure.error);
}

std::variant<std::vector<std::uint8_t>, int> read_all(int fd, std::size_t limit) {
    struct stat info {};
    std::size_t room = 65536;
    if (::fstat(fd, &info) == 0 && info.st_size > 0) {
        if (static_cast<std::uintmax_t>(info.st_size) > limit) return EFBIG;
        // A 10-byte file gets 11 bytes of room: the first read can fill 10, and the next, with one
        // byte free, returns 0 without the buffer growing.
        room = static_cast<std::size_t>(info.st_size) + 1;
    }
    room = std::min(room, limit + 1);
    std::vector<std::uint8_t> bytes(room);
    std::size_t have = 0;
    for (;;) {
        // A full buffer must grow before the next read, since a read of zero bytes returns 0 and
        // would pass for the end of the file. Growth stops at one byte past the limit: with a
        // limit of 100, a 101st byte proves the file too long.
        if (have == bytes.size()) {
            if (have > limit) return EFBIG;
            bytes.resize(std::min(bytes.size() * 2, limit + 1));
        }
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

PreadResult pread_full(int fd, void* out, std::size_t count, std::uint64_t offset) {
    auto* bytes = static_cast<std::uint8_t*>(out);
    PreadResult result;
    while (result.bytes < count) {
        const ssize_t got =
            ::pread(fd, bytes + result.bytes, count - result.bytes, static_cast<off_t>(offset + result.bytes));
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            // The bytes read before the failure still count, so a caller can get both a partial
            // count and an error.
            result.error = errno;
            break;
        }
        if (got == 0) break;  // the end of the file
        result.bytes += static_cast<std::size_t>(got);
    }
    return result;
}

}  // namespace quibbet
