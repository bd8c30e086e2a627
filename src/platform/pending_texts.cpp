/*
 * Gathers texts by id as their pieces arrive, then moves them into a call's arguments once the
 * call names them. Both methods share one map, where a text's piece count is the next index
 * expected and the total a claim must match.
 */
#include "platform/pending_texts.hpp"

#include <utility>

namespace quibbet::platform {

bool PendingTexts::add_piece(std::uint64_t id, std::uint64_t index, std::string_view bytes) {
    auto& text = texts_[id];
    if (index == 0) text = {};
    // A later piece of an unknown id fails here too: the entry just made expects 0.
    if (index != text.pieces) {
        texts_.erase(id);
        return false;
    }
    text.bytes.append(bytes);
    text.pieces += 1;
    return true;
}

bool PendingTexts::claim(Json& args, const Json& refs) {
    if (!refs.is_object()) return false;
    bool whole = args.is_object();
    for (const auto& [name, ref] : refs.items()) {
        if (!ref.is_object()) {
            // The loop goes on after a failure so that later references still take their texts out
            // of the map.
            whole = false;
            continue;
        }
        const auto id = ref.find("id");
        const auto pieces = ref.find("pieces");
        if (id == ref.end() || pieces == ref.end() || !id->is_number_unsigned() || !pieces->is_number_unsigned()) {
            whole = false;
            continue;
        }
        const auto found = texts_.find(id->get<std::uint64_t>());
        if (found == texts_.end()) {
            whole = false;
            continue;
        }
        Text text = std::move(found->second);
        texts_.erase(found);
        if (!whole || text.pieces != pieces->get<std::uint64_t>() || args.contains(name)) {
            whole = false;
            continue;
        }
        args[name] = std::move(text.bytes);
    }
    return whole;
}

}  // namespace quibbet::platform
