#include "platform/fs_read.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <system_error>

namespace quibbet::platform {

namespace {

std::string failure(const std::string& path, std::string_view reason) {
    return "cannot read " + path + ": " + std::string(reason);
}

std::string system_failure(const std::string& path, int error) {
    return failure(path, std::error_code(error, std::generic_category()).message());
}

std::string too_large(const std::string& path, std::size_t limit) {
    return failure(path, "the file is larger than " + std::to_string(limit) + " bytes");
}

// Opens the folder holding `path`, then the file in it, neither through a
// link: a link in either place fails with ELOOP (or ENOTDIR for the folder).
Result<FileDescriptor> open_without_links(const std::string& path) {
    const std::filesystem::path whole(path);
    const std::filesystem::path folder = whole.parent_path();
    const std::filesystem::path name = whole.filename();
    if (folder.empty() || name.empty()) return Error{failure(path, "not a file's path")};
    FileDescriptor dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (dir.fd < 0) {
        const int error = errno;
        struct stat info {};
        if (::lstat(folder.c_str(), &info) == 0 && S_ISLNK(info.st_mode))
            return Error{failure(path, "its folder is a symbolic link, which is not followed")};
        return Error{system_failure(path, error)};
    }
    FileDescriptor file(::openat(dir.fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (file.fd < 0) {
        if (errno == ELOOP) return Error{failure(path, "it is a symbolic link, which is not followed")};
        return Error{system_failure(path, errno)};
    }
    return file;
}

Result<FileDescriptor> open_for_page(const std::string& path, bool no_follow) {
    std::variant<FileDescriptor, OpenFailure> opened = OpenFailure{};
    if (no_follow) {
        auto unlinked = open_without_links(path);
        if (!unlinked.ok()) return unlinked;
        opened = keep_regular_file(std::move(unlinked).value());
        if (const auto* kept = std::get_if<FileDescriptor>(&opened)) {
            // Another name of the file may stand in any folder of the disk:
            // what it holds is not the folder's own.
            struct stat info {};
            if (::fstat(kept->fd, &info) != 0) return Error{system_failure(path, errno)};
            if (info.st_nlink > 1) return Error{failure(path, "it has other names (hard links), which are not read")};
        }
    } else {
        opened = open_regular_file(path);
    }
    if (auto* refused = std::get_if<OpenFailure>(&opened)) {
        // A folder too is no regular file, as this read has always said.
        if (refused->error == 0 || refused->error == EISDIR) return Error{failure(path, not_regular_file_text)};
        return Error{system_failure(path, refused->error)};
    }
    return std::move(std::get<FileDescriptor>(opened));
}

// True for a byte that JSON text never holds as it is: a control character
// other than the whitespace it allows between its tokens.
bool never_in_json(std::uint8_t byte) { return byte < 0x20 && byte != '\t' && byte != '\n' && byte != '\r'; }

// Reads a piece at a time, so that bytes that cannot be JSON end the read
// at the piece that holds them, long before the end of a huge file.
Result<std::vector<std::uint8_t>> read_json_text(int fd, const std::string& path, std::size_t limit,
                                                 std::size_t expected) {
    std::vector<std::uint8_t> bytes;
    std::vector<std::uint8_t> piece(std::size_t{1} << 16);
    for (;;) {
        const ssize_t got = ::read(fd, piece.data(), piece.size());
        if (got < 0) {
            if (errno == EINTR) continue;
            return Error{system_failure(path, errno)};
        }
        if (got == 0) return bytes;
        const auto end = piece.begin() + got;
        if (std::any_of(piece.begin(), end, never_in_json)) return Error{failure(path, "not JSON text")};
        if (bytes.size() + static_cast<std::size_t>(got) > limit) return Error{too_large(path, limit)};
        // Room for the whole file once its first bytes passed.
        if (bytes.empty()) bytes.reserve(std::min(std::max(expected, piece.size()), limit));
        bytes.insert(bytes.end(), piece.begin(), end);
    }
}

}  // namespace

Result<std::vector<std::uint8_t>> read_file_for_page(const std::string& path, const PageReadOptions& options) {
    auto opened = open_for_page(path, options.no_follow);
    if (!opened.ok()) return Error{opened.error()};
    const FileDescriptor file = std::move(opened).value();
    if (options.json_text) {
        // The length first, so that a file past the bound is never read; the
        // reads stop at the bound all the same, as a file can grow.
        struct stat info {};
        if (::fstat(file.fd, &info) != 0) return Error{system_failure(path, errno)};
        const auto length = static_cast<std::uintmax_t>(std::max<off_t>(info.st_size, 0));
        if (length > options.limit) return Error{too_large(path, options.limit)};
        return read_json_text(file.fd, path, options.limit, static_cast<std::size_t>(length));
    }
    // Refuses a length past the bound before reading, and stops at it.
    auto bytes = read_all(file.fd, options.limit);
    if (auto* error = std::get_if<int>(&bytes)) {
        if (*error == EFBIG) return Error{too_large(path, options.limit)};
        return Error{system_failure(path, *error)};
    }
    return std::move(std::get<std::vector<std::uint8_t>>(bytes));
}

}  // namespace quibbet::platform
