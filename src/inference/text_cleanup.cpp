/*
 * Turns decoder token ids into text and normalises that text for display width. detokenize joins
 * vocabulary pieces, while clean_ocr_text strips whitespace, evens out dot runs and finishes with
 * to_fullwidth. The character steps decode UTF-8 to code points, work on those, and encode again,
 * so a multi-byte character is handled as one unit. The functions share no state.
 */
#include "inference/text_cleanup.hpp"

#include "base/utf8.hpp"

namespace quibbet::inference {
namespace {

// Texts here come from the vocabulary file, which is checked to be UTF-8,
// so decoding can assume well-formed sequences; a stray byte is kept as a
// code point of its own value rather than lost.
std::u32string decode_utf8(std::string_view text) {
    std::u32string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        // The lead byte's top bits give the number of continuation bytes, with -1 for a byte that
        // cannot start a sequence. For example, 0xE3 >> 4 is 14, so two more bytes follow.
        int extra = c < 0x80 ? 0 : (c >> 5) == 6 ? 1 : (c >> 4) == 14 ? 2 : (c >> 3) == 30 ? 3 : -1;
        // A sequence cut off by the end of the text is treated like a stray byte, which keeps the
        // reads below in bounds.
        if (extra < 0 || (extra > 0 && i + static_cast<std::size_t>(extra) >= text.size())) {
            out.push_back(c);
            ++i;
            continue;
        }
        // The lead byte supplies the high bits and each continuation byte adds six. E3 83 BB
        // starts at 3, becomes 0xC3, then 0x30FB.
        char32_t cp = extra == 0 ? c : extra == 1 ? (c & 0x1F) : extra == 2 ? (c & 0x0F) : (c & 0x07);
        bool ok = true;
        for (int k = 1; k <= extra; ++k) {
            const auto cc = static_cast<unsigned char>(text[i + static_cast<std::size_t>(k)]);
            if ((cc & 0xC0) != 0x80) {
                ok = false;
                break;
            }
            cp = (cp << 6) | (cc & 0x3F);
        }
        if (!ok) {
            // Only the lead byte is consumed here, so the bytes after it are decoded afresh and
            // may start valid characters.
            out.push_back(c);
            ++i;
            continue;
        }
        out.push_back(cp);
        i += static_cast<std::size_t>(extra) + 1;
    }
    return out;
}


std::string encode_utf8(const std::u32string& text) {
    std::string out;
    out.reserve(text.size());
    for (char32_t cp : text) append_utf8(out, cp);
    return out;
}

// Covers ASCII controls and spaces as well as wide ones such as U+3000. The range ending at U+200A
// leaves the zero-width U+200B in the text.
bool is_removed_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

// U+FF61..U+FF9D to their full-width compatibility forms.
constexpr char16_t halfwidth_forms[61] = {
    0x3002, 0x300C, 0x300D, 0x3001, 0x30FB, 0x30F2,                                  // FF61..FF66
    0x30A1, 0x30A3, 0x30A5, 0x30A7, 0x30A9, 0x30E3, 0x30E5, 0x30E7, 0x30C3,          // FF67..FF6F
    0x30FC,                                                                          // FF70
    0x30A2, 0x30A4, 0x30A6, 0x30A8, 0x30AA,                                          // FF71..FF75 a i u e o
    0x30AB, 0x30AD, 0x30AF, 0x30B1, 0x30B3,                                          // ka ki ku ke ko
    0x30B5, 0x30B7, 0x30B9, 0x30BB, 0x30BD,                                          // sa shi su se so
    0x30BF, 0x30C1, 0x30C4, 0x30C6, 0x30C8,                                          // ta chi tsu te to
    0x30CA, 0x30CB, 0x30CC, 0x30CD, 0x30CE,                                          // na ni nu ne no
    0x30CF, 0x30D2, 0x30D5, 0x30D8, 0x30DB,                                          // ha hi fu he ho
    0x30DE, 0x30DF, 0x30E0, 0x30E1, 0x30E2,                                          // ma mi mu me mo
    0x30E4, 0x30E6, 0x30E8,                                                          // ya yu yo
    0x30E9, 0x30EA, 0x30EB, 0x30EC, 0x30ED,                                          // ra ri ru re ro
    0x30EF, 0x30F3,                                                                  // wa n
};

// The voiced (U+FF9E) and semi-voiced (U+FF9F) compositions; 0 = no pair.
char32_t voiced_form(char32_t kana, char32_t mark) {
    if (mark == 0xFF9E) {
        if (kana == 0xFF73) return 0x30F4;
        if (kana >= 0xFF76 && kana <= 0xFF84) {
            // Indexed by distance from U+FF76: U+FF82 is entry 12 and gives U+30C5.
            constexpr char16_t ka_to[15] = {0x30AC, 0x30AE, 0x30B0, 0x30B2, 0x30B4, 0x30B6, 0x30B8, 0x30BA,
                                            0x30BC, 0x30BE, 0x30C0, 0x30C2, 0x30C5, 0x30C7, 0x30C9};
            return ka_to[kana - 0xFF76];
        }
        if (kana >= 0xFF8A && kana <= 0xFF8E) {
            constexpr char16_t ha[5] = {0x30D0, 0x30D3, 0x30D6, 0x30D9, 0x30DC};
            return ha[kana - 0xFF8A];
        }
    } else if (mark == 0xFF9F && kana >= 0xFF8A && kana <= 0xFF8E) {
        constexpr char16_t ha[5] = {0x30D1, 0x30D4, 0x30D7, 0x30DA, 0x30DD};
        return ha[kana - 0xFF8A];
    }
    return 0;
}

}  // namespace

// Ids that are negative, beyond the vocabulary or one of the five special tokens are skipped
// without error, so the result may be empty.
std::string detokenize(const Vocab& vocab, std::span<const std::int64_t> ids) {
    std::string out;
    bool any = false;
    for (std::int64_t id : ids) {
        if (id < 0 || static_cast<std::uint64_t>(id) >= vocab.tokens.size()) continue;
        const auto u = static_cast<std::uint64_t>(id);
        if (u == vocab.pad_id || u == vocab.unk_id || u == vocab.cls_id || u == vocab.sep_id || u == vocab.mask_id) {
            continue;
        }
        std::string_view piece = vocab.tokens[u];
        // The "##" marker joins a piece to the one before it, so it is dropped only after a piece
        // has been kept. Skipped ids do not count, and a leading "##" stays.
        if (any && piece.starts_with("##")) piece.remove_prefix(2);
        out.append(piece);
        any = true;
    }
    return out;
}

std::string strip_whitespace(std::string_view text) {
    std::u32string kept;
    for (char32_t c : decode_utf8(text)) {
        if (!is_removed_space(c)) kept.push_back(c);
    }
    return encode_utf8(kept);
}

// Every input code point yields one output code point, except that a half-width kana followed by a
// matching sound mark yields one for the pair.
std::string to_fullwidth(std::string_view text) {
    const std::u32string in = decode_utf8(text);
    std::u32string out;
    out.reserve(in.size());
    for (std::size_t i = 0; i < in.size(); ++i) {
        const char32_t c = in[i];
        if (i + 1 < in.size()) {
            // Pairs are tried before single characters: U+FF76 U+FF9E becomes U+30AC, whereas
            // mapping the kana alone would leave its mark behind.
            if (char32_t composed = voiced_form(c, in[i + 1])) {
                out.push_back(composed);
                ++i;
                continue;
            }
        }
        if (c == 0x20) {
            out.push_back(0x3000);
        } else if (c >= 0x21 && c <= 0x7E) {
            // Printable ASCII and its full-width forms lie a fixed distance apart: 'A' (0x41)
            // becomes U+FF21.
            out.push_back(c + 0xFEE0);
        } else if (c >= 0xFF61 && c <= 0xFF9D) {
            out.push_back(halfwidth_forms[c - 0xFF61]);
        } else {
            // Kanji, characters already full-width and sound marks without a matching kana pass
            // through unchanged.
            out.push_back(c);
        }
    }
    return encode_utf8(out);
}

std::string clean_ocr_text(std::string_view text) {
    // Whitespace goes first, so dots separated only by spaces count as one run below.
    const std::u32string stripped = decode_utf8(strip_whitespace(text));
    std::u32string dots;
    for (char32_t c : stripped) {
        if (c == 0x2026) {
            // Expanding the ellipsis before runs are measured lets it merge with neighbouring
            // dots: an ellipsis and a middle dot become four full stops.
            dots.append(3, U'.');
        } else {
            dots.push_back(c);
        }
    }
    // Runs of two or more middle dots and full stops become full stops.
    std::u32string runs;
    for (std::size_t i = 0; i < dots.size();) {
        auto is_dot = [](char32_t c) { return c == 0x30FB || c == U'.'; };
        if (!is_dot(dots[i])) {
            runs.push_back(dots[i++]);
            continue;
        }
        std::size_t j = i;
        while (j < dots.size() && is_dot(dots[j])) ++j;
        if (j - i >= 2) {
            // The run keeps its length. A lone dot keeps its kind, so a single middle dot between
            // words survives.
            runs.append(j - i, U'.');
        } else {
            runs.push_back(dots[i]);
        }
        i = j;
    }
    // Widening comes last because the run check looks for the ASCII full stop, which turns into
    // U+FF0E here.
    return to_fullwidth(encode_utf8(runs));
}

}  // namespace quibbet::inference
