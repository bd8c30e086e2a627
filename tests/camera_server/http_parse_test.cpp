// The capture server's HTTP parsing on plain strings: request heads, body
// framing and the chunked-body decoder.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "camera_server/http_parse.hpp"

namespace quibbet::http {
namespace {

// The tests below depend on these values: a header value of head_limit bytes is too long once the
// request line is added, and the 101 header lines written out in a loop are one more than
// line_limit. Raising line_limit means raising that loop count too.
constexpr std::size_t head_limit = 16 * 1024;
constexpr std::size_t line_limit = 100;

HeadParse parse(std::string_view data) { return parse_head(data, head_limit, line_limit); }

TEST(ParseHead, CompleteHeadsAndWhatTheyConsume) {
    // The four bytes of BODY lie past the empty line and must not be consumed, hence data.size() -
    // 4. X-Two has spaces and a tab around its value, which are trimmed, while the space inside "b
    // c" stays.
    const std::string data = "POST /c/T/photo?x=1 HTTP/1.1\r\nHost: a\r\nX-Two:  b c \t\r\n\r\nBODY";
    const HeadParse parsed = parse(data);
    ASSERT_EQ(parsed.status, HeadStatus::complete);
    EXPECT_EQ(parsed.consumed, data.size() - 4);
    EXPECT_EQ(parsed.head.method, "POST");
    EXPECT_EQ(parsed.head.target, "/c/T/photo?x=1");
    EXPECT_FALSE(parsed.head.http_1_0);
    // A fatal check, because the lines after it index headers[1].
    ASSERT_EQ(parsed.head.headers.size(), 2u);
    EXPECT_EQ(parsed.head.headers[1].name, "X-Two");
    EXPECT_EQ(parsed.head.headers[1].value, "b c");

    // Bare LF line ends are accepted as well. The head takes 15 bytes for the request line, 5 for
    // the header line and 1 for the empty line, 21 in all.
    const HeadParse bare_lf = parse("GET / HTTP/1.0\nA: 1\n\n");
    ASSERT_EQ(bare_lf.status, HeadStatus::complete);
    EXPECT_TRUE(bare_lf.head.http_1_0);
    EXPECT_EQ(bare_lf.consumed, 21u);
}

TEST(LeadingEmptyLines, CrLfAndLfLinesBeforeARequest) {
    struct Row {
        const char* why;
        std::string data;
        std::size_t empty;
    };
    // The expected number counts bytes, not lines: CRLF, LF, CRLF gives 2 + 1 + 2 = 5. A lone CR
    // at the end is left uncounted, since the next byte to arrive may complete it.
    const std::vector<Row> rows = {
        {"none", "GET / HTTP/1.1\r\n", 0},
        {"CRLF and LF lines alike", "\r\n\n\r\nGET", 5},
        {"nothing but empty lines", "\r\n\r\n", 4},
        {"a CR whose LF has not come yet waits", "\r\n\r", 2},
        {"a CR before anything else is no empty line", "\r\rGET", 0},
        {"a million of them", std::string(1'000'000, '\n') + "G", 1'000'000},
    };
    for (const auto& row : rows) EXPECT_EQ(leading_empty_lines(row.data), row.empty) << row.why;
}

// Each row: the bytes, and how the head ends (400/431/505 when it fails).
TEST(ParseHead, IncompleteAndRefusedHeads) {
    // These lines come to under 1 KiB, far below head_limit, so only the limit on header lines can
    // refuse this head.
    std::string many = "GET / HTTP/1.1\r\n";
    for (int i = 0; i < 101; ++i) many += "X-" + std::to_string(i) + ": 1\r\n";
    struct Row {
        const char* why;
        std::string data;
        HeadStatus status;
        int error_status;
    };
    // The incomplete row expects 400 too, so error_status alone does not tell a failure; status
    // has to be looked at first. A head already over the limit fails even without its empty line,
    // as waiting for the end would let the buffer grow without bound. An HTTP version that is well
    // formed but unsupported gives 505, while a protocol that is not HTTP gives 400.
    const Row rows[] = {
        {"no empty line yet", "GET / HTTP/1.1\r\nHost: a\r\n", HeadStatus::incomplete, 400},
        {"too long before its end", "GET / HTTP/1.1\r\nX: " + std::string(head_limit, 'a'), HeadStatus::failed, 431},
        {"too long with its end", "GET / HTTP/1.1\r\nX: " + std::string(head_limit, 'a') + "\r\n\r\n",
         HeadStatus::failed, 431},
        {"101 header lines", many + "\r\n", HeadStatus::failed, 431},
        {"no version", "GET /\r\n\r\n", HeadStatus::failed, 400},
        {"another HTTP version", "GET / HTTP/2.0\r\n\r\n", HeadStatus::failed, 505},
        {"not HTTP at all", "GET / SPDY/3\r\n\r\n", HeadStatus::failed, 400},
        {"space in a header name", "GET / HTTP/1.1\r\nBad Name: 1\r\n\r\n", HeadStatus::failed, 400},
        {"folded line", "GET / HTTP/1.1\r\nA: 1\r\n  more\r\n\r\n", HeadStatus::failed, 400},
        {"control byte in a value", "GET / HTTP/1.1\r\nA: 1\x01\r\n\r\n", HeadStatus::failed, 400},
        {"control byte in the target", "GET /a\x7F HTTP/1.1\r\n\r\n", HeadStatus::failed, 400},
        {"method is no token", "G(T / HTTP/1.1\r\n\r\n", HeadStatus::failed, 400},
    };
    for (const Row& row : rows) {
        const HeadParse parsed = parse(row.data);
        EXPECT_EQ(parsed.status, row.status) << row.why;
        EXPECT_EQ(parsed.error_status, row.error_status) << row.why;
    }
}

// Method and target are the same for every row, so differences in framing come from the headers
// and the version alone.
Head head_with(std::vector<Header> headers, bool http_1_0 = false) {
    Head head;
    head.method = "POST";
    head.target = "/";
    head.http_1_0 = http_1_0;
    head.headers = std::move(headers);
    return head;
}

TEST(FramingOf, BodyKindsLengthsAndTheConnection) {
    using Kind = Framing::Kind;
    struct Row {
        const char* why;
        Head head;
        Kind kind;
        int error_status;
        std::optional<std::uint64_t> length;
        bool keep_alive;
        bool expects_continue;
    };
    // A length of zero gives kind none but still declares 0, unlike a head without a length, which
    // declares nothing. Equal lengths in one list, as in "5, 5", collapse to one; differing ones
    // are refused. Chunked wins over a length beside it, which is then not reported, and the
    // connection closes after. A continue is expected only on HTTP/1.1 and only when a body
    // follows.
    const Row rows[] = {
        {"no body", head_with({}), Kind::none, 0, std::nullopt, true, false},
        {"a length", head_with({{"Content-Length", "12"}}), Kind::length, 0, 12, true, false},
        {"length zero has no body", head_with({{"content-length", "0"}}), Kind::none, 0, 0, true, false},
        {"same length twice", head_with({{"Content-Length", "5, 5"}}), Kind::length, 0, 5, true, false},
        {"two lengths", head_with({{"Content-Length", "5"}, {"Content-Length", "6"}}), Kind::none, 400, std::nullopt,
         false, false},
        {"length not a number", head_with({{"Content-Length", "-1"}}), Kind::none, 400, std::nullopt, false, false},
        {"chunked", head_with({{"Transfer-Encoding", "Chunked"}}), Kind::chunked, 0, std::nullopt, true, false},
        {"chunked beside a length closes after", head_with({{"Transfer-Encoding", "chunked"}, {"Content-Length", "3"}}),
         Kind::chunked, 0, std::nullopt, false, false},
        {"gzip", head_with({{"Transfer-Encoding", "gzip, chunked"}}), Kind::none, 501, std::nullopt, false, false},
        {"chunked twice", head_with({{"Transfer-Encoding", "chunked, chunked"}}), Kind::none, 501, std::nullopt, false,
         false},
        {"close", head_with({{"Connection", "Close"}}), Kind::none, 0, std::nullopt, false, false},
        {"1.0 closes", head_with({}, true), Kind::none, 0, std::nullopt, false, false},
        {"1.0 keep-alive", head_with({{"Connection", "keep-alive"}}, true), Kind::none, 0, std::nullopt, true, false},
        {"continue with a body", head_with({{"Content-Length", "3"}, {"Expect", "100-Continue"}}), Kind::length, 0, 3,
         true, true},
        {"continue without a body", head_with({{"Expect", "100-continue"}}), Kind::none, 0, std::nullopt, true, false},
        {"continue on 1.0", head_with({{"Content-Length", "3"}, {"Expect", "100-continue"}}, true), Kind::length, 0, 3,
         false, false},
    };
    for (const Row& row : rows) {
        const Framing framing = framing_of(row.head);
        EXPECT_EQ(framing.error_status, row.error_status) << row.why;
        // For a refused head only the error status is compared; the kind, length and flags in
        // those rows are fillers.
        if (row.error_status != 0) continue;
        EXPECT_EQ(framing.kind, row.kind) << row.why;
        EXPECT_EQ(framing.declared_length, row.length) << row.why;
        EXPECT_EQ(framing.keep_alive, row.keep_alive) << row.why;
        EXPECT_EQ(framing.expects_continue, row.expects_continue) << row.why;
    }
}

struct Decoded {
    std::string body;
    std::string error;  // empty when the body ended
    std::size_t left = 0;  // input bytes after the body's end
};

// Feeds `input` to a decoder `piece` bytes at a time (as a socket might
// deliver it) with an output buffer of `room` bytes.
Decoded decode(std::string_view input, std::size_t piece, std::size_t room = 7) {
    // The 64 is the limit on trailers, taken together: the two 40-byte lines in the malformed rows
    // each fit alone, but their 80 bytes do not.
    ChunkedDecoder decoder(64);
    Decoded out;
    std::string pending;
    std::size_t fed = 0;
    std::vector<std::uint8_t> buffer(room);
    // The first call gets no input at all, so the decoder must ask for more rather than fail. Any
    // status not handled below goes round again without feeding. With the default room of 7, a
    // body of 15 bytes needs at least three calls that produce output.
    for (;;) {
        const auto step = decoder.decode(pending, buffer);
        // Bytes the decoder did not consume stay at the front and are offered again, ahead of the
        // next piece.
        pending.erase(0, step.consumed);
        // Only the first step.produced bytes belong to this step; the rest of the buffer may hold
        // bytes of an earlier one.
        out.body.append(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(step.produced));
        if (step.status == ChunkedDecoder::Status::done) break;
        if (step.status == ChunkedDecoder::Status::failed) {
            out.error = decoder.error();
            break;
        }
        if (step.status == ChunkedDecoder::Status::need_more) {
            // The decoder cannot know that no more input will come, so this error is the helper's
            // own. Without it a body cut short would loop forever.
            if (fed == input.size()) {
                out.error = "input ended";
                break;
            }
            // The last piece may be shorter. A piece of 0 would never advance fed, so callers pass
            // at least 1.
            const std::size_t n = std::min(piece, input.size() - fed);
            pending.append(input.substr(fed, n));
            fed += n;
        }
    }
    // Counts both the bytes fed but not consumed and those never fed, so the result does not
    // depend on the piece size. For the 53-byte body followed by 14 more bytes, pieces of 5 feed
    // 55 by the end: 2 are pending and 12 unfed, again 14.
    out.left = pending.size() + (input.size() - fed);
    return out;
}

TEST(ChunkedDecoder, DecodesWhateverTheInputsPieces) {
    // Sizes are hexadecimal, so A announces the ten bytes of ", world!!!". The extension after the
    // semicolon and the trailer line must not show up in the body.
    const std::string body = "5\r\nhello\r\nA;name=value\r\n, world!!!\r\n0\r\nTrailer: x\r\n\r\n";
    for (std::size_t piece : {1u, 2u, 5u, 1000u}) {
        const Decoded decoded = decode(body + "GET / HTTP/1.1", piece);
        EXPECT_EQ(decoded.body, "hello, world!!!") << piece;
        EXPECT_EQ(decoded.error, "") << piece;
        EXPECT_EQ(decoded.left, 14u) << "the next request stays, pieces of " << piece;
    }
    EXPECT_EQ(decode("0\n\n", 1).body, "");
    EXPECT_EQ(decode("0\n\n", 1).error, "");
    // Spaces and tabs between the size and its extension are allowed.
    EXPECT_EQ(decode("3 \t;x\nabc\n0\n\n", 3).body, "abc");
}

TEST(ChunkedDecoder, MalformedBodiesFail) {
    struct Row {
        const char* why;
        std::string input;
        const char* error;
    };
    // Sixteen digits are refused although their value is only 5: the number of digits counts, not
    // the value. The row cut short is no decoder failure; its text comes from decode().
    const Row rows[] = {
        {"size not hex", "5g\r\nhello\r\n0\r\n\r\n", "malformed chunked body"},
        {"empty size", "\r\n", "malformed chunked body"},
        {"size of 16 digits", "0000000000000005\r\nhello\r\n0\r\n\r\n", "malformed chunked body"},
        {"size line over 4 KiB", "5;" + std::string(5000, 'x') + "\r\n", "malformed chunked body"},
        {"no line end after data", "5\r\nhelloX\r\n0\r\n\r\n", "malformed chunked body"},
        {"trailers over their limit", "0\r\n" + std::string(40, 'a') + "\r\n" + std::string(40, 'b') + "\r\n\r\n",
         "chunked body trailers too large"},
        {"cut short", "5\r\nhel", "input ended"},
    };
    for (const Row& row : rows) {
        // A malformed body must give the same error whether it arrives byte by byte or in large
        // pieces.
        for (std::size_t piece : {1u, 4096u}) {
            EXPECT_EQ(decode(row.input, piece).error, row.error) << row.why << ", pieces of " << piece;
        }
    }
}

}  // namespace
}  // namespace quibbet::http
