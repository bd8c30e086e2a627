#pragma once
// Large text arguments a page sends ahead of their call, a piece at a time
// and never escaped into JSON, kept for one window until the call names
// them. Pieces of one text come in order, each in a message of its own.
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "platform/command.hpp"

namespace quibbet::platform {

class PendingTexts {
public:
    // Appends piece `index` of text `id`. Piece 0 starts the text afresh (a
    // page loaded since may reuse a number); a piece out of order drops the
    // text and answers false.
    bool add_piece(std::uint64_t id, std::uint64_t index, std::string_view bytes);

    // Puts the texts that `refs` names ({argument: {"id", "pieces"}}) among
    // `args`. Every text named is dropped, used or not. False when `refs` or
    // `args` is not an object, a reference is malformed, a text is unknown
    // or has another number of pieces, or the argument is already there.
    bool claim(Json& args, const Json& refs);

    void clear() { texts_.clear(); }
    std::size_t size() const { return texts_.size(); }

private:
    struct Text {
        std::string bytes;
        std::uint64_t pieces = 0;
    };
    std::map<std::uint64_t, Text> texts_;
};

}  // namespace quibbet::platform
