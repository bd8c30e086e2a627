#pragma once
// The file read of "platform:fs.readFile" and "platform:fs.readTextFile":
// a regular file read whole, within a bound, opened without ever waiting on
// it. What a page reads back of its own (a recovery journal) may ask for a
// bound of its own, for no link to be followed at the file or its folder nor
// a file with another name to be read, and for the bytes to be JSON text,
// refused at the first byte that cannot be.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/file_io.hpp"
#include "base/result.hpp"

namespace quibbet::platform {

struct PageReadOptions {
    // The most bytes the file may hold; a longer one is refused unread.
    std::size_t limit = whole_file_limit;
    // Neither the file nor the folder holding it may be a symbolic link,
    // and the file may have no other name (a hard link).
    bool no_follow = false;
    // The bytes must be JSON text: a control character other than tab,
    // line feed and carriage return (which JSON never holds raw) ends the
    // read there.
    bool json_text = false;
};

// The file's bytes, or "cannot read " + path + ": " + the reason.
Result<std::vector<std::uint8_t>> read_file_for_page(const std::string& path, const PageReadOptions& options = {});

}  // namespace quibbet::platform
