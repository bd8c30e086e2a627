#include "platform/fs_write.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <iterator>
#include <system_error>
#include <variant>
#include <vector>

#include "base/file_io.hpp"
#include "base/folder_within.hpp"

namespace quibbet::platform {

namespace {

using atomic_write_detail::file_name_of;
using atomic_write_detail::parent_of;

// Removes `name` in `folder`, and when it is a folder, everything in it
// first. Nothing is followed: a link, at any depth, goes as a link. The
// errno of the first failure, or 0.
int remove_tree(int folder, const std::string& name) {
    if (::unlinkat(folder, name.c_str(), 0) == 0) return 0;
    if (errno != EISDIR) return errno;
    FileDescriptor inside(::openat(folder, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (inside.fd < 0) {
        // No longer a folder: it goes as what it is now.
        if (errno == ELOOP || errno == ENOTDIR) return ::unlinkat(folder, name.c_str(), 0) == 0 ? 0 : errno;
        return errno;
    }
    auto names = names_in(inside.fd);
    if (const int* error = std::get_if<int>(&names)) return *error;
    for (const std::string& entry : std::get<std::vector<std::string>>(names))
        if (const int error = remove_tree(inside.fd, entry)) return error;
    return ::unlinkat(folder, name.c_str(), AT_REMOVEDIR) == 0 ? 0 : errno;
}

}  // namespace

std::string fs_failure(std::string_view what, const std::string& path, int error) {
    return "cannot " + std::string(what) + " " + path + ": " + std::error_code(error, std::generic_category()).message();
}

std::optional<std::string> replace_file_contents(const std::string& path, std::string_view bytes,
                                                 const WriteLimit& limit) {
    auto error = write_atomically(path, bytes, limit);
    if (!error) return std::nullopt;
    if (*error == limit.refusal) return limit.refusal;
    return "cannot write " + path + ": " + *error;
}

std::optional<std::string> make_folder(const std::string& path, bool recursive, const WriteLimit& limit) {
    const auto fail = [&](int error) { return fs_failure("make the folder", path, error); };
    // The folders to make, the deepest first, below the one that is there.
    std::vector<std::string> missing;
    std::string there = recursive ? path : parent_of(path);
    if (!recursive) missing.push_back(file_name_of(path));
    FileDescriptor folder(-1);
    for (;;) {
        folder = FileDescriptor(open_folder(AT_FDCWD, there));
        if (folder.fd >= 0) break;
        if (!recursive || errno != ENOENT) return fail(errno);
        missing.push_back(file_name_of(there));
        there = parent_of(there);
    }
    if (!limit_allows(limit, folder.fd)) return limit.refusal;
    for (auto name = missing.rbegin(); name != missing.rend(); ++name) {
        if (name->empty()) return fail(EEXIST);  // the top of the file system
        const bool made = ::mkdirat(folder.fd, name->c_str(), 0777) == 0;
        if (!made && (errno != EEXIST || !recursive)) return fail(errno);
        if (made && std::next(name) == missing.rend()) break;
        // A name taken by a link or a file, meanwhile or before, is never
        // followed: only a folder there goes on.
        FileDescriptor next(::openat(folder.fd, name->c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (next.fd < 0) return fail(!made && (errno == ENOTDIR || errno == ELOOP) ? EEXIST : errno);
        folder = std::move(next);
    }
    return std::nullopt;
}

std::optional<std::string> remove_path(const std::string& path, bool recursive, const WriteLimit& limit) {
    const auto fail = [&](int error) { return fs_failure("remove", path, error); };
    const std::string name = file_name_of(path);
    const FileDescriptor folder(open_folder(AT_FDCWD, parent_of(path)));
    if (folder.fd < 0) return fail(errno);
    if (!limit_allows(limit, folder.fd)) return limit.refusal;
    if (name.empty()) return fail(EBUSY);  // the top of the file system
    if (recursive) {
        if (const int error = remove_tree(folder.fd, name)) return fail(error);
        return std::nullopt;
    }
    if (::unlinkat(folder.fd, name.c_str(), 0) == 0) return std::nullopt;
    if (errno == EISDIR && ::unlinkat(folder.fd, name.c_str(), AT_REMOVEDIR) == 0) return std::nullopt;
    return fail(errno);
}

}  // namespace quibbet::platform
