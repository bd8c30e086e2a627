#pragma once
// The JSON text of a page's call, read as the page meant it.
#include <optional>
#include <string>
#include <string_view>

#include "platform/command.hpp"

namespace quibbet::platform {

// A page's text may hold lone surrogates (one half of a pair without the
// other), which have no UTF-8 form: the page's JSON writes each as an
// escape ("\ud800"), and a strict reader refuses the whole call. Here each
// reads as U+FFFD, as the page's own UTF-8 encoder writes it; everything
// else is read exactly. A discarded value when the text is no JSON.
Json parse_page_json(std::string_view text);

// The text with each escape of a lone surrogate written as "\ufffd", or
// nothing when it holds none.
std::optional<std::string> without_lone_surrogates(std::string_view text);

}  // namespace quibbet::platform
