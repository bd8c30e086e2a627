#include "base/atomic_write.hpp"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/os_error.hpp"
#include "base/result.hpp"
#include "base/utf8.hpp"

namespace quibbet {
namespace {

std::atomic<std::uint64_t> temporary_counter{0};

// Strips trailing separators and trailing "." components: "a/b/./" -> "a/b".
std::string_view trimmed(std::string_view target) {
    for (;;) {
        while (target.size() > 1 && target.back() == '/') target.remove_suffix(1);
        if (target.size() >= 2 && target.ends_with("/.")) {
            target.remove_suffix(1);
            continue;
        }
        return target;
    }
}

void remove_quietly(const std::string& path) { ::unlink(path.c_str()); }

// Names tried before a write gives up when each is taken.
constexpr int max_temporary_attempts = 100;
// Links followed before a target counts as a loop, as the system counts them.
constexpr int max_link_hops = 40;

// Opens the temporary file for writing, or -1 with errno set (EEXIST when
// the name is taken by anything but a leftover of ours). It is created
// exclusively and never through a link, so a link or a FIFO planted at the
// name in a shared folder is neither written through nor waited on. A
// leftover plain file of this user with no other name (one a crash left
// behind) is removed and the name taken afresh, so the new file starts
// with the mode it is created with.
int open_temporary(const std::string& path, mode_t mode) {
    const int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
    const int created = ::open(path.c_str(), flags, mode);
    if (created >= 0 || errno != EEXIST) return created;
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) {
        errno = EEXIST;
        return -1;
    }
    // A folder there fails the write as it always has.
    if (S_ISDIR(info.st_mode)) {
        errno = EISDIR;
        return -1;
    }
    const bool leftover = S_ISREG(info.st_mode) && info.st_nlink == 1 && info.st_uid == ::geteuid();
    if (!leftover || ::unlink(path.c_str()) != 0) {
        errno = EEXIST;
        return -1;
    }
    return ::open(path.c_str(), flags, mode);
}

// The file a save must replace: the target itself, or, when the target is a
// symbolic link, the file the link leads to (through every link on the way),
// so the link stays a link and its file gets the new content. A link whose
// file is missing leads to where that file would be. The error's text for a
// loop of links or an unreadable link.
Result<std::string> final_target(std::string target) {
    for (int hop = 0; hop < max_link_hops; ++hop) {
        struct stat info {};
        if (::lstat(target.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) return target;
        std::string link(static_cast<std::size_t>(info.st_size > 0 ? info.st_size : 255), '\0');
        for (;;) {
            const ssize_t n = ::readlink(target.c_str(), link.data(), link.size());
            if (n < 0) return Error{os_error_text(errno)};
            if (static_cast<std::size_t>(n) < link.size()) {
                link.resize(static_cast<std::size_t>(n));
                break;
            }
            link.resize(link.size() * 2);
        }
        if (link.starts_with('/')) {
            target = std::move(link);
        } else {
            const std::string parent = atomic_write_detail::parent_of(target);
            target = parent.empty() ? link : parent.ends_with('/') ? parent + link : parent + "/" + link;
        }
    }
    return Error{os_error_text(ELOOP)};
}

// What a replaced file keeps: its permission bits, owner and group.
struct Keep {
    mode_t mode;
    uid_t owner;
    gid_t group;
};

// Gives the new file what the old one had. The owner and group take only
// where the system lets this process set them (the group alone when the
// owner cannot be given); the permission bits always do. Special bits
// (set-user-id and the like) are not carried over to a file this process
// writes. Failures are ignored: the file then keeps the owner-only mode it
// was created with, never more.
void keep_attributes(int fd, const Keep& keep) {
    if (::fchown(fd, keep.owner, keep.group) != 0) (void)::fchown(fd, static_cast<uid_t>(-1), keep.group);
    (void)::fchmod(fd, keep.mode & 0777);
}

}  // namespace

namespace atomic_write_detail {

std::string file_name_of(std::string_view target) {
    std::string_view t = trimmed(target);
    auto slash = t.rfind('/');
    std::string_view name = slash == std::string_view::npos ? t : t.substr(slash + 1);
    if (name.empty() || name == "." || name == "..") return {};
    return std::string(name);
}

std::string parent_of(std::string_view target) {
    std::string_view t = trimmed(target);
    auto slash = t.rfind('/');
    if (slash == std::string_view::npos) return {};
    if (slash == 0) return "/";
    return std::string(t.substr(0, slash));
}

std::string temporary_name(std::string_view file_name, long pid, std::uint64_t counter) {
    const std::string tail = ".tmp." + std::to_string(pid) + "." + std::to_string(counter);
    std::string name = utf8_lossy(file_name);
    // A name the system accepts must save: its own part gives way, whole
    // characters at a time, so that the temporary name fits too.
    const std::size_t room = max_file_name_bytes - 1 - tail.size();
    if (name.size() > room) {
        std::size_t cut = room;
        while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
        name.resize(cut);
    }
    return "." + name + tail;
}

std::uint64_t peek_counter() { return temporary_counter.load(); }

}  // namespace atomic_write_detail

std::optional<std::string> write_atomically(const std::filesystem::path& target,
                                            std::span<const std::uint8_t> bytes) {
    using namespace atomic_write_detail;
    const std::string& target_text = target.native();
    if (file_name_of(target_text).empty()) return std::string("path has no file name");
    if (target_text.find('\0') != std::string::npos) return std::string(nul_in_path_text);

    auto resolved = final_target(target_text);
    if (!resolved.ok()) return resolved.error();
    const std::string& file = resolved.value();
    const std::string name = file_name_of(file);
    if (name.empty()) return os_error_text(EISDIR);  // a link to a folder

    // A file being replaced keeps its mode, owner and group; until then the
    // new content is readable by its owner alone. A new file gets the
    // system's default (the user's umask).
    std::optional<Keep> keep;
    if (struct stat info {}; ::stat(file.c_str(), &info) == 0 && S_ISREG(info.st_mode))
        keep = Keep{info.st_mode, info.st_uid, info.st_gid};

    const std::string parent = parent_of(file);
    const std::string folder = parent.empty() ? std::string(".") : parent;
    const std::string folder_prefix = folder.ends_with('/') ? folder : folder + "/";
    std::string temporary;
    int fd = -1;
    for (int attempt = 1;; ++attempt) {
        const std::uint64_t n = temporary_counter.fetch_add(1);
        temporary = folder_prefix + temporary_name(name, static_cast<long>(::getpid()), n);
        fd = open_temporary(temporary, keep ? 0600 : 0666);
        if (fd >= 0) break;
        // Nothing of ours is there to remove. A name taken by something not
        // ours to write through gives way to the next one.
        if (errno != EEXIST || attempt == max_temporary_attempts) return os_error_text(errno);
    }

    auto fail = [&](int error) -> std::optional<std::string> {
        remove_quietly(temporary);
        return os_error_text(error);
    };

    std::size_t written = 0;
    while (written < bytes.size()) {
        ssize_t r = ::write(fd, bytes.data() + written, bytes.size() - written);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) {
            int error = r < 0 ? errno : 0;
            ::close(fd);
            if (error == 0) {
                remove_quietly(temporary);
                return std::string("failed to write whole buffer");
            }
            return fail(error);
        }
        written += static_cast<std::size_t>(r);
    }
    if (keep) keep_attributes(fd, *keep);
    if (::fsync(fd) != 0) {
        int error = errno;
        ::close(fd);
        return fail(error);
    }
    ::close(fd);

    if (::rename(temporary.c_str(), file.c_str()) != 0) return fail(errno);

    const int dir = ::open(folder.c_str(), O_RDONLY | O_CLOEXEC);
    if (dir >= 0) {
        (void)::fsync(dir);
        ::close(dir);
    }
    return std::nullopt;
}

std::optional<std::string> write_atomically(const std::filesystem::path& target, std::string_view bytes) {
    return write_atomically(target, std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

}  // namespace quibbet
