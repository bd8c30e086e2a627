/*
 * Opens and lists folders by handle, and decides whether an open folder is a given root or lies
 * below it. The decision climbs from the handle through "..", comparing device and inode numbers
 * instead of path text. A step that fails on the way counts as outside.
 */
#include "base/folder_within.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/file_io.hpp"

namespace quibbet {

int open_folder(int at, const std::string& name) {
    const char* path = name.empty() ? "." : name.c_str();
    const int fd = ::openat(at, path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0 || errno != EACCES) return fd;
    // An O_PATH handle needs no read permission on the folder and still serves fstat and openat,
    // which is all the climb needs.
    return ::openat(at, path, O_PATH | O_DIRECTORY | O_CLOEXEC);
}

std::variant<std::vector<std::string>, int> names_in(int folder) {
    // A separate open gives the listing its own position and lets closedir close it without
    // touching the caller's handle.
    const int listed = ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listed < 0) return errno;
    DIR* stream = ::fdopendir(listed);
    if (!stream) {
        const int error = errno;
        ::close(listed);
        return error;
    }
    std::vector<std::string> names;
    // A null from readdir means the end or an error, told apart only by errno, so it is zeroed
    // before each call.
    errno = 0;
    while (const dirent* entry = ::readdir(stream)) {
        const std::string_view name = entry->d_name;
        if (name != "." && name != "..") names.emplace_back(name);
        errno = 0;
    }
    const int error = errno;
    ::closedir(stream);
    if (error != 0) return error;
    return names;
}

bool folder_is_within(int folder, const std::filesystem::path& root) {
    struct stat top {};
    if (::stat(root.c_str(), &top) != 0) return false;
    FileDescriptor current(-1);  // the folders above `folder`, once walked to
    int here_fd = folder;
    // Deeper than any path the system takes.
    for (int depth = 0; depth < 4096; ++depth) {
        struct stat here {};
        if (::fstat(here_fd, &here) != 0) return false;
        if (here.st_dev == top.st_dev && here.st_ino == top.st_ino) return true;
        FileDescriptor up(open_folder(here_fd, ".."));
        struct stat above {};
        if (up.fd < 0 || ::fstat(up.fd, &above) != 0) return false;
        // At the root directory ".." leads back to itself.
        if (above.st_dev == here.st_dev && above.st_ino == here.st_ino) return false;  // the top
        current = std::move(up);
        here_fd = current.fd;
    }
    return false;
}

}  // namespace quibbet
