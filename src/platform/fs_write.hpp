#pragma once
// The changes a page makes through the file service: "platform:fs.writeFile"
// and "platform:fs.writeTextFile" replace a file whole through the atomic
// write, so a write that fails part-way leaves the old file as it was;
// "platform:fs.mkdir" makes folders and "platform:fs.remove" removes.
// Each lands only where the limit allows, judged where it really lands
// (every link on the way followed) on the folder handle it then acts
// through, so a link changed meanwhile cannot move it elsewhere.
#include <optional>
#include <string>
#include <string_view>

#include "base/atomic_write.hpp"

namespace quibbet::platform {

// "cannot " + what + " " + path + ": " + the system's text for `error`.
std::string fs_failure(std::string_view what, const std::string& path, int error);

// Nothing on success, else "cannot write " + path + ": " + the reason. The
// file finally written, every link on the way followed, must lie in the
// limit's folder: a path that leads elsewhere answers the limit's refusal
// as it is, and nothing is written.
std::optional<std::string> replace_file_contents(const std::string& path, std::string_view bytes,
                                                 const WriteLimit& limit);

// Makes the folder `path` (absolute); with `recursive`, its missing parents
// too, and a folder that is already there is no failure. The folder it is
// made in must lie in the limit's folder: for `recursive`, the deepest one
// of the path that is already there, links followed; the missing ones are
// made below it, and a link that turns up among them is not followed.
// Nothing on success, the limit's refusal, or "cannot make the folder " +
// path + ": " + the reason.
std::optional<std::string> make_folder(const std::string& path, bool recursive, const WriteLimit& limit);

// Removes the file, link or empty folder `path` (absolute); with
// `recursive`, a folder with everything in it. The folder holding it must
// lie in the limit's folder, links on the way followed; the last name
// itself is never followed (a link is removed, not what it leads to), nor
// is any link inside a folder removed whole. Nothing on success, the
// limit's refusal, or "cannot remove " + path + ": " + the reason.
std::optional<std::string> remove_path(const std::string& path, bool recursive, const WriteLimit& limit);

}  // namespace quibbet::platform
