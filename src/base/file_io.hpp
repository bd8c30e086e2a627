#pragma once
// Opening and reading files through plain file descriptors, whole or a
// range at a time, for the places that need the system's own error number.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace quibbet {

// Owns an open file descriptor (or -1) and closes it.
struct FileDescriptor {
    int fd = -1;
    explicit FileDescriptor(int descriptor) : fd(descriptor) {}
    FileDescriptor(FileDescriptor&& other) noexcept : fd(std::exchange(other.fd, -1)) {}
    FileDescriptor& operator=(FileDescriptor&& other) noexcept;
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    ~FileDescriptor();

    // Closes the descriptor now; the owner holds -1 after.
    void reset();
};

// Why `open_regular_file` refused a path: the errno of the failed open
// (EISDIR for a folder), or 0 when the path names something that is no
// regular file (a FIFO, a device, a socket).
struct OpenFailure {
    int error = 0;
};

inline constexpr const char* not_regular_file_text = "not a regular file";

// Opens a file named by a page for reading. The open never blocks (a FIFO
// would wait for a writer for ever), and only a regular file is kept.
std::variant<FileDescriptor, OpenFailure> open_regular_file(const std::filesystem::path& path);

// The same check of a file already opened (without blocking): kept only
// when it is a regular file, then ready for reads that wait.
std::variant<FileDescriptor, OpenFailure> keep_regular_file(FileDescriptor file);

// `not_regular_file_text`, or the system's text for the errno.
std::string open_failure_text(OpenFailure failure);

// What `read_all` reads at most unless told otherwise: more than any page
// image or document the program can use, far less than an endless file.
inline constexpr std::size_t whole_file_limit = std::size_t{1} << 30;  // 1 GiB

// The rest of an open file, or the errno of the failed read (EFBIG once the
// file holds more than `limit` bytes). Reads straight into a buffer sized
// from the file's length (one byte more, so the end shows at once), grown if
// the file grew meanwhile.
std::variant<std::vector<std::uint8_t>, int> read_all(int fd, std::size_t limit = whole_file_limit);

// What pread_full read: `bytes`, fewer than asked only where the file ends
// or a read failed, and the errno of the read that failed (0 when none did).
struct PreadResult {
    std::size_t bytes = 0;
    int error = 0;
};

// `count` bytes from `offset` into `out`, in as many reads as it takes (one
// may give fewer, or be interrupted by a signal and tried again); the file
// position is left as it is.
PreadResult pread_full(int fd, void* out, std::size_t count, std::uint64_t offset);

}  // namespace quibbet
