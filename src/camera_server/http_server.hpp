#pragma once
// A small bounded HTTP/1.1 server for the capture server. One thread does
// all the talking with the network without blocking: it accepts
// connections, reads request heads, answers at once the requests the
// owner's `answer_at_once` takes, and receives the bodies of the others
// whole. Only then does a request reach the threads that call
// `next_request`, so a client that is slow, or stalls, never holds one of
// them; answers go out from that thread too, so a peer that reads slowly,
// or not at all, never holds a worker either. Everything a client can make
// it hold is bounded: open connections (and which give way when others
// wait), the size of a request head, the number of header lines,
// chunk-size lines and trailers, how long a silent peer may keep a
// connection, how long a body may take and how slowly it may come, the
// memory of the bodies being received (and who gives it up when another
// waits for it), and the answers queued on a connection (one: its next
// request is read only once its last answer has gone out).
// The parsing is in http_parse.hpp, the rules for slow bodies and full
// slots in http_rules.hpp.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "camera_server/http_parse.hpp"

namespace quibbet::http {

struct Limits {
    // Open connections, whoever holds them. When all are taken and another
    // waits, one gives way (see `choose_to_close` in http_rules.hpp): first
    // one that was only turned away, then one of a peer holding more than
    // `max_connections_per_peer`, then the request head begun the longest
    // ago once it has been coming for `slow_head_after`, whoever sends it
    // (a phone sends its head in one packet), else one quiet for
    // `quiet_after` (an idle keep-alive connection, a head, body or answer
    // that stopped moving; a body is not quiet while the server itself holds
    // it back for memory); never one a worker holds. A phone's browser
    // opens at most six per server.
    std::size_t max_connections = 256;
    std::size_t max_connections_per_peer = 16;
    std::chrono::milliseconds quiet_after{2'000};
    std::chrono::milliseconds slow_head_after{500};
    std::size_t max_head_bytes = 16 * 1024;
    std::size_t max_header_lines = 100;
    // A connection that sends no complete request head within this time
    // (counted from its opening or from the end of its last answer) is closed.
    std::chrono::milliseconds head_timeout{30'000};
    // How long writing an answer may wait for the peer to take more of it.
    std::chrono::milliseconds io_timeout{30'000};
    // How long a whole request body may take, from the end of its head,
    // however steadily it comes: a 40 MiB photo at about 70 KB/s, a 10 MB
    // one at under 20 KB/s.
    std::chrono::milliseconds body_timeout{600'000};
    // A body must bring at least `min_progress_bytes` in every
    // `progress_window` until it is whole, counted from the end of its
    // head; a body that falls behind is cut off. About
    // 6.5 KB/s, held over ten seconds: a phone on the poorest Wi-Fi sends
    // ten times that, and the window rides out its stalls of several
    // seconds, while a client that dribbles a little every few seconds
    // loses its connection within one window.
    std::chrono::milliseconds progress_window{10'000};
    std::size_t min_progress_bytes = 64 * 1024;
    // A request declaring a longer body goes to a worker at once, without
    // its body, to be refused; a chunked body is received up to one byte
    // past this, so that the worker sees it is too long.
    std::uint64_t max_body_bytes = UINT64_MAX;
    // The memory of all bodies being received or waiting for a worker.
    // Bodies grow as their bytes arrive, never ahead of them; while this is
    // taken, a body that needs more waits, first come first served, and is
    // not held to its pace meanwhile. One that has waited `memory_grace`
    // has the body holding memory that took in the least over the last
    // `recent_span` cut off for it (see `choose_body_to_cut`), so slow
    // bodies cannot keep a good upload out. While cutting cannot free
    // enough (the memory is with bodies waiting for a worker), the server's
    // thread sleeps until memory comes back or a body takes more in.
    std::size_t max_buffered_bytes = 256 * 1024 * 1024;
    std::chrono::milliseconds memory_grace{1'000};
    std::chrono::milliseconds recent_span{2'000};
    // After an answer that ends its connection, what the peer still sends
    // (such as the unread part of a body) is discarded for at most this
    // long before the connection is closed, so the peer sees the answer
    // rather than a reset.
    std::chrono::milliseconds linger_timeout{2'000};
};

struct Response {
    int status = 200;
    std::vector<Header> headers;
    std::string body;
    // The request asked for what is not here: the connection closes after
    // this answer, and gives way first to a newcomer until it is gone.
    bool turns_away = false;
};

// What the server's owner does on the server's own thread; neither may block.
struct Hooks {
    // Called with each request head as soon as it is read: the answer, sent
    // without a worker (the body, if any, is never read and the connection
    // closes after the answer), or nothing to hand the request to the
    // workers once its body is in.
    std::function<std::optional<Response>(const Head&)> answer_at_once;
    // Called when an answer, given at once or by a worker, could not be
    // sent, with the error's text.
    std::function<void(const std::string&)> answer_failed;
    // Called when something on the server's thread throws (memory running
    // out as a buffer grows, most likely), with the error's text, once the
    // server has stopped: its workers' waits end, its connections and its
    // listening socket are closed. `Server::shut_down` still ends its thread.
    std::function<void(const std::string&)> failed;
};

struct Connection;
class ServerCore;

// One request whose head and body have been received. It is answered by
// the thread that took it; dropping it hands the connection back to the
// server's thread, which sends the answer and then reads the next request,
// or closes the connection.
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

    // The whole body (at most `Limits::max_body_bytes` + 1 bytes), or why it
    // could not be received. Only the first call gives the body.
    Result<std::vector<std::uint8_t>> take_body();

    // The answer, with Content-Length and Connection added; no body is sent
    // for HEAD. It goes out once the request is dropped, without the
    // caller waiting for the peer; a failure to send it goes to
    // `Hooks::answer_failed`. Only the first call counts.
    void respond(int status, const std::vector<Header>& headers, std::string_view body);

private:
    friend class ServerCore;

    void give_back_memory();

    std::shared_ptr<ServerCore> core_;
    std::unique_ptr<Connection> connection_;
    std::string method_;
    std::string target_;
    std::vector<Header> headers_;
    std::optional<std::uint64_t> declared_length_;
    bool http_1_0_ = false;
    bool keep_alive_ = false;
    bool responded_ = false;
    std::string answer_;  // the bytes of the answer, once given
    std::vector<std::uint8_t> body_;
    std::size_t body_memory_ = 0;     // of the server's budget for bodies
    bool body_complete_ = true;       // false when it was not, or not all, received
    std::optional<std::string> body_error_;  // why receiving it failed
    bool body_taken_ = false;
};

class Server {
public:
    // Listens on every IPv4 interface at `port` (0: the system chooses).
    // The server, or the error's text.
    static Result<std::shared_ptr<Server>> listen_ipv4_any(std::uint16_t port, Limits limits = {},
                                                                                  Hooks hooks = {});
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    std::uint16_t port() const;

    // How many times the server's thread has waited for its sockets so far:
    // whether it sleeps while nothing can be done.
    std::uint64_t polls() const;

    // Blocks until a request has been received; null once an `unblock`
    // call is owed to this wait, or when the server has been shut down.
    std::unique_ptr<Request> next_request();

    // Makes exactly one current or future wait of `next_request` return null.
    void unblock();

    // Stops accepting, closes the listening socket and shuts every open
    // connection down, so that a thread answering a peer that reads nothing
    // returns at once. Waits of `next_request` fail from then on.
    void shut_down();

private:
    explicit Server(std::shared_ptr<ServerCore> core);
    std::shared_ptr<ServerCore> core_;
};

}  // namespace quibbet::http
