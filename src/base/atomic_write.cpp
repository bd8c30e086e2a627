#include "base/atomic_write.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <variant>

#include "base/file_io.hpp"
#include "base/folder_within.hpp"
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

// Names tried before a write gives up when each is taken.
constexpr int max_temporary_attempts = 100;
// Links the system follows one after another before it calls them a loop.
constexpr int max_link_hops = 40;

// Opens the temporary file `name` in `folder` for writing, or -1 with errno
// set (EEXIST when the name is taken by anything but a leftover of ours).
// It is created exclusively and never through a link, so a link or a FIFO
// planted at the name in a shared folder is neither written through nor
// waited on. A leftover plain file of this user with no other name (one a
// crash left behind) is removed and the name taken afresh, so the new file
// starts with the mode it is created with.
int open_temporary(int folder, const std::string& name, mode_t mode) {
    const int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
    const int created = ::openat(folder, name.c_str(), flags, mode);
    if (created >= 0 || errno != EEXIST) return created;
    struct stat info {};
    if (::fstatat(folder, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
        errno = EEXIST;
        return -1;
    }
    // A folder there fails the write as it always has.
    if (S_ISDIR(info.st_mode)) {
        errno = EISDIR;
        return -1;
    }
    const bool leftover = S_ISREG(info.st_mode) && info.st_nlink == 1 && info.st_uid == ::geteuid();
    if (!leftover || ::unlinkat(folder, name.c_str(), 0) != 0) {
        errno = EEXIST;
        return -1;
    }
    return ::openat(folder, name.c_str(), flags, mode);
}

// Where a save lands: the folder, open, that every later step goes
// through, the file's name in it, and what is there now.
struct Place {
    FileDescriptor folder{-1};
    std::string name;
    std::string path;  // as text, for messages
    std::optional<struct stat> existing;
};

// The text of the link `name` in `folder`, or the errno.
std::variant<std::string, int> link_text(int folder, const std::string& name, off_t size_hint) {
    std::string link(static_cast<std::size_t>(size_hint > 0 ? size_hint : 255), '\0');
    for (;;) {
        const ssize_t n = ::readlinkat(folder, name.c_str(), link.data(), link.size());
        if (n < 0) return errno;
        if (static_cast<std::size_t>(n) < link.size()) {
            link.resize(static_cast<std::size_t>(n));
            return link;
        }
        link.resize(link.size() * 2);
    }
}

// The place a save must write: the target itself, or, when the target is a
// symbolic link, the file the link leads to (through every link on the way),
// so the link stays a link and its file gets the new content. A link whose
// file is missing leads to where that file would be. Each link's text is
// read from the folder handle it was found through, and a relative one is
// followed from that same handle, as the system follows it.
Result<Place> locate(const std::string& target) {
    using atomic_write_detail::file_name_of;
    using atomic_write_detail::parent_of;
    FileDescriptor from(-1);  // the folder a relative path starts from; -1 the current one
    std::string walk = target;
    std::string shown = target;
    for (int hops = 0;; ++hops) {
        Place place;
        place.name = file_name_of(walk);
        if (place.name.empty()) return Error{os_error_text(EISDIR)};  // a link to a folder
        place.folder = FileDescriptor(open_folder(from.fd >= 0 ? from.fd : AT_FDCWD, parent_of(walk)));
        if (place.folder.fd < 0) return Error{os_error_text(errno)};
        struct stat info {};
        if (::fstatat(place.folder.fd, place.name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno != ENOENT) return Error{os_error_text(errno)};
        } else if (S_ISLNK(info.st_mode)) {
            if (hops == max_link_hops) return Error{os_error_text(ELOOP)};
            auto link = link_text(place.folder.fd, place.name, info.st_size);
            if (const int* error = std::get_if<int>(&link)) return Error{os_error_text(*error)};
            walk = std::move(std::get<std::string>(link));
            if (walk.starts_with('/')) {
                from.reset();
                shown = walk;
            } else {
                from = std::move(place.folder);
                const std::string parent = parent_of(shown);
                shown = parent.empty() ? walk : parent.ends_with('/') ? parent + walk : parent + "/" + walk;
            }
            continue;
        } else {
            place.existing = info;
        }
        place.path = std::move(shown);
        return place;
    }
}

// The name of the system attribute that holds a file's access control list.
constexpr const char* acl_attribute = "system.posix_acl_access";

// A value the system copies into the caller's buffer: asked at a guess,
// then again at the size the system says it needs, while it outgrows it.
// The value, or the errno.
template <typename Call>
std::variant<std::string, int> sized_value(Call call) {
    for (std::size_t size = 256;;) {
        std::string value(size, '\0');
        const ssize_t n = call(value.data(), value.size());
        if (n >= 0) {
            value.resize(static_cast<std::size_t>(n));
            return value;
        }
        if (errno != ERANGE) return errno;
        const ssize_t needed = call(nullptr, 0);
        if (needed < 0) return errno;
        size = static_cast<std::size_t>(needed) + 1;
    }
}

// The value of the attribute `name` of the file at `path` (not followed if
// it is a link), or nothing.
std::optional<std::string> attribute_value(const std::string& path, const char* name) {
    auto value = sized_value([&](char* buffer, std::size_t size) {
        return ::lgetxattr(path.c_str(), name, buffer, size);
    });
    if (std::string* text = std::get_if<std::string>(&value)) return std::move(*text);
    return std::nullopt;
}

// The names of the file's extended attributes, or the errno.
std::variant<std::string, int> attribute_names(const std::string& path) {
    return sized_value([&](char* buffer, std::size_t size) { return ::llistxattr(path.c_str(), buffer, size); });
}

bool unsupported(int error) { return error == ENOTSUP || error == EOPNOTSUPP; }

// What a replaced file keeps: its permission bits, owner and group.
struct Keep {
    mode_t mode;
    uid_t owner;
    gid_t group;
};

// What this process may do with the file `name` in `folder`, by the
// system's own check: read 4, write 2, execute 1.
unsigned access_to(int folder, const std::string& name) {
    unsigned bits = 0;
    for (const auto& [flag, bit] : {std::pair{R_OK, 4u}, std::pair{W_OK, 2u}, std::pair{X_OK, 1u}})
        if (::faccessat(folder, name.c_str(), flag, AT_EACCESS) == 0) bits |= bit;
    return bits;
}

// Gives the new file `fd` what the old one (the place's name in its folder)
// had. The owner and group take only where the system lets this process set
// them (the group alone when the owner cannot be given); where either
// cannot, the access narrows so that nobody gains any. The access control
// list and the user attributes are copied; the new file ends with the old
// one's list or none (never one it took from the folder's default). Where
// the list cannot be copied, or the old file's attributes cannot be read,
// the group's and others' bits narrow so that nobody gains access. Special
// bits (set-user-id and the like) are not carried over to a file this
// process writes. Other failures are ignored: the file then keeps the
// owner-only mode it was created with, never more.
void keep_attributes(int fd, const Place& place, const Keep& keep) {
    using namespace atomic_write_detail;
    const bool both_kept = ::fchown(fd, keep.owner, keep.group) == 0;
    const bool group_kept = both_kept || ::fchown(fd, static_cast<uid_t>(-1), keep.group) == 0;
    const bool owner_kept = both_kept || keep.owner == ::geteuid();
    const mode_t mode = keep.mode & 0777;

    // The old file by its folder handle; by its path only where the system
    // shows no handles as folders (a file gone meanwhile is not looked for
    // again by a path whose links may lead elsewhere now).
    std::string source = "/proc/self/fd/" + std::to_string(place.folder.fd) + "/" + place.name;
    auto names = attribute_names(source);
    if (const int* error = std::get_if<int>(&names);
        error && *error == ENOENT && ::access("/proc/self/fd", F_OK) != 0) {
        source = place.path;
        names = attribute_names(source);
    }
    // The old file's access: its list, its bits where it has none, or, where
    // whether it had a list is unknown, its bits without the group's (which
    // may be a mask).
    std::optional<std::string> list_value;
    Acl access = acl_of_mode(mode);
    if (const int* error = std::get_if<int>(&names)) {
        if (!unsupported(*error)) access = listed_access(mode, std::nullopt);
    } else {
        const std::string& list = std::get<std::string>(names);
        for (std::size_t at = 0; at < list.size();) {
            const std::size_t end = std::min(list.find('\0', at), list.size());
            const std::string name = list.substr(at, end - at);
            at = end + 1;
            if (name == acl_attribute) {
                list_value = attribute_value(source, acl_attribute);
                access = listed_access(mode, list_value);
                if (!parse_acl(list_value.value_or(""))) list_value.reset();
            } else if (name.starts_with("user.")) {
                if (const auto value = attribute_value(source, name.c_str()))
                    (void)::fsetxattr(fd, name.c_str(), value->data(), value->size(), 0);
            }
        }
    }
    const bool narrow = !owner_kept || !group_kept;
    if (narrow) {
        struct stat now {};
        const uid_t new_owner = ::fstat(fd, &now) == 0 ? now.st_uid : ::geteuid();
        access = narrowed(std::move(access), Handover{owner_kept, group_kept, keep.owner, new_owner,
                                                      owner_kept ? 0u : access_to(place.folder.fd, place.name)});
    }
    bool acl_copied = false;
    if (list_value) {
        const std::string value = narrow ? acl_value(access) : *list_value;
        acl_copied = ::fsetxattr(fd, acl_attribute, value.data(), value.size(), 0) == 0;
    }
    mode_t new_mode = acl_copied ? mode_of_acl(access) : mode_without_acl(access);
    // A list the new file took from the folder's default would give access
    // the old file did not; where it cannot go, the group's bits do.
    if (!acl_copied && ::fgetxattr(fd, acl_attribute, nullptr, 0) >= 0 && ::fremovexattr(fd, acl_attribute) != 0)
        new_mode &= ~mode_t{070};
    (void)::fchmod(fd, new_mode);
}

// Why a node that is no regular file is not replaced.
std::string not_regular(std::string_view path, unsigned mode) {
    const char* kind = S_ISFIFO(mode)  ? "a FIFO"
                       : S_ISCHR(mode) ? "a character device"
                       : S_ISBLK(mode) ? "a block device"
                       : S_ISSOCK(mode) ? "a socket"
                                        : "something else";
    return std::string(path) + " is " + kind + ", not a regular file";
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

std::optional<Acl> parse_acl(std::string_view value) {
    // A 4-byte version (2), then entries of a 2-byte tag, 2-byte
    // permissions and a 4-byte id, little-endian.
    if (value.size() < 4 || (value.size() - 4) % 8 != 0) return std::nullopt;
    const auto byte = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(value[i])); };
    if ((byte(0) | byte(1) << 8 | byte(2) << 16 | byte(3) << 24) != 2) return std::nullopt;
    Acl acl;
    for (std::size_t at = 4; at < value.size(); at += 8)
        acl.push_back({byte(at) | byte(at + 1) << 8, (byte(at + 2) | byte(at + 3) << 8) & 7,
                       byte(at + 4) | byte(at + 5) << 8 | byte(at + 6) << 16 | byte(at + 7) << 24});
    return acl;
}

std::string acl_value(const Acl& acl) {
    std::string value{'\x02', '\0', '\0', '\0'};
    for (const AclEntry& entry : acl)
        for (std::uint32_t v : {entry.tag & 0xFF, entry.tag >> 8 & 0xFF, entry.perm, 0u, entry.id & 0xFF, entry.id >> 8 & 0xFF,
                                entry.id >> 16 & 0xFF, entry.id >> 24})
            value += static_cast<char>(v);
    return value;
}

Acl acl_of_mode(unsigned mode) {
    constexpr std::uint32_t none = 0xFFFFFFFF;
    return {{acl_owner, mode >> 6 & 7, none}, {acl_owning_group, mode >> 3 & 7, none}, {acl_others, mode & 7, none}};
}

Acl listed_access(unsigned mode, const std::optional<std::string>& value) {
    if (value)
        if (auto acl = parse_acl(*value)) return std::move(*acl);
    return acl_of_mode(mode & ~070u);
}

namespace {

// The permissions of the first entry with the tag, or `otherwise`.
unsigned perm_of(const Acl& acl, unsigned tag, unsigned otherwise) {
    for (const AclEntry& entry : acl)
        if (entry.tag == tag) return entry.perm;
    return otherwise;
}

bool in_group_class(const AclEntry& entry) {
    return entry.tag == acl_user || entry.tag == acl_owning_group || entry.tag == acl_group;
}

}  // namespace

unsigned mode_of_acl(const Acl& acl) {
    const unsigned group = perm_of(acl, acl_mask, perm_of(acl, acl_owning_group, 0));
    return perm_of(acl, acl_owner, 0) << 6 | group << 3 | perm_of(acl, acl_others, 0);
}

unsigned mode_without_acl(const Acl& acl) {
    // Without the list, each named user and each member of a named group
    // falls into the owning group's class or into others'.
    const unsigned mask = perm_of(acl, acl_mask, 7);
    unsigned named = 7;
    for (const AclEntry& entry : acl)
        if (entry.tag == acl_user || entry.tag == acl_group) named &= entry.perm & mask;
    const unsigned group = perm_of(acl, acl_owning_group, 0) & mask & named;
    const unsigned others = perm_of(acl, acl_others, 0) & named;
    return perm_of(acl, acl_owner, 0) << 6 | group << 3 | others;
}

Acl narrowed(Acl acl, const Handover& handover) {
    if (handover.owner_kept && handover.group_kept) return acl;
    // What each class had on the old file; a group class entry counts only
    // as far as the mask let it through.
    const unsigned mask = perm_of(acl, acl_mask, 7);
    const unsigned owner = perm_of(acl, acl_owner, 0);
    const unsigned group = perm_of(acl, acl_owning_group, 0) & mask;
    const unsigned others = perm_of(acl, acl_others, 0);
    unsigned named_groups = 7;
    for (const AclEntry& entry : acl)
        if (entry.tag == acl_group) named_groups &= entry.perm & mask;

    for (AclEntry& entry : acl) {
        switch (entry.tag) {
            // The writer becomes the owner: it keeps what it could do.
            case acl_owner:
                if (!handover.owner_kept) entry.perm = handover.writer_access;
                break;
            // A named user is found by that entry first, as before; only
            // the old owner, who was found as the owner, had the owner's.
            case acl_user:
                if (!handover.owner_kept && entry.id == handover.old_owner) entry.perm &= owner;
                break;
            // Who is in a new group is unknown here: anyone who was in the
            // old group, in a named group or among others may be, so it
            // gets what each of them had at least.
            case acl_owning_group:
                if (!handover.group_kept) entry.perm = group & named_groups & others;
                if (!handover.owner_kept) entry.perm &= owner;
                break;
            // The old owner may be in any group now or among others: none
            // gives more than the owner had.
            case acl_group:
                if (!handover.owner_kept) entry.perm &= owner;
                break;
            // Members of the old group outside the new one fall among
            // others.
            case acl_others:
                if (!handover.group_kept) entry.perm &= group;
                if (!handover.owner_kept) entry.perm &= owner;
                break;
            default:
                break;
        }
    }
    // The mask lets through no more than the entries it governs now give
    // (a named entry for the new owner is never looked at).
    unsigned governed = 0;
    for (const AclEntry& entry : acl)
        if (in_group_class(entry) && !(entry.tag == acl_user && entry.id == handover.new_owner)) governed |= entry.perm;
    for (AclEntry& entry : acl)
        if (entry.tag == acl_mask) entry.perm &= governed;
    return acl;
}

}  // namespace atomic_write_detail

bool limit_allows(const WriteLimit& limit, int folder) {
    if (folder_is_within(folder, limit.folder)) return true;
    for (const auto& own : limit.own_folders)
        if (folder_is_within(folder, own)) return true;
    return false;
}

std::optional<std::string> write_atomically(const std::filesystem::path& target,
                                            std::span<const std::uint8_t> bytes,
                                            const std::optional<WriteLimit>& limit) {
    using namespace atomic_write_detail;
    const std::string& target_text = target.native();
    if (file_name_of(target_text).empty()) return std::string("path has no file name");
    if (target_text.find('\0') != std::string::npos) return std::string(nul_in_path_text);

    auto located = locate(target_text);
    if (!located.ok()) return located.error();
    const Place& place = located.value();
    const int folder = place.folder.fd;
    if (limit && !limit_allows(*limit, folder)) return limit->refusal;

    // A file being replaced keeps its mode, owner and group; until then the
    // new content is readable by its owner alone. A new file gets the
    // system's default (the user's umask).
    std::optional<Keep> keep;
    if (place.existing) {
        const mode_t mode = place.existing->st_mode;
        if (S_ISDIR(mode)) return os_error_text(EISDIR);
        if (!S_ISREG(mode)) return not_regular(place.path, mode);
        // A file this user may not write is not replaced either, as the
        // system refuses writing into it (its access control list counts).
        if (::faccessat(folder, place.name.c_str(), W_OK, AT_EACCESS) != 0 && errno != ENOENT)
            return os_error_text(errno);
        keep = Keep{mode, place.existing->st_uid, place.existing->st_gid};
    }

    std::string temporary;
    int fd = -1;
    for (int attempt = 1;; ++attempt) {
        const std::uint64_t n = temporary_counter.fetch_add(1);
        temporary = temporary_name(place.name, static_cast<long>(::getpid()), n);
        fd = open_temporary(folder, temporary, keep ? 0600 : 0666);
        if (fd >= 0) break;
        // Nothing of ours is there to remove. A name taken by something not
        // ours to write through gives way to the next one.
        if (errno != EEXIST || attempt == max_temporary_attempts) return os_error_text(errno);
    }

    auto remove_temporary = [&] { (void)::unlinkat(folder, temporary.c_str(), 0); };
    auto fail = [&](int error) -> std::optional<std::string> {
        remove_temporary();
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
                remove_temporary();
                return std::string("failed to write whole buffer");
            }
            return fail(error);
        }
        written += static_cast<std::size_t>(r);
    }
    if (keep) keep_attributes(fd, place, *keep);
    if (::fsync(fd) != 0) {
        int error = errno;
        ::close(fd);
        return fail(error);
    }
    ::close(fd);

    if (::renameat(folder, temporary.c_str(), folder, place.name.c_str()) != 0) return fail(errno);

    (void)::fsync(folder);
    return std::nullopt;
}

std::optional<std::string> write_atomically(const std::filesystem::path& target, std::string_view bytes,
                                            const std::optional<WriteLimit>& limit) {
    return write_atomically(target, std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()),
                            limit);
}

}  // namespace quibbet
