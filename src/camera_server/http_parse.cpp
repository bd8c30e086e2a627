/*
 * Turns received bytes into a request head, works out from that head how the body is delimited,
 * and decodes a chunked body piece by piece. parse_head copies what it accepts into a Head, so the
 * result does not depend on the input buffer, and framing_of reads only that Head. Both keep
 * nothing between calls, while ChunkedDecoder remembers its place in the body and expects the next
 * input to begin at the first byte it did not consume. The line handling accepts a bare LF as well
 * as CRLF.
 */
#include "camera_server/http_parse.hpp"

#include <algorithm>
#include <cstring>

namespace quibbet::http {
namespace {

constexpr std::size_t chunk_line_limit = 4096;
constexpr const char* malformed_text = "malformed chunked body";

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return ascii_lower(x) == ascii_lower(y);
           });
}

std::string_view trim_ows(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

bool is_token(std::string_view s) {
    if (s.empty()) return false;
    return std::all_of(s.begin(), s.end(), [](char ch) {
        const auto c = static_cast<unsigned char>(ch);
        if (c >= '0' && c <= '9') return true;
        if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
        return std::string_view("!#$%&'*+-.^_`|~").find(ch) != std::string_view::npos;
    });
}

// Calls `each` with every comma-separated element of the header's values.
template <typename F>
void for_each_element(const std::vector<Header>& headers, std::string_view name, F&& each) {
    for (const auto& header : headers) {
        if (!iequals(header.name, name)) continue;
        std::string_view rest = header.value;
        // Empty elements are passed on too: "a,,b" gives "a", "" and "b", and an empty value gives
        // one empty element. Each caller decides what that means.
        for (;;) {
            const auto comma = rest.find(',');
            each(trim_ows(rest.substr(0, comma)));
            if (comma == std::string_view::npos) break;
            rest.remove_prefix(comma + 1);
        }
    }
}

std::optional<std::uint64_t> parse_decimal(std::string_view digits) {
    // Eighteen digits stay below 10^18, which fits in 64 bits, so the loop needs no overflow
    // check. Leading zeros count towards the eighteen.
    if (digits.empty() || digits.size() > 18) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return value;
}

}  // namespace

// A CR that is the last byte so far is not counted, because its LF may still be on the way.
std::size_t leading_empty_lines(std::string_view data) {
    std::size_t blank = 0;
    while (blank < data.size()) {
        if (data[blank] == '\n')
            blank += 1;
        else if (data[blank] == '\r' && blank + 1 < data.size() && data[blank + 1] == '\n')
            blank += 2;
        else
            break;
    }
    return blank;
}

HeadParse parse_head(std::string_view data, std::size_t max_head_bytes, std::size_t max_header_lines) {
    HeadParse result;
    std::size_t end = std::string_view::npos;
    // The head ends at an LF followed directly by another LF or by CRLF. In "GET /
    // HTTP/1.1\r\n\r\n" the first LF is at index 15 and a CRLF follows, so end is 18, just past
    // the last LF.
    for (std::size_t i = data.find('\n'); i != std::string_view::npos; i = data.find('\n', i + 1)) {
        if (i + 1 < data.size() && data[i + 1] == '\n') {
            end = i + 2;
            break;
        }
        if (i + 2 < data.size() && data[i + 1] == '\r' && data[i + 2] == '\n') {
            end = i + 3;
            break;
        }
    }
    if (end == std::string_view::npos) {
        if (data.size() > max_head_bytes) {
            result.status = HeadStatus::failed;
            result.error_status = 431;
        }
        return result;
    }
    // From here each early return is a refusal, with 400 unless another status is set first.
    result.status = HeadStatus::failed;
    if (end > max_head_bytes) {
        result.error_status = 431;
        return result;
    }

    std::vector<std::string_view> lines;
    std::string_view rest = data.substr(0, end);
    while (!rest.empty()) {
        const auto lf = rest.find('\n');
        std::string_view line = rest.substr(0, lf);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        rest.remove_prefix(lf + 1);
    }
    lines.pop_back();  // the empty line that ends the head
    if (lines.empty()) return result;
    if (lines.size() - 1 > max_header_lines) {
        result.error_status = 431;
        return result;
    }

    const std::string_view request_line = lines.front();
    // Splitting at the first and last space leaves extra spaces inside the target, where the check
    // below refuses them: "GET /a b HTTP/1.1" gives the target "/a b".
    const auto first_space = request_line.find(' ');
    const auto last_space = request_line.rfind(' ');
    if (first_space == std::string_view::npos || first_space == last_space) return result;
    const std::string_view method = request_line.substr(0, first_space);
    const std::string_view target = request_line.substr(first_space + 1, last_space - first_space - 1);
    const std::string_view version = request_line.substr(last_space + 1);
    if (!is_token(method) || target.empty()) return result;
    for (char ch : target) {
        const auto c = static_cast<unsigned char>(ch);
        if (c <= 0x20 || c == 0x7F) return result;
    }
    if (version == "HTTP/1.1") {
        result.head.http_1_0 = false;
    } else if (version == "HTTP/1.0") {
        result.head.http_1_0 = true;
    } else {
        if (version.starts_with("HTTP/")) result.error_status = 505;
        return result;
    }

    for (std::size_t i = 1; i < lines.size(); ++i) {
        const std::string_view line = lines[i];
        const auto colon = line.find(':');
        if (colon == std::string_view::npos) return result;
        const std::string_view name = line.substr(0, colon);  // a folded line starts with a blank: no token
        if (!is_token(name)) return result;
        const std::string_view value = trim_ows(line.substr(colon + 1));
        for (char ch : value) {
            const auto c = static_cast<unsigned char>(ch);
            if ((c < 0x20 && c != '\t') || c == 0x7F) return result;
        }
        result.head.headers.push_back({std::string(name), std::string(value)});
    }
    // The status turns to complete only after the last check. A refusal in the header loop leaves
    // earlier headers in result.head, so callers must look at the status first.
    result.head.method = std::string(method);
    result.head.target = std::string(target);
    result.status = HeadStatus::complete;
    result.consumed = end;
    return result;
}

Framing framing_of(const Head& head) {
    Framing framing;
    bool chunked = false;
    bool other_coding = false;
    bool any_coding = false;
    for_each_element(head.headers, "Transfer-Encoding", [&](std::string_view coding) {
        if (coding.empty()) return;
        any_coding = true;
        if (iequals(coding, "chunked") && !chunked)
            chunked = true;
        else
            other_coding = true;
    });
    // Chunked must be the one coding, named once: "gzip, chunked" and "chunked, chunked" both set
    // other_coding and give 501, since the decoder below undoes a single chunked layer and nothing
    // else.
    if (any_coding && (other_coding || !chunked)) {
        framing.error_status = 501;
        return framing;
    }
    std::optional<std::uint64_t> length;
    bool bad_length = false;
    for_each_element(head.headers, "Content-Length", [&](std::string_view text) {
        const auto value = parse_decimal(text);
        // Repeated equal lengths count as one, so "5, 5" is 5, while "5, 6" or the empty element
        // in "5," is refused. bad_length stays set, so overwriting length afterwards cannot hide
        // an earlier conflict.
        if (!value || (length && *length != *value)) bad_length = true;
        length = value;
    });
    if (bad_length) {
        framing.error_status = 400;
        return framing;
    }

    framing.keep_alive = !head.http_1_0;
    for_each_element(head.headers, "Connection", [&](std::string_view option) {
        if (iequals(option, "close")) framing.keep_alive = false;
        if (iequals(option, "keep-alive") && head.http_1_0) framing.keep_alive = true;
    });
    bool expects_continue = false;
    for (const auto& header : head.headers) {
        if (iequals(header.name, "Expect") && iequals(trim_ows(header.value), "100-continue")) expects_continue = true;
    }

    if (chunked) {
        // A length beside a chunked body is a framing conflict: the chunks
        // are read and the connection closed after the answer.
        framing.kind = Framing::Kind::chunked;
        if (length) framing.keep_alive = false;
    } else if (length) {
        // A length of 0 leaves no body to read, yet declared_length is still set, so it can be
        // told apart from a missing length.
        framing.kind = *length > 0 ? Framing::Kind::length : Framing::Kind::none;
        framing.declared_length = length;
    }
    framing.expects_continue = expects_continue && !head.http_1_0 && framing.kind != Framing::Kind::none;
    return framing;
}

namespace {

enum class LineStatus { line, need_more, failed };

// Takes the line at `pos` (its LF, and a CR before it, dropped) when it
// holds at most `max` bytes besides its end.
LineStatus take_line(std::string_view input, std::size_t& pos, std::size_t max, std::string_view& line) {
    const std::string_view rest = input.substr(pos);
    const auto lf = rest.find('\n');
    // The extra byte leaves room for the CR: with a max of 0, CRLF has its LF at index 1 and
    // passes. A line ending in a bare LF may thus be one byte over max, which is why the data_end
    // step also checks that the line is empty.
    if (lf != std::string_view::npos && lf <= max + 1) {
        line = rest.substr(0, lf);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        pos += lf + 1;
        return LineStatus::line;
    }
    // pos has not moved here, so the caller can offer the same bytes again with more behind them.
    if (lf != std::string_view::npos || rest.size() > max + 1) return LineStatus::failed;
    return LineStatus::need_more;
}

std::optional<std::uint64_t> parse_chunk_size(std::string_view line) {
    const std::string_view size = trim_ows(line.substr(0, line.find(';')));
    // Fifteen hex digits are at most 60 bits, so the value cannot overflow. "1a;x=y" is cut at the
    // semicolon and gives 1 * 16 + 10 = 26.
    if (size.empty() || size.size() > 15) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : size) {
        const char lower = ascii_lower(c);
        const int digit = c >= '0' && c <= '9' ? c - '0' : lower >= 'a' && lower <= 'f' ? lower - 'a' + 10 : -1;
        if (digit < 0) return std::nullopt;
        value = value * 16 + static_cast<std::uint64_t>(digit);
    }
    return value;
}

}  // namespace

// Runs through the states until one must stop. With "3\r\nabc\r\n0\r\n\r\n" and enough room, the
// first call consumes all 13 bytes, produces 3 and reports data; the next call reports done.
ChunkedDecoder::Step ChunkedDecoder::decode(std::string_view input, std::span<std::uint8_t> out) {
    Step result;
    auto finish = [&](Status status) {
        // The bytes written come first: an end or a fault met in the same call is kept in step_
        // and reported by the next one.
        result.status = result.produced > 0 ? Status::data : status;
        return result;
    };
    auto fail = [&](std::string why) {
        step_ = State::failed;
        error_ = std::move(why);
        return finish(Status::failed);
    };
    std::size_t& pos = result.consumed;
    std::string_view line;
    for (;;) {
        switch (step_) {
            case State::size_line: {
                const LineStatus got = take_line(input, pos, chunk_line_limit, line);
                if (got == LineStatus::need_more) return finish(Status::need_more);
                if (got == LineStatus::failed) return fail(malformed_text);
                const auto size = parse_chunk_size(line);
                if (!size) return fail(malformed_text);
                remaining_ = *size;
                // A size of 0 must not enter the data state, where having nothing left to copy
                // would be taken for missing input.
                step_ = remaining_ == 0 ? State::trailers : State::data;
                break;
            }
            case State::data: {
                const std::size_t room = out.size() - result.produced;
                if (room == 0) return finish(Status::data);
                // The minimum is taken in 64 bits because a chunk size may exceed what size_t
                // holds on some platforms; room bounds the result, so the cast loses nothing.
                const auto n = static_cast<std::size_t>(
                    std::min<std::uint64_t>({remaining_, room, input.size() - pos}));
                if (n == 0) return finish(Status::need_more);
                std::memcpy(out.data() + result.produced, input.data() + pos, n);
                pos += n;
                result.produced += n;
                remaining_ -= n;
                if (remaining_ == 0) step_ = State::data_end;
                break;
            }
            case State::data_end: {
                const LineStatus got = take_line(input, pos, 0, line);
                if (got == LineStatus::need_more) return finish(Status::need_more);
                if (got == LineStatus::failed || !line.empty()) return fail(malformed_text);
                step_ = State::size_line;
                break;
            }
            case State::trailers: {
                const LineStatus got = take_line(input, pos, max_trailer_bytes_, line);
                if (got == LineStatus::need_more) return finish(Status::need_more);
                if (got == LineStatus::failed) return fail(malformed_text);
                // Counts two bytes for the line end, even a bare LF, and includes the closing
                // empty line: "A: b" and the empty line make 6 + 2 = 8. The trailers are counted
                // and then dropped.
                trailer_bytes_ += line.size() + 2;
                if (trailer_bytes_ > max_trailer_bytes_) return fail("chunked body trailers too large");
                if (line.empty()) step_ = State::done;
                break;
            }
            case State::done:
                return finish(Status::done);
            case State::failed:
                return finish(Status::failed);
        }
    }
}

}  // namespace quibbet::http
