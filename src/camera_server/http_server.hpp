#pragma once
// A small bounded HTTP/1.1 server for the capture server. One thread accepts
// connections and reads request heads without blocking; the threads that
// call `next_request` take whole requests, read their bodies and answer them.
// Everything a client can make it hold is bounded: open connections, the
// size of a request head, the number of header lines, chunk-size lines and
// trailers, how long a silent peer may keep a connection, how long a body
// may take and how slowly it may come. A body that has not begun holds no
// worker. The parsing itself is in http_parse.hpp.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "camera_server/http_parse.hpp"

namespace quibbet::http {

struct Limits {
    std::size_t max_connections = 64;
    std::size_t max_head_bytes = 16 * 1024;
    std::size_t max_header_lines = 100;
    // A connection that sends no complete request head within this time
    // (counted from its opening or from the end of its last answer) is closed.
    std::chrono::milliseconds head_timeout{30'000};
    // How long a body read or a reply write may wait for the peer.
    std::chrono::milliseconds io_timeout{30'000};
    // How long a whole request body may take, from the first read of it,
    // however steadily it trickles: a 40 MiB photo at about 0.6 Mbit/s, a
    // typical 5 MB one at under 0.1 Mbit/s.
    std::chrono::milliseconds body_timeout{600'000};
    // A body must bring at least `min_progress_bytes` in every
    // `progress_window` until it ends, counted from the end of its head. A
    // phone on the poorest Wi-Fi sends that much in well under a second; a
    // peer that trickles is cut off instead of holding a worker.
    std::chrono::milliseconds progress_window{10'000};
    std::size_t min_progress_bytes = 16 * 1024;
    // A request with a body reaches a worker only once the first
    // `min_progress_bytes` of it (or all of a shorter one) have arrived, or
    // its first progress window has passed: until then a trickle holds no
    // worker, and the page and other uploads are served beside it. A
    // request that declares a body longer than this, or waits for "100
    // Continue", goes to a worker at once, to be answered before its body.
    std::uint64_t max_body_bytes = UINT64_MAX;
    // After an answer that leaves part of a body unread, the rest is
    // discarded for at most this long before the connection is closed, so
    // the peer sees the answer rather than a reset.
    std::chrono::milliseconds linger_timeout{2'000};
};

struct Connection;
class ServerCore;

// One request whose head has been read. Its body is read, and the request
// answered, by the thread that took it; dropping it hands the connection
// back for its next request, or closes it.
class Request {
public:
    Request(std::shared_ptr<ServerCore> core, std::unique_ptr<Connection> connection);
    ~Request();
    Request(const Request&) = delete;
    Request& operator=(const Request&) = delete;

    const std::string& method() const { return method_; }
    // The request target as sent, query included.
    const std::string& target() const { return target_; }
    // In arrival order, names as sent.
    const std::vector<Header>& headers() const { return headers_; }
    // The Content-Length of a request that declares one (none for a chunked body).
    std::optional<std::uint64_t> declared_length() const { return declared_length_; }

    // Reads the next part of the body into `buffer`: the byte count, 0 at
    // the end of the body, or the error's text. A client that asked for
    // "100 Continue" gets it on the first call.
    Result<std::size_t> read_body(std::span<std::uint8_t> buffer);

    // Sends the answer, with Content-Length and Connection added; no body
    // is sent for HEAD. Nothing on success, else the error's text. Only the
    // first call sends anything.
    std::optional<std::string> respond(int status, const std::vector<Header>& headers, std::string_view body);

private:
    friend class ServerCore;

    bool body_complete() const;
    // Whether the body has begun as a worker needs it (see Limits).
    bool ready_for_worker() const;
    // Nothing while the body may still be read from the socket, else the
    // error's text; starts the body's clock on its first call.
    std::optional<std::string> body_time_check();
    // Waits until the peer has sent more of the body, within both limits.
    std::optional<std::string> wait_for_body();
    std::optional<std::string> fill();  // reads more bytes from the peer into the buffer
    std::optional<std::string> send_continue();

    std::shared_ptr<ServerCore> core_;
    std::unique_ptr<Connection> connection_;
    std::string method_;
    std::string target_;
    std::vector<Header> headers_;
    std::optional<std::uint64_t> declared_length_;
    bool http_1_0_ = false;
    bool keep_alive_ = false;
    bool expects_continue_ = false;
    bool continue_sent_ = false;
    bool responded_ = false;
    bool body_failed_ = false;
    Framing::Kind body_kind_ = Framing::Kind::none;
    std::uint64_t remaining_ = 0;  // of a body with a length
    ChunkedDecoder chunked_;
    std::optional<std::chrono::steady_clock::time_point> body_deadline_;
    std::chrono::steady_clock::time_point progress_window_end_;
    std::uint64_t progress_bytes_ = 0;  // received in the current progress window
};

class Server {
public:
    // Listens on every IPv4 interface at `port` (0: the system chooses).
    // The server, or the error's text.
    static Result<std::shared_ptr<Server>> listen_ipv4_any(std::uint16_t port,
                                                                                  Limits limits = {});
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    std::uint16_t port() const;

    // Blocks until a request head has been read; null once an `unblock`
    // call is owed to this wait, or when the server has been shut down.
    std::unique_ptr<Request> next_request();

    // Makes exactly one current or future wait of `next_request` return null.
    void unblock();

    // Stops accepting, closes the listening socket and shuts every open
    // connection down, so that a thread blocked reading a silent peer
    // returns at once. Waits of `next_request` fail from then on.
    void shut_down();

private:
    explicit Server(std::shared_ptr<ServerCore> core);
    std::shared_ptr<ServerCore> core_;
};

}  // namespace quibbet::http
