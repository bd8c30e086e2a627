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
// A replaced file keeps its permission bits, its access control list and
// its user attributes ("user.*"), and its owner and group where the process
// may set them; where its access control list cannot be given to the new
// file, the new one gets no more access than the old one had. A new file
// gets the system's defaults (the user's umask, the folder's default access
// control list). A file with several names (hard links) is replaced under
// the name written only: the others keep the old content, since writing it
// in place would risk a half-written file under every name.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace quibbet {

// Where a write may land: only in `folder` or a folder below it, as the
// system finds the folder the file finally lands in (every link on the way
// followed). It is judged on the folder handle that the write then goes
// through. A write that would land elsewhere touches nothing and answers
// `refusal`.
struct WriteLimit {
    std::filesystem::path folder;
    std::string refusal;
};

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
// The permission bits a replaced file gets when its access control list
// (the system attribute's value, `acl`, or nothing when it could not be
// read) cannot be given to the new file: the group's bits, which stand for
// the list's mask, narrowed to what the owning group itself had.
unsigned mode_without_acl(unsigned mode, const std::optional<std::string>& acl);
}  // namespace atomic_write_detail

// Why a path holding a NUL byte is refused: the system would silently cut
// it short there and use another file.
inline constexpr const char* nul_in_path_text = "file name contained an unexpected NUL byte";

}  // namespace quibbet
