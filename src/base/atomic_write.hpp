#pragma once
// The one routine that writes a file so that readers see either the old or
// the new content, never a part: write a temporary file beside the target,
// flush it to disk, rename it over the target, flush the folder. The
// temporary file is created exclusively and never through a link: a name
// taken by a link, a FIFO or a file that is not a leftover of this user's
// gives way to the next counter value.
// A target that is a symbolic link stays one: the file it leads to is
// replaced, with its temporary file beside it. Links are followed as the
// system follows them, up to 40 in a row. The folder the file lands in is
// opened once, and the temporary file, the rename and the folder flush all
// go through that one folder handle, so a link on the way that changes
// meanwhile never splits a write between two folders.
// Only a regular file is replaced: a FIFO, a device or a socket at the
// target (or at the end of its links) is left as it is and the write fails.
// A file this user may not write (by the system's own check, its access
// control list included) is not replaced: the write fails as writing into
// it would, and the file stays as it is.
// A replaced file keeps its permission bits, its access control list and
// its user attributes ("user.*"), and its owner and group where the process
// may set them. Where it cannot keep them (a user saving another user's
// file that a group or a list lets them write), or where its access control
// list cannot be given to the new file, the new one gives nobody access
// that they did not have on the old one. A new file gets the system's
// defaults (the user's umask, the folder's default access control list). A
// file with several names (hard links) is replaced under the name written
// only: the others keep the old content, since writing it in place would
// risk a half-written file under every name.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quibbet {

// Where a write may land: only in `folder` or a folder below it, as the
// system finds the folder the file finally lands in (every link on the way
// followed). It is judged on the folder handle that the write then goes
// through. A write that would land elsewhere touches nothing and answers
// `refusal`.
//
// `own_folders` are the folders the program keeps for itself (its data and
// cache folders): below one of them a write may land wherever the folder
// really lies, as when part of home is a link to another disk.
struct WriteLimit {
    std::filesystem::path folder;
    std::string refusal;
    std::vector<std::filesystem::path> own_folders = {};
};

// True when the open folder `folder` is one the limit lets a change land in.
bool limit_allows(const WriteLimit& limit, int folder);

// Returns nothing on success, or the error's display text on failure:
// "path has no file name", `nul_in_path_text`, "{path} is a FIFO, not a
// regular file" (or a character device, a block device, a socket),
// the limit's refusal, or the system's message followed by " (os error N)".
std::optional<std::string> write_atomically(const std::filesystem::path& target,
                                            std::span<const std::uint8_t> bytes,
                                            const std::optional<WriteLimit>& limit = std::nullopt);
std::optional<std::string> write_atomically(const std::filesystem::path& target,
                                            std::string_view bytes,
                                            const std::optional<WriteLimit>& limit = std::nullopt);

// The pieces of the routine that tests check by name.
namespace atomic_write_detail {
// The target's file name, ignoring trailing separators and a trailing "."
// component; empty when there is none.
std::string file_name_of(std::string_view target);
// The target's folder part as written, "" for a bare file name.
std::string parent_of(std::string_view target);
// The temporary file's name, the target's own part shortened when needed so
// that the whole stays within `max_file_name_bytes`.
std::string temporary_name(std::string_view file_name, long pid, std::uint64_t counter);
// The longest file name the system accepts, in bytes.
inline constexpr std::size_t max_file_name_bytes = 255;
// The counter value the next temporary file will carry.
std::uint64_t peek_counter();

// A file's access as an access control list holds it. A file without a
// list is one with the owner's, the group's and others' entries alone.
struct AclEntry {
    unsigned tag;       // one of the tags below
    unsigned perm;      // read 4, write 2, execute 1
    std::uint32_t id;   // the named user's or group's id
};
inline constexpr unsigned acl_owner = 0x01, acl_user = 0x02, acl_owning_group = 0x04, acl_group = 0x08,
                          acl_mask = 0x10, acl_others = 0x20;
using Acl = std::vector<AclEntry>;
// The list of the system attribute's value, or nothing when it is not one.
std::optional<Acl> parse_acl(std::string_view value);
// The system attribute's value of a list.
std::string acl_value(const Acl& acl);
// The list of a file with only its permission bits.
Acl acl_of_mode(unsigned mode);
// The access of a file whose list is `value` (the system attribute's value,
// or nothing when it could not be read): that list, or, where it cannot be
// read or understood, the mode with the group's bits (which may stand for a
// mask letting anyone in) cleared.
Acl listed_access(unsigned mode, const std::optional<std::string>& value);
// The permission bits a file with the list shows (the group's bits are the
// mask where there is one).
unsigned mode_of_acl(const Acl& acl);
// The permission bits a file gets when the list cannot be given to it: no
// class gets more than each named user and group had, since they fall into
// the group's or others' class.
unsigned mode_without_acl(const Acl& acl);

// What a replaced file could keep, and who writes it.
struct Handover {
    bool owner_kept;
    bool group_kept;
    std::uint32_t old_owner;
    std::uint32_t new_owner;
    unsigned writer_access;  // what the writer could do with the old file (read 4, write 2, execute 1)
};
// The list of the new file, narrowed where the owner or the group changes
// so that nobody gets access they did not have (see the routine's notes).
Acl narrowed(Acl acl, const Handover& handover);
}  // namespace atomic_write_detail

// Why a path holding a NUL byte is refused: the system would silently cut
// it short there and use another file.
inline constexpr const char* nul_in_path_text = "file name contained an unexpected NUL byte";

}  // namespace quibbet
