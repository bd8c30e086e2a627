#include "base/folder_within.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>

#include "base/file_io.hpp"

namespace quibbet {

int open_folder(int at, const std::string& name) {
    const char* path = name.empty() ? "." : name.c_str();
    const int fd = ::openat(at, path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0 || errno != EACCES) return fd;
    return ::openat(at, path, O_PATH | O_DIRECTORY | O_CLOEXEC);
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
        if (above.st_dev == here.st_dev && above.st_ino == here.st_ino) return false;  // the top
        current = std::move(up);
        here_fd = current.fd;
    }
    return false;
}

}  // namespace quibbet
