#include "camera_server/http_server.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_set>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include "base/file_io.hpp"
#include "base/os_error.hpp"

namespace quibbet::http {

using Clock = std::chrono::steady_clock;

struct Connection {
    explicit Connection(int fd) : socket(fd) {}
    FileDescriptor socket;
    std::string buffer;  // received and not yet consumed
    Clock::time_point deadline;
    bool lingering = false;  // answered and closing: the rest of its input is discarded
};

class ServerCore {
public:
    explicit ServerCore(Limits limits) : limits(limits) {}

    void run();
    void wake();
    // A request is done with its connection: keep it for the next request,
    // let it linger until the peer has stopped sending, or close it.
    void release(std::unique_ptr<Connection> connection, bool keep, bool linger);
    std::unique_ptr<Request> next_request();
    void unblock();
    void shut_down();

    const Limits limits;
    FileDescriptor listener{-1};
    FileDescriptor waker{-1};  // an eventfd that wakes the poll loop
    std::uint16_t port = 0;
    std::weak_ptr<ServerCore> self;
    std::thread poller;

private:
    void take_head(std::unique_ptr<Connection>& connection);
    void hand_to_workers(std::unique_ptr<Request> request);
    // Reads more of a waiting request's body; true when it is to go on waiting.
    bool keep_waiting(Request& request, std::span<char> scratch);
    void answer_and_linger(std::unique_ptr<Connection>& connection, int status);
    void close_connection(std::unique_ptr<Connection>& connection);
    void accept_waiting(std::vector<std::unique_ptr<Connection>>& connections);

    std::mutex mutex_;
    std::condition_variable ready_changed_;
    std::deque<std::unique_ptr<Request>> ready_;
    std::vector<std::unique_ptr<Connection>> returned_;
    std::unordered_set<int> busy_;  // sockets of connections held by requests
    // Requests whose body has not begun yet; the poll loop's own.
    std::vector<std::unique_ptr<Request>> starting_;
    std::size_t open_ = 0;          // every open connection, busy or not
    std::size_t unblocks_ = 0;
    bool shut_ = false;
};

namespace {

constexpr std::size_t read_block = 64 * 1024;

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

// Waits until the socket is ready for `events`: nothing, or the error's text.
std::optional<std::string> wait_for(int fd, short events, std::chrono::milliseconds timeout) {
    for (;;) {
        pollfd p{fd, events, 0};
        const int r = ::poll(&p, 1, static_cast<int>(timeout.count()));
        if (r > 0) return std::nullopt;
        if (r == 0) return os_error_text(ETIMEDOUT);
        if (errno != EINTR) return os_error_text(errno);
    }
}

std::optional<std::string> send_all(int fd, std::string_view bytes, std::chrono::milliseconds timeout) {
    while (!bytes.empty()) {
        const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n > 0) {
            bytes.remove_prefix(static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (auto error = wait_for(fd, POLLOUT, timeout)) return error;
            continue;
        }
        return os_error_text(n < 0 ? errno : EPIPE);
    }
    return std::nullopt;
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

const char* const eof_text = "the connection closed before the whole body arrived";
const char* const late_text = "the body did not arrive within the time allowed";
const char* const slow_text = "the body arrived too slowly";

}  // namespace

// ---- Request ----

Request::Request(std::shared_ptr<ServerCore> core, std::unique_ptr<Connection> connection)
    : core_(std::move(core)), connection_(std::move(connection)), chunked_(core_->limits.max_head_bytes) {}

Request::~Request() {
    if (!connection_) return;
    const bool complete = body_complete();
    const bool keep = responded_ && keep_alive_ && complete && !body_failed_;
    core_->release(std::move(connection_), keep, responded_ && !complete && !body_failed_);
}

bool Request::body_complete() const {
    switch (body_kind_) {
        case Framing::Kind::none: return true;
        case Framing::Kind::length: return remaining_ == 0;
        case Framing::Kind::chunked: return chunked_.done();
    }
    return false;
}

bool Request::ready_for_worker() const {
    const Limits& limits = core_->limits;
    if (body_kind_ == Framing::Kind::none || expects_continue_) return true;
    if (declared_length_ && *declared_length_ > limits.max_body_bytes) return true;
    const std::string& buffer = connection_->buffer;
    if (body_kind_ == Framing::Kind::length)
        return buffer.size() >= std::min<std::uint64_t>(remaining_, limits.min_progress_bytes);
    if (buffer.size() >= limits.min_progress_bytes) return true;
    // A short chunked body may be whole already: decode a copy to see.
    ChunkedDecoder probe(limits.max_head_bytes);
    std::array<std::uint8_t, 4096> sink{};
    std::string_view rest = buffer;
    for (;;) {
        const auto step = probe.decode(rest, sink);
        rest.remove_prefix(step.consumed);
        if (step.status == ChunkedDecoder::Status::need_more) return false;
        if (step.status != ChunkedDecoder::Status::data) return true;  // done, or malformed: the worker says so
    }
}

std::optional<std::string> Request::body_time_check() {
    const auto now = Clock::now();
    if (!body_deadline_) body_deadline_ = now + core_->limits.body_timeout;
    if (now >= *body_deadline_) return std::string(late_text);
    if (now >= progress_window_end_) {
        if (progress_bytes_ < core_->limits.min_progress_bytes) return std::string(slow_text);
        progress_bytes_ = 0;
        progress_window_end_ = now + core_->limits.progress_window;
    }
    return std::nullopt;
}

std::optional<std::string> Request::wait_for_body() {
    if (auto late = body_time_check()) return late;
    const auto until = std::min(*body_deadline_, progress_window_end_);
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now());
    if (left < core_->limits.io_timeout) {
        if (auto error = wait_for(connection_->socket.fd, POLLIN, left)) {
            if (Clock::now() < until) return error;
            // A limit was reached: past it, or into the next progress window.
            return body_time_check();
        }
        return std::nullopt;
    }
    return wait_for(connection_->socket.fd, POLLIN, core_->limits.io_timeout);
}

std::optional<std::string> Request::fill() {
    if (auto late = body_time_check()) return late;
    auto& buffer = connection_->buffer;
    const std::size_t old = buffer.size();
    buffer.resize(old + read_block);
    for (;;) {
        const ssize_t n = ::recv(connection_->socket.fd, buffer.data() + old, read_block, 0);
        if (n > 0) {
            buffer.resize(old + static_cast<std::size_t>(n));
            progress_bytes_ += static_cast<std::uint64_t>(n);
            return std::nullopt;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (auto error = wait_for_body()) {
                buffer.resize(old);
                return error;
            }
            continue;
        }
        buffer.resize(old);
        return n == 0 ? std::string(eof_text) : os_error_text(errno);
    }
}

std::optional<std::string> Request::send_continue() {
    continue_sent_ = true;
    return send_all(connection_->socket.fd, "HTTP/1.1 100 Continue\r\n\r\n", core_->limits.io_timeout);
}

Result<std::size_t> Request::read_body(std::span<std::uint8_t> out) {
    auto fail = [this](std::string error) -> Result<std::size_t> {
        body_failed_ = true;
        keep_alive_ = false;
        return Error{error};
    };
    if (body_failed_) return Error{"the body could not be read"};
    if (out.empty() || body_kind_ == Framing::Kind::none) return std::size_t{0};
    if (expects_continue_ && !continue_sent_) {
        if (auto error = send_continue()) return fail(*error);
    }
    auto& buffer = connection_->buffer;

    if (body_kind_ == Framing::Kind::length) {
        if (remaining_ == 0) return std::size_t{0};
        const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, out.size()));
        // What the head's reading left over first, then straight from the socket.
        if (!buffer.empty()) {
            const std::size_t n = std::min(want, buffer.size());
            std::memcpy(out.data(), buffer.data(), n);
            buffer.erase(0, n);
            remaining_ -= n;
            return n;
        }
        for (;;) {
            if (auto late = body_time_check()) return fail(*late);
            const ssize_t n = ::recv(connection_->socket.fd, out.data(), want, 0);
            if (n > 0) {
                remaining_ -= static_cast<std::uint64_t>(n);
                progress_bytes_ += static_cast<std::uint64_t>(n);
                return static_cast<std::size_t>(n);
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                if (auto error = wait_for_body()) return fail(*error);
                continue;
            }
            return fail(n == 0 ? std::string(eof_text) : os_error_text(errno));
        }
    }

    for (;;) {
        const auto step = chunked_.decode(buffer, out);
        buffer.erase(0, step.consumed);
        switch (step.status) {
            case ChunkedDecoder::Status::data:
                return step.produced;
            case ChunkedDecoder::Status::done:
                return std::size_t{0};
            case ChunkedDecoder::Status::failed:
                return fail(chunked_.error());
            case ChunkedDecoder::Status::need_more:
                if (auto error = fill()) return fail(*error);
                break;
        }
    }
}

std::optional<std::string> Request::respond(int status, const std::vector<Header>& headers,
                                            std::string_view body) {
    if (responded_) return std::nullopt;
    responded_ = true;
    if (!body_complete() || body_failed_) keep_alive_ = false;
    const std::string_view connection = !keep_alive_ ? "close" : http_1_0_ ? "keep-alive" : "";
    std::string bytes = response_head(status, headers, body.size(), connection);
    if (method_ != "HEAD") bytes += body;
    if (auto error = send_all(connection_->socket.fd, bytes, core_->limits.io_timeout)) {
        keep_alive_ = false;
        return error;
    }
    return std::nullopt;
}

// ---- ServerCore ----

void ServerCore::wake() {
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(waker.fd, &one, sizeof one);
}

void ServerCore::release(std::unique_ptr<Connection> connection, bool keep, bool linger) {
    {
        std::lock_guard lock(mutex_);
        busy_.erase(connection->socket.fd);
        if (!shut_ && (keep || linger)) {
            if (linger) {
                ::shutdown(connection->socket.fd, SHUT_WR);
                connection->buffer.clear();
                connection->lingering = true;
                connection->deadline = Clock::now() + limits.linger_timeout;
            } else {
                connection->deadline = Clock::now() + limits.head_timeout;
            }
            returned_.push_back(std::move(connection));
        } else {
            connection.reset();
            --open_;
        }
    }
    wake();
}

void ServerCore::close_connection(std::unique_ptr<Connection>& connection) {
    connection.reset();
    std::lock_guard lock(mutex_);
    --open_;
}

void ServerCore::answer_and_linger(std::unique_ptr<Connection>& connection, int status) {
    const std::string_view text = error_text(status);
    std::string bytes =
        response_head(status, {{"Content-Type", "text/plain; charset=utf-8"}}, text.size(), "close");
    bytes += text;
    // Best effort: a head this bad gets one try at its answer.
    [[maybe_unused]] const ssize_t n =
        ::send(connection->socket.fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    ::shutdown(connection->socket.fd, SHUT_WR);
    connection->buffer.clear();
    connection->lingering = true;
    connection->deadline = Clock::now() + limits.linger_timeout;
}

void ServerCore::take_head(std::unique_ptr<Connection>& connection) {
    auto& buffer = connection->buffer;
    // Empty lines before a request line are allowed.
    for (;;) {
        if (buffer.starts_with("\r\n"))
            buffer.erase(0, 2);
        else if (buffer.starts_with("\n"))
            buffer.erase(0, 1);
        else
            break;
    }
    if (buffer.empty()) return;
    HeadParse parsed = parse_head(buffer, limits.max_head_bytes, limits.max_header_lines);
    if (parsed.status == HeadStatus::incomplete) return;
    if (parsed.status == HeadStatus::failed) {
        answer_and_linger(connection, parsed.error_status);
        return;
    }
    Head& head = parsed.head;
    const Framing framing = framing_of(head);
    if (framing.error_status != 0) {
        answer_and_linger(connection, framing.error_status);
        return;
    }

    buffer.erase(0, parsed.consumed);
    const int fd = connection->socket.fd;
    auto request = std::make_unique<Request>(self.lock(), std::move(connection));
    request->method_ = std::move(head.method);
    request->target_ = std::move(head.target);
    request->headers_ = std::move(head.headers);
    request->http_1_0_ = head.http_1_0;
    request->keep_alive_ = framing.keep_alive;
    request->body_kind_ = framing.kind;
    request->declared_length_ = framing.declared_length;
    if (framing.kind == Framing::Kind::length) request->remaining_ = *framing.declared_length;
    request->expects_continue_ = framing.expects_continue;
    request->progress_window_end_ = Clock::now() + limits.progress_window;
    request->progress_bytes_ = request->connection_->buffer.size();

    {
        std::lock_guard lock(mutex_);
        busy_.insert(fd);
    }
    if (request->ready_for_worker())
        hand_to_workers(std::move(request));
    else
        starting_.push_back(std::move(request));
}

void ServerCore::hand_to_workers(std::unique_ptr<Request> request) {
    std::lock_guard lock(mutex_);
    ready_.push_back(std::move(request));
    ready_changed_.notify_one();
}

bool ServerCore::keep_waiting(Request& request, std::span<char> scratch) {
    const ssize_t n = ::recv(request.connection_->socket.fd, scratch.data(), scratch.size(), 0);
    if (n > 0) {
        request.connection_->buffer.append(scratch.data(), static_cast<std::size_t>(n));
        request.progress_bytes_ += static_cast<std::uint64_t>(n);
        return !request.ready_for_worker();
    }
    // The end of the input, or a failure, is the worker's to meet and answer.
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR);
}

void ServerCore::accept_waiting(std::vector<std::unique_ptr<Connection>>& connections) {
    for (;;) {
        {
            std::lock_guard lock(mutex_);
            if (open_ >= limits.max_connections) return;
        }
        const int fd = ::accept4(listener.fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) return;  // none waiting, or a failure the next round retries
        auto c = std::make_unique<Connection>(fd);
        c->deadline = Clock::now() + limits.head_timeout;
        {
            std::lock_guard lock(mutex_);
            ++open_;
        }
        connections.push_back(std::move(c));
    }
}

void ServerCore::run() {
    std::vector<std::unique_ptr<Connection>> connections;
    std::vector<pollfd> polled;
    std::array<char, 16 * 1024> scratch{};
    auto drop_closed = [&] {
        std::erase_if(connections, [](const auto& c) { return !c; });
    };
    for (;;) {
        {
            std::lock_guard lock(mutex_);
            if (shut_) break;
            for (auto& c : returned_) connections.push_back(std::move(c));
            returned_.clear();
        }
        // A connection handed back may already hold its next request.
        for (auto& c : connections) {
            if (c && !c->lingering && !c->buffer.empty()) take_head(c);
        }
        drop_closed();
        const auto now = Clock::now();
        for (auto& c : connections) {
            if (now >= c->deadline) close_connection(c);
        }
        drop_closed();
        // A body that has not begun within its first progress window goes to
        // a worker all the same, which cuts it off.
        for (auto& r : starting_) {
            if (now >= r->progress_window_end_) hand_to_workers(std::move(r));
        }
        std::erase_if(starting_, [](const auto& r) { return !r; });

        // Whether to listen is decided only now, after the closing above
        // has freed its slots: with the listener left out and no
        // connection left to time out, nothing would wake this loop again.
        bool accepting = false;
        {
            std::lock_guard lock(mutex_);
            accepting = open_ < limits.max_connections;
        }
        polled.clear();
        polled.push_back({waker.fd, POLLIN, 0});
        polled.push_back({accepting ? listener.fd : -1, POLLIN, 0});
        auto earliest = Clock::time_point::max();
        for (const auto& c : connections) {
            polled.push_back({c->socket.fd, POLLIN, 0});
            earliest = std::min(earliest, c->deadline);
        }
        for (const auto& r : starting_) {
            polled.push_back({r->connection_->socket.fd, POLLIN, 0});
            earliest = std::min(earliest, r->progress_window_end_);
        }
        int timeout = -1;
        if (earliest != Clock::time_point::max()) {
            const auto wait = std::chrono::ceil<std::chrono::milliseconds>(earliest - now).count();
            timeout = static_cast<int>(std::clamp<long long>(wait, 0, 60'000));
        }
        if (::poll(polled.data(), polled.size(), timeout) < 0) continue;  // EINTR, or try again

        if (polled[0].revents) {
            std::uint64_t count = 0;
            [[maybe_unused]] const ssize_t n = ::read(waker.fd, &count, sizeof count);
        }
        const std::size_t polled_connections = connections.size();
        const std::size_t polled_starting = starting_.size();  // heads read below may add more
        for (std::size_t i = 0; i < polled_connections; ++i) {
            if (!polled[i + 2].revents) continue;
            auto& c = connections[i];
            if (c->lingering) {
                ssize_t n;
                while ((n = ::recv(c->socket.fd, scratch.data(), scratch.size(), 0)) > 0) {
                }
                if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) close_connection(c);
                continue;
            }
            const ssize_t n = ::recv(c->socket.fd, scratch.data(), scratch.size(), 0);
            if (n > 0) {
                c->buffer.append(scratch.data(), static_cast<std::size_t>(n));
                take_head(c);
            } else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
                close_connection(c);
            }
        }
        drop_closed();
        for (std::size_t i = 0; i < polled_starting; ++i) {
            if (!polled[i + 2 + polled_connections].revents) continue;
            if (!keep_waiting(*starting_[i], scratch)) hand_to_workers(std::move(starting_[i]));
        }
        std::erase_if(starting_, [](const auto& r) { return !r; });

        if (polled[1].revents) accept_waiting(connections);
    }
    for (auto& c : connections) close_connection(c);
    starting_.clear();  // closes their connections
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

void ServerCore::shut_down() {
    std::deque<std::unique_ptr<Request>> waiting;
    {
        std::lock_guard lock(mutex_);
        if (shut_) return;
        shut_ = true;
        for (int fd : busy_) ::shutdown(fd, SHUT_RDWR);
        waiting.swap(ready_);
        open_ -= returned_.size();
        returned_.clear();
    }
    ready_changed_.notify_all();
    wake();
    if (poller.joinable()) poller.join();
    listener.reset();
    // `waiting` drops its requests here, closing their connections.
}

// ---- Server ----

Server::Server(std::shared_ptr<ServerCore> core) : core_(std::move(core)) {}

Server::~Server() { core_->shut_down(); }

Result<std::shared_ptr<Server>> Server::listen_ipv4_any(std::uint16_t port, Limits limits) {
    auto core = std::make_shared<ServerCore>(limits);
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

std::unique_ptr<Request> Server::next_request() { return core_->next_request(); }

void Server::unblock() { core_->unblock(); }

void Server::shut_down() { core_->shut_down(); }

}  // namespace quibbet::http
