#pragma once
// UTF-8 helpers shared by the back end: paths and texts from the file
// system or from models are bytes that may or may not be UTF-8.
#include <functional>
#include <string>
#include <string_view>

namespace quibbet {

// Appends the code point's UTF-8 encoding.
void append_utf8(std::string& out, char32_t code_point);

// True when the bytes are well-formed UTF-8 (no overlongs, no surrogates,
// nothing above U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// The bytes with every ill-formed sequence (each maximal subpart) replaced
// by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// Hands over the bytes in order as runs of well-formed UTF-8 (`text`) and
// the bytes that belong to no well-formed sequence, one at a time (`stray`).
// A name from the file system may hold such bytes (a name made under
// another encoding); each is kept, so the name can be told back exactly.
void for_each_utf8_piece(std::string_view bytes, const std::function<void(std::string_view)>& text,
                         const std::function<void(unsigned char)>& stray);

// The text as UTF-8: itself when it is, else utf8_lossy of it. A page's
// text holds a byte of a name (a lone surrogate it was handed) only by
// mistake: written into a file, it is U+FFFD, as the page's own encoder
// writes it.
std::string valid_utf8_text(std::string text);

// The text in double quotes for a message: quotes and backslashes escaped,
// control characters as "\n", "\t", "\r", "\0" or "\u{1b}", and every
// ill-formed UTF-8 sequence as U+FFFD.
std::string quoted(std::string_view text);

}  // namespace quibbet
