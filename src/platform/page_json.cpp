#include "platform/page_json.hpp"

namespace quibbet::platform {

namespace {

// The code unit of the escape "\uXXXX" at `at`, or nothing.
std::optional<unsigned> escaped_unit(std::string_view text, std::size_t at) {
    if (at + 6 > text.size() || text[at] != '\\' || text[at + 1] != 'u') return std::nullopt;
    unsigned unit = 0;
    for (std::size_t i = at + 2; i < at + 6; ++i) {
        const char c = text[i];
        unsigned digit = 0;
        if (c >= '0' && c <= '9')
            digit = static_cast<unsigned>(c - '0');
        else if (c >= 'a' && c <= 'f')
            digit = static_cast<unsigned>(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F')
            digit = static_cast<unsigned>(c - 'A' + 10);
        else
            return std::nullopt;
        unit = unit * 16 + digit;
    }
    return unit;
}

bool is_high(unsigned unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool is_low(unsigned unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

}  // namespace

std::optional<std::string> without_lone_surrogates(std::string_view text) {
    std::string out;
    bool changed = false;
    std::size_t copied = 0;  // text before this is in `out` (or unchanged)
    // A backslash only ever starts an escape: outside strings JSON has none.
    for (std::size_t at = text.find('\\'); at != std::string_view::npos; at = text.find('\\', at)) {
        const auto unit = escaped_unit(text, at);
        if (!unit) {
            at += 2;  // any other escape, the escaped character included
            continue;
        }
        if (is_high(*unit)) {
            if (const auto next = escaped_unit(text, at + 6); next && is_low(*next)) {
                at += 12;  // a whole pair
                continue;
            }
        } else if (!is_low(*unit)) {
            at += 6;
            continue;
        }
        out.append(text.substr(copied, at - copied));
        out += "\\ufffd";
        at += 6;
        copied = at;
        changed = true;
    }
    if (!changed) return std::nullopt;
    out.append(text.substr(copied));
    return out;
}

Json parse_page_json(std::string_view text) {
    Json parsed = Json::parse(text, nullptr, false);
    // A call without lone surrogates, the usual one, is read once.
    if (!parsed.is_discarded()) return parsed;
    const auto repaired = without_lone_surrogates(text);
    if (!repaired) return parsed;
    return Json::parse(*repaired, nullptr, false);
}

}  // namespace quibbet::platform
