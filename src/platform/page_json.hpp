#pragma once
// JSON text between the shell and a page, with the names the file system
// holds kept whole both ways.
//
// A file name need not be UTF-8 (a zip made under a Japanese system leaves
// Shift-JIS bytes), and the page's strings hold UTF-16. Such a name crosses
// as Python's file-name strings carry it: each byte that belongs to no
// well-formed UTF-8 sequence is the lone surrogate U+DC00 + the byte
// (U+DC80..U+DCFF), which no well-formed text ever holds. The page shows it
// as a replacement character and hands it back as it came, so the path the
// page names is the file the shell listed.
#include <string>
#include <string_view>

#include "platform/command.hpp"

namespace quibbet::platform {

// The value's JSON text for the page: every text exactly, each stray byte
// of one as the escape of its lone surrogate ("\udc83").
std::string page_json_text(const Json& value);

// A page's JSON text as the page meant it. The page's JSON writes a lone
// surrogate as an escape ("\udc83"), which a strict reader refuses: one of
// U+DC80..U+DCFF reads as the byte it stands for, any other as U+FFFD (as
// the page's own UTF-8 encoder writes it); everything else is read exactly.
// A discarded value when the text is no JSON.
Json parse_page_json(std::string_view text);

}  // namespace quibbet::platform
