/*
 * Encodes, checks and repairs UTF-8. The scanning functions step through their input with
 * sequence_at, which judges one sequence and reports a length of at least one, so the loops move
 * on even over bad bytes. They differ in what a bad sequence leads to: utf8_lossy replaces it as a
 * unit, is_valid_utf8 stops, and for_each_utf8_piece gives up one byte and looks again from the
 * next. No state is kept between calls.
 */
#include "base/utf8.hpp"

#include <cstddef>
#include <functional>

namespace quibbet {

void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        // U+20AC comes through here: its top 4 bits, middle 6 and low 6 give E2 82 AC.
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

namespace {

void append_replacement(std::string& out) { out += "\xEF\xBF\xBD"; }

// The sequence that starts at `at`: how many of its bytes are well-formed
// (at least one), and whether they make a whole character.
struct Sequence {
    std::size_t length;
    bool whole;
};

Sequence sequence_at(std::string_view bytes, std::size_t at) {
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
    // Read without a bounds check, so `at` must lie inside `bytes`.
    const unsigned char lead = byte(at);
    if (lead < 0x80) return {1, true};
    std::size_t length = 0;
    unsigned char low = 0x80, high = 0xBF;  // bounds of the second byte
    // 0xC0 and 0xC1 could only begin overlong forms, so they match no branch and leave the length
    // at 0, as do continuation bytes and leads above 0xF4.
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        // The narrowed second byte keeps out overlongs after E0 and F0, surrogates after ED (ED A0
        // would begin U+D800) and values past U+10FFFF after F4.
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    }
    if (length == 0) return {1, false};
    std::size_t valid = 1;
    // The byte that does not fit is not counted: E2 82 41 gives {2, false}, and the 41 is then
    // read as a character of its own.
    while (valid < length && at + valid < bytes.size()) {
        const unsigned char c = byte(at + valid);
        const bool ok = valid == 1 ? (c >= low && c <= high) : (c >= 0x80 && c <= 0xBF);
        if (!ok) break;
        ++valid;
    }
    return {valid, valid == length};
}

}  // namespace

std::string utf8_lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size();) {
        const Sequence sequence = sequence_at(bytes, i);
        if (sequence.whole)
            out.append(bytes.substr(i, sequence.length));
        else
            append_replacement(out);
        i += sequence.length;
    }
    return out;
}

bool is_valid_utf8(std::string_view bytes) {
    for (std::size_t i = 0; i < bytes.size();) {
        // Runs of ASCII, the usual case, a byte at a time.
        if (static_cast<unsigned char>(bytes[i]) < 0x80) {
            ++i;
            continue;
        }
        const Sequence sequence = sequence_at(bytes, i);
        if (!sequence.whole) return false;
        i += sequence.length;
    }
    return true;
}

void for_each_utf8_piece(std::string_view bytes, const std::function<void(std::string_view)>& text,
                         const std::function<void(unsigned char)>& stray) {
    std::size_t run = 0;  // the start of the well-formed text not yet handed over
    for (std::size_t i = 0; i < bytes.size();) {
        if (static_cast<unsigned char>(bytes[i]) < 0x80) {
            ++i;
            continue;
        }
        const Sequence sequence = sequence_at(bytes, i);
        if (sequence.whole) {
            i += sequence.length;
            continue;
        }
        if (i > run) text(bytes.substr(run, i - run));
        // Only the first byte goes out, even when sequence_at matched more. For E2 82 41 the E2 is
        // stray, then 82 fails by itself as a continuation byte, and 41 starts the next run.
        stray(static_cast<unsigned char>(bytes[i]));
        run = ++i;
    }
    if (bytes.size() > run) text(bytes.substr(run));
}

std::string valid_utf8_text(std::string text) {
    if (is_valid_utf8(text)) return text;
    return utf8_lossy(text);
}

std::string quoted(std::string_view text) {
    static const char digits[] = "0123456789abcdef";
    std::string out = "\"";
    for (char ch : text) {
        // Where char is signed, a byte from 0x80 up would be negative and pass the `< 0x20` test
        // as a control character.
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\0': out += "\\0"; break;
            default:
                if (c < 0x20 || c == 0x7F) {
                    out += "\\u{";
                    if (c >= 0x10) out += digits[c >> 4];
                    out += digits[c & 0xF];
                    out += "}";
                } else {
                    out += ch;
                }
        }
    }
    out += '"';
    // Repair can come last because the loop copies bytes from 0x80 up unchanged and in order, so
    // whole characters are still whole here.
    return utf8_lossy(out);
}

}  // namespace quibbet
