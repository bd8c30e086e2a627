/*
 * Turns the text of a model manifest into a map from model name to entry, or into an error text
 * with a position. It works in two passes: Reader parses the whole text into a tree of Value
 * nodes, then the read_ functions check kinds and ranges and copy the tree into typed records.
 * Errors in both passes are thrown as Failure and turned into a Result in parse_manifest. Each
 * node carries the position of its end, so the second pass can still name a place once the reader
 * has moved on.
 */
#include "inference/manifest.hpp"

#include <charconv>
#include <limits>
#include <memory>
#include <vector>

#include "base/utf8.hpp"

namespace quibbet::inference {
namespace {

// A small strict JSON reader: it keeps members in order (duplicates count),
// keeps integers exact and knows where each value ends, for messages.
struct Value {
    // The kind decides which of the fields below holds the value. Integers are split by sign, so
    // that the full range of both u64 and i64 fits without loss.
    enum class Kind { null, boolean, unsigned_int, negative_int, floating, string, array, object } kind = Kind::null;
    bool boolean = false;
    std::uint64_t u = 0;
    std::int64_t i = 0;
    double d = 0;
    std::string text;  // string value, or the number as written
    std::vector<Value> items;
    std::vector<std::pair<std::string, Value>> members;
    std::size_t line = 1, column = 0;  // where the value ends
};

// Not derived from std::exception, so it must be caught by its own type, as parse_manifest does.
struct Failure {
    std::string message;
};

class Reader {
public:
    // Only a view is kept, so the text must outlive the reader. The values it returns own copies
    // of their strings.
    explicit Reader(std::string_view text) : text_(text) {}

    // Exactly one value is accepted, with blanks around it; an empty text fails as an early end.
    Value document() {
        Value v = value(0);
        skip_blanks();
        if (pos_ < text_.size()) {
            advance();  // the position names the offending character
            fail("trailing characters");
        }
        return v;
    }

    [[noreturn]] void fail(const std::string& what) const { throw Failure{what + " at " + where()}; }
    std::string where() const { return "line " + std::to_string(line_) + " column " + std::to_string(column_); }

private:
    // Bounds the recursion of value, object and array, and so the stack a deeply nested text can
    // use. The root has depth 0, so 128 nested containers pass and the 129th fails.
    static constexpr int max_depth = 128;

    bool at_end() const { return pos_ >= text_.size(); }
    char peek() const { return text_[pos_]; }
    // Must not be called at the end of the text. Columns count bytes, not characters: a two-byte
    // UTF-8 letter moves the column by 2. Column 0 means nothing of the line has been consumed, so
    // the position names the last byte read.
    void advance() {
        if (text_[pos_] == '\n') {
            ++line_;
            column_ = 0;
        } else {
            ++column_;
        }
        ++pos_;
    }
    void skip_blanks() {
        while (!at_end() && (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r')) advance();
    }
    // Called once the value is consumed: in {"a":5} the number gets column 6, the place of its
    // digit.
    void mark(Value& v) const {
        v.line = line_;
        v.column = column_;
    }

    // Picks the parser from the first byte after the blanks. The depth is that of this value, and
    // containers pass depth + 1 to their children.
    Value value(int depth) {
        skip_blanks();
        if (at_end()) fail("EOF while parsing a value");
        Value v;
        const char c = peek();
        if (c == '{' || c == '[') {
            if (depth >= max_depth) fail("recursion limit exceeded");
            c == '{' ? object(v, depth) : array(v, depth);
        } else if (c == '"') {
            v.kind = Value::Kind::string;
            v.text = string();
        } else if (c == '-' || (c >= '0' && c <= '9')) {
            number(v);
        } else if (literal("true")) {
            v.kind = Value::Kind::boolean;
            v.boolean = true;
        } else if (literal("false")) {
            v.kind = Value::Kind::boolean;
        } else if (literal("null")) {
            v.kind = Value::Kind::null;
        } else {
            // Steps onto the bad byte first, so the column in the message is that byte's own.
            advance();
            fail("expected value");
        }
        mark(v);
        return v;
    }

    // Consumes the word only on a full match and otherwise leaves the position alone, so callers
    // can try one word after another. What follows the word is not looked at here: "truex"
    // matches, and the x then fails in the caller.
    bool literal(std::string_view word) {
        if (text_.substr(pos_, word.size()) != word) return false;
        for (std::size_t k = 0; k < word.size(); ++k) advance();
        return true;
    }

    void object(Value& v, int depth) {
        v.kind = Value::Kind::object;
        advance();  // {
        skip_blanks();
        if (!at_end() && peek() == '}') {
            advance();
            return;
        }
        // Each round reads one key, colon and value. After a comma the loop demands another key,
        // so {"a":1,} fails with "key must be a string".
        for (;;) {
            skip_blanks();
            if (at_end()) fail("EOF while parsing an object");
            if (peek() != '"') fail("key must be a string");
            std::string key = string();
            skip_blanks();
            if (at_end()) fail("EOF while parsing an object");
            if (peek() != ':') fail("expected `:`");
            advance();
            // Members are appended without a check for equal keys; read_record needs to see both
            // to report a duplicate.
            v.members.emplace_back(std::move(key), value(depth + 1));
            skip_blanks();
            if (at_end()) fail("EOF while parsing an object");
            if (peek() == ',') {
                advance();
                continue;
            }
            if (peek() == '}') {
                advance();
                return;
            }
            fail("expected `,` or `}`");
        }
    }

    void array(Value& v, int depth) {
        v.kind = Value::Kind::array;
        advance();  // [
        skip_blanks();
        if (!at_end() && peek() == ']') {
            advance();
            return;
        }
        for (;;) {
            // A closing bracket right after a comma lands in value, so [1,] fails with "expected
            // value".
            v.items.push_back(value(depth + 1));
            skip_blanks();
            if (at_end()) fail("EOF while parsing a list");
            if (peek() == ',') {
                advance();
                continue;
            }
            if (peek() == ']') {
                advance();
                return;
            }
            fail("expected `,` or `]`");
        }
    }

    // Reads exactly four hex digits, highest first, in either case: 00e9 grows through 0, 0, 0xe
    // to 0xe9, which is 233.
    unsigned hex4() {
        unsigned code = 0;
        for (int k = 0; k < 4; ++k) {
            if (at_end()) fail("EOF while parsing a string");
            const char h = peek();
            code <<= 4;
            if (h >= '0' && h <= '9') code |= static_cast<unsigned>(h - '0');
            else if (h >= 'a' && h <= 'f') code |= static_cast<unsigned>(h - 'a' + 10);
            else if (h >= 'A' && h <= 'F') code |= static_cast<unsigned>(h - 'A' + 10);
            else fail("invalid escape");
            advance();
        }
        return code;
    }


    std::string string() {
        advance();  // opening quote
        std::string out;
        for (;;) {
            if (at_end()) fail("EOF while parsing a string");
            const char c = peek();
            if (c == '"') {
                advance();
                return out;
            }
            // The cast matters where char is signed: bytes of UTF-8 sequences from 0x80 up would
            // be negative there and be taken for control characters.
            if (static_cast<unsigned char>(c) < 0x20) fail("control character (\\u0000-\\u001F) found while parsing a string");
            if (c != '\\') {
                out.push_back(c);
                advance();
                continue;
            }
            advance();
            if (at_end()) fail("EOF while parsing a string");
            const char e = peek();
            advance();
            switch (e) {
                case '"': out.push_back('"'); break;
                case '\\': out.push_back('\\'); break;
                case '/': out.push_back('/'); break;
                case 'b': out.push_back('\b'); break;
                case 'f': out.push_back('\f'); break;
                case 'n': out.push_back('\n'); break;
                case 'r': out.push_back('\r'); break;
                case 't': out.push_back('\t'); break;
                case 'u': {
                    unsigned cp = hex4();
                    if (cp >= 0xD800 && cp <= 0xDBFF) {
                        if (!literal("\\u")) fail("unexpected end of hex escape");
                        const unsigned low = hex4();
                        if (low < 0xDC00 || low > 0xDFFF) fail("lone leading surrogate in hex escape");
                        // Joins the pair's two 10-bit halves: D83D and DE00 give 0x10000 + (0x3D
                        // << 10) + 0x200 = 0x1F600.
                        cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                    } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
                        fail("lone trailing surrogate in hex escape");
                    }
                    append_utf8(out, cp);
                    break;
                }
                default:
                    fail("invalid escape");
            }
        }
    }

    // Checks the JSON grammar by hand while advancing, then converts the whole span with
    // from_chars, which does not depend on the locale. The grammar check is needed because
    // from_chars would stop quietly at the first byte it cannot use.
    void number(Value& v) {
        const std::size_t start = pos_;
        bool integer = true;
        if (peek() == '-') advance();
        if (at_end() || !(peek() >= '0' && peek() <= '9')) fail("invalid number");
        if (peek() == '0') {
            advance();
            // A leading zero must stand alone before any fraction or exponent: 0 and 0.5 pass, 01
            // fails.
            if (!at_end() && peek() >= '0' && peek() <= '9') fail("invalid number");
        } else {
            while (!at_end() && peek() >= '0' && peek() <= '9') advance();
        }
        if (!at_end() && peek() == '.') {
            // A fraction or exponent makes the number floating even when its value is whole, so
            // 1e2 is later refused where an integer is expected.
            integer = false;
            advance();
            if (at_end() || !(peek() >= '0' && peek() <= '9')) fail("invalid number");
            while (!at_end() && peek() >= '0' && peek() <= '9') advance();
        }
        if (!at_end() && (peek() == 'e' || peek() == 'E')) {
            integer = false;
            advance();
            if (!at_end() && (peek() == '+' || peek() == '-')) advance();
            if (at_end() || !(peek() >= '0' && peek() <= '9')) fail("invalid number");
            while (!at_end() && peek() >= '0' && peek() <= '9') advance();
        }
        const std::string_view written = text_.substr(start, pos_ - start);
        v.text = std::string(written);
        const char* first = written.data();
        const char* last = first + written.size();
        if (integer) {
            if (written[0] == '-') {
                if (std::from_chars(first, last, v.i).ec == std::errc()) {
                    // -0 is filed as unsigned with value 0, so the unsigned readers accept it.
                    // Other negatives keep their exact value in i.
                    v.kind = v.i == 0 ? Value::Kind::unsigned_int : Value::Kind::negative_int;
                    v.u = 0;
                    return;
                }
            } else if (std::from_chars(first, last, v.u).ec == std::errc()) {
                v.kind = Value::Kind::unsigned_int;
                return;
            }
        }
        // Integers too large for 64 bits also arrive here: 18446744073709551616, one above the u64
        // maximum, becomes a double and is then refused by the integer readers as a floating point
        // number.
        v.kind = Value::Kind::floating;
        const auto parsed = std::from_chars(first, last, v.d);
        if (parsed.ec == std::errc::result_out_of_range) fail("number out of range");
    }

    std::string_view text_;
    std::size_t pos_ = 0;
    std::size_t line_ = 1, column_ = 0;
};

// Gives the end of a finished value, while Reader::where gives the current reading position.
std::string at(const Value& v) { return " at line " + std::to_string(v.line) + " column " + std::to_string(v.column); }

// Describes the value found, for error texts. Numbers are quoted as written in the manifest, so
// 1.50 is not shown as 1.5.
std::string unexpected(const Value& v) {
    switch (v.kind) {
        case Value::Kind::null: return "null";
        case Value::Kind::boolean: return std::string("boolean `") + (v.boolean ? "true" : "false") + "`";
        case Value::Kind::unsigned_int: return "integer `" + v.text + "`";
        case Value::Kind::negative_int: return "integer `" + v.text + "`";
        case Value::Kind::floating: return "floating point `" + v.text + "`";
        case Value::Kind::string: return "string \"" + v.text + "\"";
        case Value::Kind::array: return "sequence";
        case Value::Kind::object: return "map";
    }
    return "value";
}

[[noreturn]] void invalid_type(const Value& v, std::string_view expected) {
    throw Failure{"invalid type: " + unexpected(v) + ", expected " + std::string(expected) + at(v)};
}

// A negative integer is reported as an invalid value, any other wrong kind as an invalid type. A
// float is refused even when whole, such as 3.0.
std::uint64_t read_u64(const Value& v) {
    if (v.kind == Value::Kind::unsigned_int) return v.u;
    if (v.kind == Value::Kind::negative_int) {
        throw Failure{"invalid value: integer `" + v.text + "`, expected u64" + at(v)};
    }
    invalid_type(v, "u64");
}

std::uint32_t read_u32(const Value& v) {
    if (v.kind == Value::Kind::unsigned_int) {
        // Checked before the cast, which would otherwise wrap: 4294967296 would become 0.
        if (v.u > std::numeric_limits<std::uint32_t>::max()) {
            throw Failure{"invalid value: integer `" + v.text + "`, expected u32" + at(v)};
        }
        return static_cast<std::uint32_t>(v.u);
    }
    if (v.kind == Value::Kind::negative_int) {
        throw Failure{"invalid value: integer `" + v.text + "`, expected u32" + at(v)};
    }
    invalid_type(v, "u32");
}

std::int64_t read_i64(const Value& v) {
    if (v.kind == Value::Kind::negative_int) return v.i;
    if (v.kind == Value::Kind::unsigned_int) {
        // Non-negative numbers are stored as u64, so the upper half of that range has to be
        // refused before the cast.
        if (v.u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            throw Failure{"invalid value: integer `" + v.text + "`, expected i64" + at(v)};
        }
        return static_cast<std::int64_t>(v.u);
    }
    invalid_type(v, "i64");
}

// Integers are accepted as well, so a length penalty may be written as 1. Beyond 2^53 the
// conversion may round.
double read_f64(const Value& v) {
    switch (v.kind) {
        case Value::Kind::unsigned_int: return static_cast<double>(v.u);
        case Value::Kind::negative_int: return static_cast<double>(v.i);
        case Value::Kind::floating: return v.d;
        default: invalid_type(v, "f64");
    }
}

bool read_bool(const Value& v) {
    if (v.kind != Value::Kind::boolean) invalid_type(v, "a boolean");
    return v.boolean;
}

std::string read_string(const Value& v) {
    if (v.kind != Value::Kind::string) invalid_type(v, "a string");
    return v.text;
}

// A record in object form (members by name, unknown ones skipped, a member
// twice fails) or array form (fields in order). `fields` are the names in
// order; `required` how many leading array elements must be present;
// `assign(index, value)` stores a field.
template <typename Assign>
void read_record(const Value& v, std::string_view name, const std::vector<std::string_view>& fields,
                 std::size_t required_in_array, const std::vector<bool>& required_in_object, Assign assign) {
    const std::string expected = "struct " + std::string(name);
    if (v.kind == Value::Kind::array) {
        const std::string with_len = expected + " with " + std::to_string(fields.size()) + " elements";
        // In array form only trailing fields can be left out. A ManifestEntry takes 2 to 5
        // elements: with 3, the epoch is set and the last two fields are never assigned.
        if (v.items.size() < required_in_array || v.items.size() > fields.size()) {
            // The complaint names the record with its full element count.
            throw Failure{"invalid length " + std::to_string(v.items.size()) + ", expected " + with_len + at(v)};
        }
        // The element's place is the field index, so the order of the names in each caller must
        // match the cases in its assign function.
        for (std::size_t k = 0; k < v.items.size(); ++k) assign(k, v.items[k]);
        return;
    }
    if (v.kind != Value::Kind::object) invalid_type(v, expected);
    std::vector<bool> seen(fields.size(), false);
    for (const auto& [key, member] : v.members) {
        for (std::size_t k = 0; k < fields.size(); ++k) {
            if (key != fields[k]) continue;
            // Tested before assign, so a second occurrence is an error even if it repeats the same
            // value. A key that matches no field falls through the loop unnoticed.
            if (seen[k]) throw Failure{"duplicate field `" + key + "`" + at(member)};
            seen[k] = true;
            assign(k, member);
        }
    }
    // Runs after all members were seen, so a bad or duplicate member is reported ahead of a
    // missing one. The position is the end of the whole object.
    for (std::size_t k = 0; k < fields.size(); ++k) {
        if (required_in_object[k] && !seen[k]) throw Failure{"missing field `" + std::string(fields[k]) + "`" + at(v)};
    }
}

SpecialTokens read_special_tokens(const Value& v) {
    SpecialTokens t;
    // All four tokens are required in both forms, and each may be negative because they are read
    // as i64.
    read_record(v, "SpecialTokens", {"pad", "unk", "start", "eos"}, 4, {true, true, true, true},
                [&](std::size_t k, const Value& f) {
                    const std::int64_t x = read_i64(f);
                    (k == 0 ? t.pad : k == 1 ? t.unk : k == 2 ? t.start : t.eos) = x;
                });
    return t;
}

Generation read_generation(const Value& v) {
    Generation g;
    // No field has a fallback: an object lacking one of the five, or an array of another length,
    // fails.
    read_record(v, "Generation", {"num_beams", "no_repeat_ngram_size", "length_penalty", "early_stopping", "max_length"},
                5, {true, true, true, true, true}, [&](std::size_t k, const Value& f) {
                    switch (k) {
                        case 0: g.num_beams = read_u64(f); break;
                        case 1: g.no_repeat_ngram_size = read_u64(f); break;
                        case 2: g.length_penalty = read_f64(f); break;
                        case 3: g.early_stopping = read_bool(f); break;
                        default: g.max_length = read_u64(f); break;
                    }
                });
    return g;
}

// The first two fields are required, the other three optional. For those, an explicit null and a
// missing member both leave the field unset. The nested records may themselves be written as
// objects or arrays.
ManifestEntry read_entry(const Value& v) {
    ManifestEntry e;
    read_record(v, "ManifestEntry", {"sha256", "bytes", "epoch", "special_tokens", "generation"}, 2,
                {true, true, false, false, false}, [&](std::size_t k, const Value& f) {
                    switch (k) {
                        case 0: e.sha256 = read_string(f); break;
                        case 1: e.bytes = read_u64(f); break;
                        case 2:
                            if (f.kind == Value::Kind::null) e.epoch.reset();
                            else e.epoch = read_u32(f);
                            break;
                        case 3:
                            if (f.kind == Value::Kind::null) e.special_tokens.reset();
                            else e.special_tokens = read_special_tokens(f);
                            break;
                        default:
                            if (f.kind == Value::Kind::null) e.generation.reset();
                            else e.generation = read_generation(f);
                            break;
                    }
                });
    return e;
}

}  // namespace

Result<ModelManifest> parse_manifest(std::string_view text) {
    try {
        Reader reader(text);
        const Value root = reader.document();
        // Unlike the records below it, the root has no array form, because its keys are the model
        // names.
        if (root.kind != Value::Kind::object) invalid_type(root, "a map");
        ModelManifest manifest;
        // For a name that appears twice the last entry wins, but the earlier one is still read and
        // can fail the whole manifest.
        for (const auto& [name, value] : root.members) manifest.insert_or_assign(name, read_entry(value));
        return manifest;
    } catch (const Failure& failure) {
        return Error{failure.message};
    }
}

}  // namespace quibbet::inference
