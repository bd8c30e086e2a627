#pragma once
// Folders by their handles: opening one, listing it, and whether it lies
// within another. The last is judged on the handle itself:
// however the folder was reached (through links or not), its parents are
// walked up from the handle until the root folder or the top is met. A
// change that is judged this way and then made through that same handle
// (openat, mkdirat, unlinkat relative to it) lands where it was judged,
// whatever a link on the way is changed to meanwhile.
#include <filesystem>
#include <string>
#include <variant>
#include <vector>

namespace quibbet {

// A handle on the folder `name` (relative to `at`, "" for `at` itself),
// read-only so that it can be listed and flushed; a folder this user may
// write but not list gets a handle that only names it. -1 with errno set
// when it cannot be opened or is no folder. Links on the way, the last
// one too, are followed as the system follows them.
int open_folder(int at, const std::string& name);

// The names in the open folder `folder` ("." and ".." left out), read
// through a handle of their own; the errno when they cannot all be read.
std::variant<std::vector<std::string>, int> names_in(int folder);

// True when the open folder `folder` is `root` or lies below it. A root
// that cannot be found holds nothing.
bool folder_is_within(int folder, const std::filesystem::path& root);

}  // namespace quibbet
