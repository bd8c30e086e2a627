#include "platform/page_json.hpp"

#include <optional>

#include "base/utf8.hpp"

namespace quibbet::platform {

namespace {

constexpr char hex_digits[] = "0123456789abcdef";

void write_string(std::string& out, std::string_view bytes) {
    out += '"';
    for_each_utf8_piece(
        bytes,
        [&](std::string_view text) {
            for (const char c : text) {
                switch (c) {
                    case '"': out += "\\\""; break;
                    case '\\': out += "\\\\"; break;
                    case '\n': out += "\\n"; break;
                    case '\r': out += "\\r"; break;
                    case '\t': out += "\\t"; break;
                    case '\b': out += "\\b"; break;
                    case '\f': out += "\\f"; break;
                    default:
                        if (static_cast<unsigned char>(c) < 0x20) {
                            out += "\\u00";
                            out += hex_digits[(c >> 4) & 0xF];
                            out += hex_digits[c & 0xF];
                        } else {
                            out += c;
                        }
                }
            }
        },
        [&](unsigned char stray) {
            out += "\\udc";
            out += hex_digits[stray >> 4];
            out += hex_digits[stray & 0xF];
        });
    out += '"';
}

// Walks objects and arrays itself, as a string or key at any depth may hold stray bytes; numbers,
// booleans and null hold no text and are left to the library.
void write_value(std::string& out, const Json& value) {
    switch (value.type()) {
        case Json::value_t::object: {
            out += '{';
            bool first = true;
            for (auto it = value.begin(); it != value.end(); ++it) {
                if (!first) out += ',';
                first = false;
                write_string(out, it.key());
                out += ':';
                write_value(out, it.value());
            }
            out += '}';
            return;
        }
        case Json::value_t::array: {
            out += '[';
            bool first = true;
            for (const auto& item : value) {
                if (!first) out += ',';
                first = false;
                write_value(out, item);
            }
            out += ']';
            return;
        }
        case Json::value_t::string:
            write_string(out, value.get_ref<const std::string&>());
            return;
        default:
            out += value.dump();
    }
}

bool is_high(unsigned unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool is_low(unsigned unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

// JSON text read with the page's lone surrogates allowed in its strings;
// the strict reader takes every other call.
class LenientReader {
public:
    explicit LenientReader(std::string_view text) : text_(text) {}

    // Takes one value with nothing but white space after it; "{} x" is refused.
    std::optional<Json> document() {
        Json out;
        if (!value(out, 0)) return std::nullopt;
        skip_space();
        if (at_ != text_.size()) return std::nullopt;
        return out;
    }

private:
    // Far deeper than any call of the page's.
    static constexpr int max_depth = 512;

    void skip_space() {
        while (at_ < text_.size() && (text_[at_] == ' ' || text_[at_] == '\t' || text_[at_] == '\n' || text_[at_] == '\r'))
            ++at_;
    }

    bool take(char c) {
        skip_space();
        if (at_ >= text_.size() || text_[at_] != c) return false;
        ++at_;
        return true;
    }

    bool value(Json& out, int depth) {
        // Bounds the recursion, and with it the stack. The outermost value has depth 0, so a value
        // at depth 513 is refused.
        if (depth > max_depth) return false;
        skip_space();
        if (at_ >= text_.size()) return false;
        switch (text_[at_]) {
            case '{': return object(out, depth);
            case '[': return array(out, depth);
            case '"': {
                std::string text;
                if (!string(text)) return false;
                out = std::move(text);
                return true;
            }
            case 't': return word("true", Json(true), out);
            case 'f': return word("false", Json(false), out);
            case 'n': return word("null", Json(nullptr), out);
            default: return number(out);
        }
    }

    // Starts on the "{" that value saw. After a comma another key has to follow, so a trailing
    // comma fails: string finds "}" where a quote must be.
    bool object(Json& out, int depth) {
        ++at_;
        out = Json::object();
        if (take('}')) return true;
        do {
            skip_space();
            std::string key;
            Json item;
            if (!string(key) || !take(':') || !value(item, depth + 1)) return false;
            // With a repeated key the last value stays.
            out[key] = std::move(item);
        } while (take(','));
        return take('}');
    }

    bool array(Json& out, int depth) {
        ++at_;
        out = Json::array();
        if (take(']')) return true;
        do {
            Json item;
            if (!value(item, depth + 1)) return false;
            out.push_back(std::move(item));
        } while (take(','));
        return take(']');
    }

    bool word(std::string_view spelled, Json meant, Json& out) {
        if (text_.substr(at_, spelled.size()) != spelled) return false;
        at_ += spelled.size();
        out = std::move(meant);
        return true;
    }

    // Gathers characters that can occur in a number, in any order, and lets the library judge the
    // run: "1-2" is taken whole, parsed as discarded and so refused.
    bool number(Json& out) {
        const std::size_t start = at_;
        while (at_ < text_.size() && std::string_view("+-.eE0123456789").find(text_[at_]) != std::string_view::npos)
            ++at_;
        if (at_ == start) return false;
        out = Json::parse(text_.substr(start, at_ - start), nullptr, false);
        return out.is_number();
    }

    std::optional<unsigned> escaped_unit() {
        if (at_ + 6 > text_.size() || text_[at_] != '\\' || text_[at_ + 1] != 'u') return std::nullopt;
        unsigned unit = 0;
        for (std::size_t i = at_ + 2; i < at_ + 6; ++i) {
            const char c = text_[i];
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

    bool string(std::string& out) {
        if (at_ >= text_.size() || text_[at_] != '"') return false;
        ++at_;
        for (;;) {
            // Plain text up to the next quote, escape or control character,
            // which JSON never holds raw.
            const std::size_t start = at_;
            while (at_ < text_.size() && text_[at_] != '"' && text_[at_] != '\\' &&
                   static_cast<unsigned char>(text_[at_]) >= 0x20)
                ++at_;
            const std::string_view plain = text_.substr(start, at_ - start);
            // The run ends at an ASCII byte or at the end of the text, so the check does not cut a
            // multi-byte character in two.
            if (!is_valid_utf8(plain)) return false;
            out += plain;
            if (at_ >= text_.size()) return false;
            if (text_[at_] == '"') {
                ++at_;
                return true;
            }
            if (text_[at_] != '\\') return false;
            if (!escape(out)) return false;
        }
    }

    bool escape(std::string& out) {
        if (at_ + 1 >= text_.size()) return false;
        const char kind = text_[at_ + 1];
        if (kind != 'u') {
            // The two strings match by position: "n" is at index 5 of the first, and index 5 of
            // the second is the line feed.
            const std::string_view plain = "\"\\/bfnrt";
            const std::string_view meant = "\"\\/\b\f\n\r\t";
            const auto found = plain.find(kind);
            if (found == std::string_view::npos) return false;
            out += meant[found];
            at_ += 2;
            return true;
        }
        const auto unit = escaped_unit();
        if (!unit) return false;
        at_ += 6;
        if (is_high(*unit)) {
            if (const auto next = escaped_unit(); next && is_low(*next)) {
                at_ += 6;
                append_utf8(out, 0x10000 + ((*unit - 0xD800) << 10) + (*next - 0xDC00));
                return true;
            }
            append_utf8(out, 0xFFFD);
        } else if (*unit >= 0xDC80 && *unit <= 0xDCFF) {
            // From here on the string may no longer be UTF-8, and a strict dump of it would throw.
            out += static_cast<char>(*unit - 0xDC00);  // a byte of a name
        } else if (is_low(*unit)) {
            // The other lone low halves stand for no byte and have no UTF-8 form.
            append_utf8(out, 0xFFFD);
        } else {
            append_utf8(out, *unit);
        }
        return true;
    }

    std::string_view text_;
    std::size_t at_ = 0;
};

}  // namespace

std::string page_json_text(const Json& value) {
    // Nearly every answer is UTF-8 throughout and is written as it is.
    try {
        // Strict makes the library throw at a string that is not UTF-8; its partial text is lost
        // and write_value starts afresh.
        return value.dump(-1, ' ', false, Json::error_handler_t::strict);
    } catch (const Json::type_error&) {
    }
    std::string out;
    write_value(out, value);
    return out;
}

// Text that is simply broken is refused by both readers and comes back as the library's discarded
// value instead of an exception, so callers have to test is_discarded().
Json parse_page_json(std::string_view text) {
    Json parsed = Json::parse(text, nullptr, false);
    // A call without lone surrogates, the usual one, is read once.
    if (!parsed.is_discarded()) return parsed;
    if (auto read = LenientReader(text).document()) return std::move(*read);
    return parsed;
}

}  // namespace quibbet::platform
