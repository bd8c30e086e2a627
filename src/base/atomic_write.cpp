#include "base/atomic_write.hpp"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/os_error.hpp"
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

// Opens the temporary file for writing, or -1 with errno set (EEXIST when
// the name is taken by anything but a leftover of ours or a folder). It is
// created exclusively and never through a link, so a link or a FIFO planted
// at the name in a shared folder is neither written through nor waited on.
// A leftover plain file of this user with no other name (one a crash left
// behind) is emptied and reused.
int open_temporary(const std::string& path) {
    const int created = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (created >= 0 || errno != EEXIST) return created;
    const int fd = ::open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        // A folder there fails the write as it always has; anything else
        // that cannot be opened (a link, a FIFO without a reader) is skipped.
        if (errno != EISDIR) errno = EEXIST;
        return -1;
    }
    struct stat info {};
    const bool leftover = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_nlink == 1 &&
                          info.st_uid == ::geteuid();
    const int flags = leftover ? ::fcntl(fd, F_GETFL) : -1;
    if (!leftover || flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0 || ::ftruncate(fd, 0) != 0) {
        ::close(fd);
        errno = EEXIST;
        return -1;
    }
    return fd;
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
    const std::string name = file_name_of(target_text);
    if (name.empty()) return std::string("path has no file name");
    if (target_text.find('\0') != std::string::npos) return std::string(nul_in_path_text);

    const std::string parent = parent_of(target_text);
    const std::string folder = parent.empty() ? std::string(".") : parent;
    const std::string folder_prefix = folder.ends_with('/') ? folder : folder + "/";
    std::string temporary;
    int fd = -1;
    for (int attempt = 1;; ++attempt) {
        const std::uint64_t n = temporary_counter.fetch_add(1);
        temporary = folder_prefix + temporary_name(name, static_cast<long>(::getpid()), n);
        fd = open_temporary(temporary);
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
    if (::fsync(fd) != 0) {
        int error = errno;
        ::close(fd);
        return fail(error);
    }
    ::close(fd);

    if (::rename(temporary.c_str(), target_text.c_str()) != 0) return fail(errno);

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
