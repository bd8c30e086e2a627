#include "camera_server/http_server.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_map>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "base/file_io.hpp"
#include "base/os_error.hpp"
#include "camera_server/http_rules.hpp"

namespace quibbet::http {

namespace {

constexpr std::size_t read_block = 16 * 1024;        // one read of a head, or of a chunked body
constexpr std::size_t body_block = 1024 * 1024;      // at most one read of a body with a length
constexpr std::size_t reads_per_turn = 8;            // of one connection, before the others get theirs
// A body's memory starts at this and grows fourfold, never past its length
// (or the largest body): few copies for a large photo, little held for a
// body that stops early.
constexpr std::size_t first_body_capacity = 64 * 1024;
constexpr std::size_t body_growth = 4;
constexpr std::size_t accepts_per_turn = 64;
constexpr std::chrono::milliseconds accept_retry{100};  // after the process ran out of descriptors

}  // namespace

// What a connection is doing on the server's own thread.
enum class Phase {
    head,    // waiting for, or reading, a request head
    body,    // receiving a request's body
    answer,  // sending an answer; its next request waits in the buffer until it is out
    linger,  // answered and closing: the rest of its input is discarded
};

// A request whose body is being received.
struct Incoming {
    Incoming(Head h, Framing f, const Limits& limits, Clock::time_point now)
        : head(std::move(h)),
          framing(f),
          remaining(f.kind == Framing::Kind::length ? *f.declared_length : 0),
          chunked(limits.max_head_bytes),
          pace(limits.progress_window, limits.min_progress_bytes, limits.body_timeout, now),
          recent(limits.recent_span, now) {}

    Head head;
    Framing framing;
    std::vector<std::uint8_t> body;
    std::size_t memory = 0;       // the body's capacity, held in the server's budget
    std::uint64_t remaining = 0;  // of a body with a length
    ChunkedDecoder chunked;
    BodyPace pace;
    RecentBytes recent;
    std::optional<Clock::time_point> waiting_since;  // for memory
};

struct Connection {
    Connection(int fd, std::uint32_t peer_address) : socket(fd), peer(peer_address) {}
    FileDescriptor socket;
    std::uint32_t peer;
    std::string buffer;    // received and not yet consumed
    std::string outgoing;  // to be sent; `sent` bytes of it have gone
    std::size_t sent = 0;
    Phase phase = Phase::head;
    bool keep_after_answer = false;  // read the next request after the answer, else linger
    bool report_failure = false;     // a failure to send the answer is the owner's to hear of
    bool fresh = true;               // accepted and not yet polled
    bool asked = false;              // it has made a request that was not turned away
    bool turned_away = false;        // a request of it was: it closes after the answer
    Clock::time_point deadline;      // of the head, the answer's next progress, or the lingering
    Clock::time_point last_heard;
    std::optional<Clock::time_point> head_begun;  // of the request head it is sending
    std::unique_ptr<Incoming> incoming;  // in the body phase
};

class ServerCore {
public:
    ServerCore(Limits limits, Hooks hooks) : limits(limits), hooks(std::move(hooks)) {}

    // The server's thread: serves until shut down, or stops when something
    // on it throws.
    void run();
    void wake();
    // A request is done with its connection: its answer goes out, after
    // which the connection takes its next request (`keep`) or lingers until
    // the peer has stopped sending; without an answer it closes.
    void release(std::unique_ptr<Connection> connection, std::optional<std::string> answer, bool keep);
    // Body memory leaves the budget.
    void give_back(std::size_t bytes);
    std::unique_ptr<Request> next_request();
    void unblock();
    void shut_down();

    const Limits limits;
    const Hooks hooks;
    FileDescriptor listener{-1};
    FileDescriptor waker{-1};  // an eventfd that wakes the poll loop
    std::uint16_t port = 0;
    std::weak_ptr<ServerCore> self;
    std::thread poller;
    std::atomic<std::uint64_t> polls{0};

private:
    using Slot = std::unique_ptr<Connection>;

    void serve(std::vector<Slot>& connections);
    // Ends the workers' waits and shuts down the sockets they hold; the
    // requests that waited for them, to be dropped outside the lock.
    std::deque<std::unique_ptr<Request>> stop_serving();
    void stop_after_failure(std::vector<Slot>& connections, const std::string& error);

    // Takes the connection's steps until it must wait for its peer.
    void drive(Slot& c, Clock::time_point now);
    // Reads one request head from the buffer, if it holds a whole one, and
    // starts on it; false when it does not.
    bool take_head(Slot& c, Clock::time_point now);
    void start_answer(Connection& c, std::string bytes, bool keep, bool report, Clock::time_point now);
    enum class Sent { all, blocked, failed };
    Sent flush(Connection& c, Clock::time_point now, std::string& error);
    void begin_linger(Connection& c, Clock::time_point now);
    void on_ready(Slot& c, short revents, Clock::time_point now);
    void check_time(Slot& c, Clock::time_point now);
    // Takes in what has come of the body, from the buffer and then, when
    // `readable`, from the socket; hands the request over once it is in.
    void receive_body(Slot& c, Clock::time_point now, bool readable);
    // Makes room for more of the body within the budget; false when none is left.
    bool make_room(Connection& c, Clock::time_point now);
    // The capacity the body grows to next, and how much of the budget that takes.
    std::pair<std::size_t, std::size_t> next_growth(const Incoming& in) const;
    bool can_take_more(const Incoming& in) const;
    // Whether the body can take more; notes when it starts and stops waiting
    // for memory, and stops its clocks meanwhile.
    bool may_take_more(Connection& c, Clock::time_point now);
    void took_in(Incoming& in, std::uint64_t bytes, Clock::time_point now);
    // Cuts off bodies holding memory for the one that has waited for it
    // longest, once that has waited long enough; when it waits on, when to look again.
    void serve_first_waiter(std::vector<Slot>& connections, Clock::time_point now, Clock::time_point& wake_at);
    void hand_over(Slot& c, std::optional<std::string> error);
    void close(Slot& c);
    std::vector<Occupant> occupants(const std::vector<Slot>& connections);
    GiveWay give_way_rules() const {
        return {limits.max_connections_per_peer, limits.quiet_after, limits.slow_head_after};
    }
    void accept_waiting(std::vector<Slot>& connections, Clock::time_point now);

    std::mutex mutex_;
    std::condition_variable ready_changed_;
    std::deque<std::unique_ptr<Request>> ready_;
    std::vector<std::unique_ptr<Connection>> returned_;
    std::unordered_map<int, std::uint32_t> busy_;  // sockets held by requests, and their peers
    std::size_t open_ = 0;                         // every open connection, busy or not
    std::size_t unblocks_ = 0;
    bool shut_ = false;
    std::once_flag joined_;  // the server's thread, by the first `shut_down`
    std::atomic<std::size_t> buffered_{0};         // body memory held, against `max_buffered_bytes`
    std::atomic<bool> waiting_for_memory_{false};  // some body waits until memory is given back
    // The body waiting for memory the longest, and how much it needs: no
    // other body takes what it needs (the server's thread only).
    const Incoming* first_waiter_ = nullptr;
    std::size_t first_waiter_needs_ = 0;
    Clock::time_point accept_again_{};
    std::array<char, read_block> scratch_{};
};

namespace {

std::string_view reason_phrase(int status) {
    switch (status) {
        case 100: return "Continue";
        case 200: return "OK";
        case 400: return "Bad Request";
        case 404: return "Not Found";
        case 413: return "Content Too Large";
        case 415: return "Unsupported Media Type";
        case 431: return "Request Header Fields Too Large";
        case 500: return "Internal Server Error";
        case 501: return "Not Implemented";
        case 505: return "HTTP Version Not Supported";
        default: return "Unknown";
    }
}

std::string_view error_text(int status) {
    switch (status) {
        case 431: return "request header fields too large";
        case 501: return "transfer coding not supported";
        case 505: return "HTTP version not supported";
        default: return "bad request";
    }
}

std::string response_head(int status, const std::vector<Header>& headers, std::size_t length,
                          std::string_view connection) {
    std::string head = "HTTP/1.1 " + std::to_string(status) + " ";
    head += reason_phrase(status);
    head += "\r\n";
    for (const auto& header : headers) head += header.name + ": " + header.value + "\r\n";
    head += "Content-Length: " + std::to_string(length) + "\r\n";
    if (!connection.empty()) {
        head += "Connection: ";
        head += connection;
        head += "\r\n";
    }
    head += "\r\n";
    return head;
}

bool would_block(int error) { return error == EAGAIN || error == EWOULDBLOCK; }

bool body_complete(const Incoming& in) {
    switch (in.framing.kind) {
        case Framing::Kind::none: return true;
        case Framing::Kind::length: return in.remaining == 0;
        case Framing::Kind::chunked: return in.chunked.done();
    }
    return false;
}

const char* const eof_text = "the connection closed before the whole body arrived";

}  // namespace

// ---- Request ----

Request::Request(std::shared_ptr<ServerCore> core, std::unique_ptr<Connection> connection)
    : core_(std::move(core)), connection_(std::move(connection)) {}

Request::~Request() {
    give_back_memory();
    if (!connection_) return;
    if (!responded_) {
        core_->release(std::move(connection_), std::nullopt, false);
        return;
    }
    const bool keep = keep_alive_ && body_complete_ && !body_error_;
    core_->release(std::move(connection_), std::move(answer_), keep);
}

void Request::give_back_memory() {
    if (body_memory_ == 0) return;
    core_->give_back(body_memory_);
    body_memory_ = 0;
}

Result<std::vector<std::uint8_t>> Request::take_body() {
    if (body_error_) return Error{*body_error_};
    if (declared_length_ && *declared_length_ > core_->limits.max_body_bytes) {
        return Error{"the body is longer than the server takes"};
    }
    if (body_taken_) return std::vector<std::uint8_t>{};
    body_taken_ = true;
    give_back_memory();
    return std::move(body_);
}

void Request::respond(int status, const std::vector<Header>& headers, std::string_view body) {
    if (responded_) return;
    responded_ = true;
    if (!body_complete_ || body_error_) keep_alive_ = false;
    const std::string_view connection = !keep_alive_ ? "close" : http_1_0_ ? "keep-alive" : "";
    // A "100 Continue" that the peer's body overtook goes out first.
    answer_ = connection_->outgoing.substr(std::min(connection_->sent, connection_->outgoing.size()));
    connection_->outgoing.clear();
    connection_->sent = 0;
    answer_ += response_head(status, headers, body.size(), connection);
    if (method_ != "HEAD") answer_ += body;
}

// ---- ServerCore ----

void ServerCore::wake() {
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(waker.fd, &one, sizeof one);
}

void ServerCore::give_back(std::size_t bytes) {
    buffered_ -= bytes;
    // Bodies that waited for memory may go on.
    if (waiting_for_memory_.exchange(false)) wake();
}

void ServerCore::release(std::unique_ptr<Connection> connection, std::optional<std::string> answer, bool keep) {
    {
        std::lock_guard lock(mutex_);
        busy_.erase(connection->socket.fd);
        if (!shut_ && answer) {
            const auto now = Clock::now();
            connection->last_heard = now;
            connection->incoming.reset();
            connection->head_begun.reset();
            start_answer(*connection, std::move(*answer), keep, true, now);
            returned_.push_back(std::move(connection));
        } else {
            connection.reset();
            --open_;
        }
    }
    wake();
}

void ServerCore::close(Slot& c) {
    if (c->incoming) {
        if (first_waiter_ == c->incoming.get()) first_waiter_ = nullptr;
        give_back(c->incoming->memory);
    }
    c.reset();
    std::lock_guard lock(mutex_);
    --open_;
}

void ServerCore::begin_linger(Connection& c, Clock::time_point now) {
    ::shutdown(c.socket.fd, SHUT_WR);
    c.buffer.clear();
    c.outgoing.clear();
    c.sent = 0;
    c.phase = Phase::linger;
    c.deadline = now + limits.linger_timeout;
}

void ServerCore::start_answer(Connection& c, std::string bytes, bool keep, bool report, Clock::time_point now) {
    c.outgoing = std::move(bytes);
    c.sent = 0;
    c.phase = Phase::answer;
    c.keep_after_answer = keep;
    c.report_failure = report;
    c.deadline = now + limits.io_timeout;
}

ServerCore::Sent ServerCore::flush(Connection& c, Clock::time_point now, std::string& error) {
    while (c.sent < c.outgoing.size()) {
        const ssize_t n = ::send(c.socket.fd, c.outgoing.data() + c.sent, c.outgoing.size() - c.sent,
                                 MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            c.sent += static_cast<std::size_t>(n);
            c.last_heard = now;
            c.deadline = now + limits.io_timeout;
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && would_block(errno)) return Sent::blocked;
        error = os_error_text(n < 0 ? errno : EPIPE);
        return Sent::failed;
    }
    c.outgoing.clear();
    c.sent = 0;
    return Sent::all;
}

void ServerCore::drive(Slot& c, Clock::time_point now) {
    while (c) {
        switch (c->phase) {
            case Phase::head:
                if (!take_head(c, now)) return;
                break;
            case Phase::answer: {
                std::string error;
                const Sent sent = flush(*c, now, error);
                if (sent == Sent::blocked) return;
                if (sent == Sent::failed) {
                    if (c->report_failure && hooks.answer_failed) hooks.answer_failed(error);
                    close(c);
                    return;
                }
                if (!c->keep_after_answer) {
                    begin_linger(*c, now);
                    return;
                }
                c->phase = Phase::head;
                c->deadline = now + limits.head_timeout;
                // The buffer may hold the next request already, begun now as far as it is concerned.
                if (!c->buffer.empty()) c->head_begun = now;
                break;
            }
            case Phase::body:
            case Phase::linger:
                return;
        }
    }
}

bool ServerCore::take_head(Slot& c, Clock::time_point now) {
    auto& buffer = c->buffer;
    buffer.erase(0, leading_empty_lines(buffer));
    if (buffer.empty()) return false;
    HeadParse parsed = parse_head(buffer, limits.max_head_bytes, limits.max_header_lines);
    if (parsed.status == HeadStatus::incomplete) return false;
    auto refuse = [&](int status) {
        const std::string_view text = error_text(status);
        std::string bytes =
            response_head(status, {{"Content-Type", "text/plain; charset=utf-8"}}, text.size(), "close");
        bytes += text;
        buffer.clear();
        c->turned_away = true;
        c->head_begun.reset();
        start_answer(*c, std::move(bytes), false, false, now);
        return true;
    };
    if (parsed.status == HeadStatus::failed) return refuse(parsed.error_status);
    const Framing framing = framing_of(parsed.head);
    if (framing.error_status != 0) return refuse(framing.error_status);
    buffer.erase(0, parsed.consumed);
    c->head_begun.reset();

    if (hooks.answer_at_once) {
        std::optional<Response> answer;
        try {
            answer = hooks.answer_at_once(parsed.head);
        } catch (const std::exception&) {
            // Out of memory, most likely: this request goes unanswered.
            close(c);
            return false;
        }
        if (answer) {
            // A body that comes with it is never read: the connection closes.
            const bool keep = framing.keep_alive && framing.kind == Framing::Kind::none && !answer->turns_away;
            if (answer->turns_away)
                c->turned_away = true;
            else
                c->asked = true;
            const std::string_view connection = !keep ? "close" : parsed.head.http_1_0 ? "keep-alive" : "";
            std::string bytes = response_head(answer->status, answer->headers, answer->body.size(), connection);
            if (parsed.head.method != "HEAD") bytes += answer->body;
            start_answer(*c, std::move(bytes), keep, true, now);
            return true;
        }
    }

    c->asked = true;
    c->incoming = std::make_unique<Incoming>(std::move(parsed.head), framing, limits, now);
    const bool too_long = framing.declared_length && *framing.declared_length > limits.max_body_bytes;
    if (framing.kind == Framing::Kind::none || too_long) {
        // Nothing to receive: refused unread, or there is none.
        hand_over(c, std::nullopt);
        return true;
    }
    c->phase = Phase::body;
    if (framing.expects_continue) {
        c->outgoing = "HTTP/1.1 100 Continue\r\n\r\n";
        c->sent = 0;
        std::string error;
        if (flush(*c, now, error) == Sent::failed) {
            hand_over(c, error);
            return true;
        }
    }
    receive_body(c, now, false);
    return true;
}

std::pair<std::size_t, std::size_t> ServerCore::next_growth(const Incoming& in) const {
    const auto& body = in.body;
    // No more than the body can still bring, however long it declares to be.
    const std::uint64_t most = in.framing.kind == Framing::Kind::length
                                   ? body.size() + in.remaining
                                   : std::max<std::uint64_t>(limits.max_body_bytes, limits.max_body_bytes + 1);
    const auto want = static_cast<std::size_t>(
        std::min<std::uint64_t>(most, std::max<std::size_t>(first_body_capacity, body.capacity() * body_growth)));
    return {want, want > in.memory ? want - in.memory : 0};
}

bool ServerCore::can_take_more(const Incoming& in) const {
    if (in.body.size() < in.body.capacity()) return true;
    const auto [want, more] = next_growth(in);
    const std::size_t kept = first_waiter_ && first_waiter_ != &in ? first_waiter_needs_ : 0;
    return want > in.body.capacity() && buffered_.load() + more + kept <= limits.max_buffered_bytes;
}

bool ServerCore::may_take_more(Connection& c, Clock::time_point now) {
    Incoming& in = *c.incoming;
    const bool can = can_take_more(in);
    if (!can && !in.waiting_since) {
        in.waiting_since = now;
        in.pace.hold(now);
    } else if (can && in.waiting_since) {
        // Its quiet clock runs on from where it stopped, as its pace does.
        c.last_heard = std::min(now, c.last_heard + (now - *in.waiting_since));
        in.waiting_since.reset();
        in.pace.go_on(now);
    }
    return can;
}

void ServerCore::took_in(Incoming& in, std::uint64_t bytes, Clock::time_point now) {
    in.pace.received(bytes);
    in.recent.add(bytes, now);
}

bool ServerCore::make_room(Connection& c, Clock::time_point now) {
    if (!may_take_more(c, now)) return false;
    Incoming& in = *c.incoming;
    if (in.body.size() < in.body.capacity()) return true;
    const auto [want, more] = next_growth(in);
    buffered_ += more;
    in.body.reserve(want);
    in.memory = want;
    return true;
}

void ServerCore::receive_body(Slot& c, Clock::time_point now, bool readable) {
    Incoming& in = *c->incoming;
    auto& body = in.body;
    const std::uint64_t chunked_limit =
        std::max<std::uint64_t>(limits.max_body_bytes, limits.max_body_bytes + 1);  // no wrap past the largest
    auto finished = [&] {
        return body_complete(in) || (in.framing.kind == Framing::Kind::chunked && body.size() >= chunked_limit);
    };

    if (in.framing.kind == Framing::Kind::length) {
        // What came with the head first, then straight from the socket.
        while (!c->buffer.empty() && in.remaining > 0 && make_room(*c, now)) {
            const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(
                {in.remaining, c->buffer.size(), body.capacity() - body.size()}));
            body.insert(body.end(), c->buffer.begin(), c->buffer.begin() + static_cast<std::ptrdiff_t>(n));
            c->buffer.erase(0, n);
            in.remaining -= n;
            took_in(in, n, now);
        }
        for (std::size_t reads = 0; readable && c->buffer.empty() && !finished() && reads < reads_per_turn; ++reads) {
            if (!make_room(*c, now)) break;  // the budget is taken: wait for memory
            // No more than has arrived, so that no memory is touched ahead of the bytes.
            int waiting = 0;
            if (::ioctl(c->socket.fd, FIONREAD, &waiting) < 0 || waiting <= 0) waiting = 1;
            const std::size_t old = body.size();
            const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(
                {in.remaining, body.capacity() - old, body_block, static_cast<std::uint64_t>(waiting)}));
            body.resize(old + want);
            const ssize_t n = ::recv(c->socket.fd, body.data() + old, want, 0);
            const int error = errno;
            body.resize(old + static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
            if (n > 0) {
                in.remaining -= static_cast<std::uint64_t>(n);
                took_in(in, static_cast<std::uint64_t>(n), now);
                c->last_heard = now;
                continue;
            }
            if (n < 0 && error == EINTR) continue;
            if (n < 0 && would_block(error)) break;
            hand_over(c, n == 0 ? std::string(eof_text) : os_error_text(error));
            return;
        }
    } else {
        for (std::size_t reads = 0; !finished();) {
            if (!make_room(*c, now)) break;
            // Room for what the buffer holds (never none: the decoder needs some).
            const std::size_t old = body.size();
            body.resize(old + std::clamp<std::size_t>(c->buffer.size(), 1, body.capacity() - old));
            const auto step = in.chunked.decode(c->buffer, std::span(body).subspan(old));
            body.resize(old + step.produced);
            c->buffer.erase(0, step.consumed);
            // What the body took in counts, as for a length, also what came with the head.
            took_in(in, step.consumed, now);
            if (step.status == ChunkedDecoder::Status::failed) {
                hand_over(c, in.chunked.error());
                return;
            }
            if (step.status != ChunkedDecoder::Status::need_more) continue;
            if (!readable || reads++ == reads_per_turn) break;
            const ssize_t n = ::recv(c->socket.fd, scratch_.data(), scratch_.size(), 0);
            const int error = errno;
            if (n > 0) {
                c->buffer.append(scratch_.data(), static_cast<std::size_t>(n));
                c->last_heard = now;
                continue;
            }
            if (n < 0 && error == EINTR) continue;
            if (n < 0 && would_block(error)) break;
            hand_over(c, n == 0 ? std::string(eof_text) : os_error_text(error));
            return;
        }
    }
    if (finished()) hand_over(c, std::nullopt);
}

void ServerCore::hand_over(Slot& c, std::optional<std::string> error) {
    std::unique_ptr<Incoming> in = std::move(c->incoming);
    if (first_waiter_ == in.get()) first_waiter_ = nullptr;
    if (error) {
        // A body that failed is never read: its memory goes back at once,
        // not when a worker comes for it.
        in->body = {};
        give_back(in->memory);
        in->memory = 0;
    }
    const int fd = c->socket.fd;
    const std::uint32_t peer = c->peer;
    c->phase = Phase::head;
    auto request = std::make_unique<Request>(self.lock(), std::move(c));
    request->method_ = std::move(in->head.method);
    request->target_ = std::move(in->head.target);
    request->headers_ = std::move(in->head.headers);
    request->http_1_0_ = in->head.http_1_0;
    request->keep_alive_ = in->framing.keep_alive;
    request->declared_length_ = in->framing.declared_length;
    request->body_complete_ = !error && body_complete(*in);
    request->body_error_ = std::move(error);
    request->body_ = std::move(in->body);
    request->body_memory_ = in->memory;
    {
        std::lock_guard lock(mutex_);
        if (!shut_) {
            busy_[fd] = peer;
            ready_.push_back(std::move(request));
            ready_changed_.notify_one();
            return;
        }
    }
    // The server stopped meanwhile and no worker will come for it: dropped
    // here, outside the lock, it closes its connection and frees its body.
    request.reset();
}

void ServerCore::check_time(Slot& c, Clock::time_point now) {
    switch (c->phase) {
        case Phase::head:
        case Phase::linger:
            if (now >= c->deadline) close(c);
            return;
        case Phase::answer:
            if (now >= c->deadline) {
                if (c->report_failure && hooks.answer_failed) hooks.answer_failed(os_error_text(ETIMEDOUT));
                close(c);
            }
            return;
        case Phase::body: {
            if (auto why = c->incoming->pace.check(now)) hand_over(c, std::string(*why));
            return;
        }
    }
}

void ServerCore::on_ready(Slot& c, short revents, Clock::time_point now) {
    switch (c->phase) {
        case Phase::head: {
            const ssize_t n = ::recv(c->socket.fd, scratch_.data(), scratch_.size(), 0);
            if (n > 0) {
                c->buffer.append(scratch_.data(), static_cast<std::size_t>(n));
                c->last_heard = now;
                if (!c->head_begun) c->head_begun = now;
                drive(c, now);
            } else if (n == 0 || (errno != EINTR && !would_block(errno))) {
                close(c);
            }
            return;
        }
        case Phase::answer:
            drive(c, now);
            return;
        case Phase::body:
            if ((revents & POLLOUT) && !c->outgoing.empty()) {
                std::string error;
                if (flush(*c, now, error) == Sent::failed) {
                    hand_over(c, error);
                    return;
                }
            }
            if (revents & (POLLIN | POLLHUP | POLLERR)) receive_body(c, now, true);
            // A body waiting for memory is not read; a peer gone meanwhile
            // would wake the loop at once, again and again.
            if (c && c->phase == Phase::body && (revents & (POLLHUP | POLLERR)) && !can_take_more(*c->incoming)) {
                hand_over(c, std::string(eof_text));
            }
            return;
        case Phase::linger:
            for (std::size_t reads = 0; reads < reads_per_turn; ++reads) {
                const ssize_t n = ::recv(c->socket.fd, scratch_.data(), scratch_.size(), 0);
                if (n > 0) continue;
                if (n == 0 || (errno != EINTR && !would_block(errno))) close(c);
                return;
            }
            return;
    }
}

std::vector<Occupant> ServerCore::occupants(const std::vector<Slot>& connections) {
    std::vector<Occupant> seats;
    seats.reserve(connections.size());
    for (const auto& c : connections) {
        Occupant& seat = seats.emplace_back();
        seat.peer = c->peer;
        seat.last_heard = c->last_heard;
        seat.fresh = c->fresh;
        seat.answering = c->phase == Phase::answer;
        seat.turned_away = c->turned_away && !c->asked;
        if (c->phase == Phase::head) seat.head_begun = c->head_begun;
        if (c->phase == Phase::body) seat.held_back_since = c->incoming->waiting_since;
    }
    std::lock_guard lock(mutex_);
    auto held = [&](std::uint32_t peer) {
        Occupant& seat = seats.emplace_back();
        seat.peer = peer;
        seat.held = true;
    };
    for (const auto& [fd, peer] : busy_) held(peer);
    for (const auto& c : returned_) held(c->peer);
    return seats;
}

void ServerCore::accept_waiting(std::vector<Slot>& connections, Clock::time_point now) {
    for (std::size_t accepted = 0; accepted < accepts_per_turn; ++accepted) {
        bool full = false;
        {
            std::lock_guard lock(mutex_);
            full = open_ >= limits.max_connections;
        }
        std::optional<std::size_t> gives_way;
        if (full) {
            // Only connections that were here before this turn are in the
            // list's first part, so only they can be chosen.
            gives_way = choose_to_close(occupants(connections), now, give_way_rules());
            if (!gives_way) return;
        }
        sockaddr_in from{};
        socklen_t size = sizeof from;
        const int fd = ::accept4(listener.fd, reinterpret_cast<sockaddr*>(&from), &size, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            if (!would_block(errno)) accept_again_ = now + accept_retry;  // out of descriptors or memory
            return;
        }
        if (gives_way) {
            close(connections[*gives_way]);
            connections.erase(connections.begin() + static_cast<std::ptrdiff_t>(*gives_way));
        }
        auto c = std::make_unique<Connection>(fd, ntohl(from.sin_addr.s_addr));
        c->deadline = now + limits.head_timeout;
        c->last_heard = now;
        c->head_begun = now;
        {
            std::lock_guard lock(mutex_);
            ++open_;
        }
        connections.push_back(std::move(c));
    }
}

void ServerCore::serve_first_waiter(std::vector<Slot>& connections, Clock::time_point now,
                                    Clock::time_point& wake_at) {
    first_waiter_ = nullptr;
    Connection* first = nullptr;
    for (const auto& c : connections) {
        if (c->phase != Phase::body || !c->incoming->waiting_since) continue;
        if (!first || *c->incoming->waiting_since < *first->incoming->waiting_since) first = c.get();
    }
    if (!first) return;
    Incoming& in = *first->incoming;
    if (may_take_more(*first, now)) return;  // memory came back: it is read at this turn
    first_waiter_ = &in;
    first_waiter_needs_ = next_growth(in).second;
    const auto due = *in.waiting_since + limits.memory_grace;
    if (now < due) {
        wake_at = std::min(wake_at, due);
        return;
    }
    std::vector<BodyHolder> holders;
    std::vector<std::size_t> where;
    std::size_t could_free = 0;
    for (std::size_t i = 0; i < connections.size(); ++i) {
        auto& c = connections[i];
        if (c->phase != Phase::body) continue;
        Incoming& other = *c->incoming;
        holders.push_back({other.memory, other.recent.lately(now), other.waiting_since.has_value(), &other == &in});
        where.push_back(i);
        if (&other != &in) could_free += other.memory;
    }
    // Cutting helps only when it frees enough; else the memory is with
    // bodies waiting for workers, which give it back soon. Until then there
    // is nothing to do at any set time: the loop wakes when memory comes
    // back, and looks again whenever a body takes more in.
    const std::size_t taken = buffered_.load();
    const std::size_t free = taken < limits.max_buffered_bytes ? limits.max_buffered_bytes - taken : 0;
    if (free + could_free < first_waiter_needs_) return;
    while (!can_take_more(in)) {
        const auto cut = choose_body_to_cut(holders);
        if (!cut) break;
        holders[*cut].memory = 0;
        hand_over(connections[where[*cut]], std::string(gave_way_text));
    }
}

void ServerCore::run() {
    std::vector<Slot> connections;
    try {
        serve(connections);
    } catch (const std::exception& e) {
        stop_after_failure(connections, e.what());
    } catch (...) {
        stop_after_failure(connections, "unknown error");
    }
}

void ServerCore::stop_after_failure(std::vector<Slot>& connections, const std::string& error) {
    auto waiting = stop_serving();
    ready_changed_.notify_all();
    for (auto& c : connections) {
        if (c) close(c);
    }
    connections.clear();
    waiting.clear();
    listener.reset();
    if (!hooks.failed) return;
    try {
        hooks.failed(error);
    } catch (...) {
        // Nothing is left to tell.
    }
}

void ServerCore::serve(std::vector<Slot>& connections) {
    std::vector<pollfd> polled;
    auto drop_closed = [&] { std::erase_if(connections, [](const auto& c) { return !c; }); };
    for (;;) {
        auto now = Clock::now();
        std::vector<Slot> back;
        {
            std::lock_guard lock(mutex_);
            if (shut_) break;
            back.swap(returned_);
        }
        for (auto& c : back) {
            c->fresh = false;
            // Its answer goes out; after it, its next request may be in the buffer already.
            drive(c, now);
            if (c) connections.push_back(std::move(c));
        }
        for (auto& c : connections) check_time(c, now);
        drop_closed();

        auto wake_at = Clock::time_point::max();
        serve_first_waiter(connections, now, wake_at);
        for (auto& c : connections) {
            // Body bytes that came before memory ran short are taken up once
            // it is back: the socket may bring nothing more to wake them.
            if (c && c->phase == Phase::body && !c->buffer.empty() && may_take_more(*c, now))
                receive_body(c, now, false);
        }
        drop_closed();

        // Whether to listen is decided only after the closing above has
        // freed its slots. When every slot is taken, a newcomer is let in
        // only if a connection can give way to it; else the loop wakes
        // when one can.
        bool accepting = now >= accept_again_;
        if (!accepting) wake_at = std::min(wake_at, accept_again_);
        bool full = false;
        {
            std::lock_guard lock(mutex_);
            full = open_ >= limits.max_connections;
        }
        if (accepting && full) {
            const auto seats = occupants(connections);
            if (!choose_to_close(seats, now, give_way_rules())) {
                accepting = false;
                if (auto next = next_to_give_way(seats, give_way_rules())) wake_at = std::min(wake_at, *next);
            }
        }

        polled.clear();
        polled.push_back({waker.fd, POLLIN, 0});
        polled.push_back({accepting ? listener.fd : -1, POLLIN, 0});
        for (const auto& c : connections) {
            short events = POLLIN;
            switch (c->phase) {
                case Phase::head:
                case Phase::linger:
                    wake_at = std::min(wake_at, c->deadline);
                    break;
                case Phase::answer:
                    events = POLLOUT;
                    wake_at = std::min(wake_at, c->deadline);
                    break;
                case Phase::body: {
                    if (!may_take_more(*c, now)) {
                        // Not read until memory is given back (the flag
                        // first, so that a return just now is not missed);
                        // bodies are cut for it once it has waited long
                        // enough. One that has waited that long already was
                        // seen to above: the loop looks again when memory
                        // comes back or a body takes more in, never at a
                        // time gone by.
                        waiting_for_memory_ = true;
                        if (!may_take_more(*c, now)) {
                            events = 0;
                            const auto due = *c->incoming->waiting_since + limits.memory_grace;
                            if (due > now) wake_at = std::min(wake_at, due);
                        }
                    }
                    if (!c->outgoing.empty()) events |= POLLOUT;
                    wake_at = std::min(wake_at, c->incoming->pace.next_check());
                    break;
                }
            }
            polled.push_back({c->socket.fd, events, 0});
        }
        int timeout = -1;
        if (wake_at != Clock::time_point::max()) {
            const auto wait = std::chrono::ceil<std::chrono::milliseconds>(wake_at - now).count();
            timeout = static_cast<int>(std::clamp<long long>(wait, 0, 60'000));
        }
        ++polls;
        if (::poll(polled.data(), polled.size(), timeout) < 0) continue;  // EINTR, or try again

        if (polled[0].revents) {
            std::uint64_t count = 0;
            [[maybe_unused]] const ssize_t n = ::read(waker.fd, &count, sizeof count);
        }
        now = Clock::now();
        for (std::size_t i = 0; i < connections.size(); ++i) {
            auto& c = connections[i];
            c->fresh = false;
            if (polled[i + 2].revents) on_ready(c, polled[i + 2].revents, now);
        }
        drop_closed();
        if (polled[1].revents) accept_waiting(connections, now);
    }
    for (auto& c : connections) close(c);
}

std::unique_ptr<Request> ServerCore::next_request() {
    std::unique_lock lock(mutex_);
    ready_changed_.wait(lock, [&] { return unblocks_ > 0 || shut_ || !ready_.empty(); });
    if (unblocks_ > 0) {
        --unblocks_;
        return nullptr;
    }
    if (shut_) return nullptr;
    auto request = std::move(ready_.front());
    ready_.pop_front();
    return request;
}

void ServerCore::unblock() {
    std::lock_guard lock(mutex_);
    ++unblocks_;
    ready_changed_.notify_all();
}

std::deque<std::unique_ptr<Request>> ServerCore::stop_serving() {
    std::deque<std::unique_ptr<Request>> waiting;
    std::lock_guard lock(mutex_);
    if (shut_) return waiting;
    shut_ = true;
    for (const auto& [fd, peer] : busy_) ::shutdown(fd, SHUT_RDWR);
    waiting.swap(ready_);
    open_ -= returned_.size();
    returned_.clear();
    return waiting;
}

void ServerCore::shut_down() {
    auto waiting = stop_serving();
    ready_changed_.notify_all();
    wake();
    // Its thread may have stopped by itself, after a failure.
    std::call_once(joined_, [this] {
        if (poller.joinable()) poller.join();
        listener.reset();
    });
    // `waiting` drops its requests here, closing their connections.
}

// ---- Server ----

Server::Server(std::shared_ptr<ServerCore> core) : core_(std::move(core)) {}

Server::~Server() { core_->shut_down(); }

Result<std::shared_ptr<Server>> Server::listen_ipv4_any(std::uint16_t port, Limits limits, Hooks hooks) {
    auto core = std::make_shared<ServerCore>(limits, std::move(hooks));
    core->self = core;
    core->listener = FileDescriptor(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    const int listener = core->listener.fd;
    if (listener < 0) return Error{os_error_text(errno)};
    const int on = 1;
    ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    address.sin_port = htons(port);
    if (::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) < 0 ||
        ::listen(listener, SOMAXCONN) < 0) {
        return Error{os_error_text(errno)};
    }
    socklen_t size = sizeof address;
    if (::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size) < 0) return Error{os_error_text(errno)};
    core->port = ntohs(address.sin_port);
    core->waker = FileDescriptor(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    if (core->waker.fd < 0) return Error{os_error_text(errno)};
    try {
        core->poller = std::thread([raw = core.get()] { raw->run(); });
    } catch (const std::system_error& e) {
        return Error{std::string(e.what())};
    }
    return std::shared_ptr<Server>(new Server(std::move(core)));
}

std::uint16_t Server::port() const { return core_->port; }

std::uint64_t Server::polls() const { return core_->polls.load(); }

std::unique_ptr<Request> Server::next_request() { return core_->next_request(); }

void Server::unblock() { core_->unblock(); }

void Server::shut_down() { core_->shut_down(); }

}  // namespace quibbet::http
