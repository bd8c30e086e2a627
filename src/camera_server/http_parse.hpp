#pragma once
// The capture server's HTTP/1.1 parsing, on bytes already received: the
// request head, how its body is framed, and the chunked-body decoder. No
// sockets here, so each piece is tested with plain strings; the poll loop
// and the request's reads live in http_server.cpp.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quibbet::http {

struct Header {
    std::string name;
    std::string value;
};

struct Head {
    std::string method;
    std::string target;  // as sent, query included
    bool http_1_0 = false;
    std::vector<Header> headers;  // in arrival order, names as sent
};

enum class HeadStatus { incomplete, complete, failed };

struct HeadParse {
    HeadStatus status = HeadStatus::incomplete;
    int error_status = 400;  // of a failed head: 400, 431 or 505
    std::size_t consumed = 0;
    Head head;
};

// How many bytes of empty lines (CRLF or LF) `data` starts with; they are
// allowed before a request line and dropped, all at once however many.
std::size_t leading_empty_lines(std::string_view data);

// Reads one request head from the start of `data` (leading empty lines
// already removed). Lines end in LF with an optional CR before it. A head
// longer than `max_head_bytes`, or with more than `max_header_lines` header
// lines, fails with 431 (before it is complete when it is too long).
HeadParse parse_head(std::string_view data, std::size_t max_head_bytes, std::size_t max_header_lines);

// How a request's body is framed and what its head asks of the connection.
struct Framing {
    enum class Kind { none, length, chunked };
    Kind kind = Kind::none;
    int error_status = 0;  // 400 (conflicting lengths) or 501 (a coding other than chunked): refused
    std::optional<std::uint64_t> declared_length;  // a Content-Length beside no chunked coding
    bool keep_alive = false;
    bool expects_continue = false;  // "Expect: 100-continue" on HTTP/1.1 with a body
};

Framing framing_of(const Head& head);

// Decodes a chunked body from the bytes received so far; the caller keeps
// what was not consumed and adds to it. Chunk-size lines are bounded, and
// so are the trailers, together.
class ChunkedDecoder {
public:
    explicit ChunkedDecoder(std::size_t max_trailer_bytes) : max_trailer_bytes_(max_trailer_bytes) {}

    enum class Status { data, need_more, done, failed };
    struct Step {
        Status status = Status::need_more;
        std::size_t consumed = 0;  // of the input
        std::size_t produced = 0;  // body bytes written to `out`
    };

    // Writes body bytes from the start of `input` into `out` (which must
    // not be empty) until `out` is full, the input runs out, the body ends
    // (its trailers read) or it turns out malformed. Status `data` whenever
    // something was produced; the end or the fault then shows on the next call.
    Step decode(std::string_view input, std::span<std::uint8_t> out);

    bool done() const { return step_ == State::done; }
    // Why the body is malformed, once a step has failed.
    const std::string& error() const { return error_; }

private:
    enum class State { size_line, data, data_end, trailers, done, failed };

    const std::size_t max_trailer_bytes_;
    State step_ = State::size_line;
    std::uint64_t remaining_ = 0;  // of the current chunk
    std::size_t trailer_bytes_ = 0;
    std::string error_;
};

}  // namespace quibbet::http
