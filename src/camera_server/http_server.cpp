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

#include "atomic_write.hpp"

namespace quibbet::http {

using Clock = std::chrono::steady_clock;

struct Connection {
    int fd = -1;
    std::string buffer;  // received and not yet consumed
    Clock::time_point deadline;
    bool lingering = false;  // answered and closing: the rest of its input is discarded
};

class ServerCore {
public:
    explicit ServerCore(Limits limits) : limits(limits) {}
    ~ServerCore() {
        if (listen_fd >= 0) ::close(listen_fd);
        if (wake_fd >= 0) ::close(wake_fd);
    }

    void run();
    void wake();
    // A request is done with its connection: keep it for the next request,
    // let it linger until the peer has stopped sending, or close it.
    void release(std::unique_ptr<Connection> connection, bool keep, bool linger);
    std::unique_ptr<Request> next_request();
    void unblock();
    void shut_down();

    const Limits limits;
    int listen_fd = -1;
    int wake_fd = -1;
    std::uint16_t port = 0;
    std::weak_ptr<ServerCore> self;
    std::thread poller;

private:
    void take_head(std::unique_ptr<Connection>& connection);
    void answer_and_linger(std::unique_ptr<Connection>& connection, int status);
    void close_connection(std::unique_ptr<Connection>& connection);

    std::mutex mutex_;
    std::condition_variable ready_changed_;
    std::deque<std::unique_ptr<Request>> ready_;
    std::vector<std::unique_ptr<Connection>> returned_;
    std::unordered_set<int> busy_;  // sockets of connections held by requests
    std::size_t open_ = 0;          // every open connection, busy or not
    std::size_t unblocks_ = 0;
    bool shut_ = false;
};

namespace {

constexpr std::size_t chunk_line_limit = 4096;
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
        for (;;) {
            const auto comma = rest.find(',');
            each(trim_ows(rest.substr(0, comma)));
            if (comma == std::string_view::npos) break;
            rest.remove_prefix(comma + 1);
        }
    }
}

std::optional<std::uint64_t> parse_decimal(std::string_view digits) {
    if (digits.empty() || digits.size() > 18) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return value;
}

struct Head {
    std::string method;
    std::string target;
    bool http_1_0 = false;
    std::vector<Header> headers;
};

enum class HeadStatus { incomplete, complete, failed };

struct HeadParse {
    HeadStatus status = HeadStatus::incomplete;
    int error_status = 400;
    std::size_t consumed = 0;
    Head head;
};

// Reads one request head from the start of `data` (leading empty lines
// already removed). Lines end in LF with an optional CR before it.
HeadParse parse_head(std::string_view data, const Limits& limits) {
    HeadParse result;
    std::size_t end = std::string_view::npos;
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
        if (data.size() > limits.max_head_bytes) {
            result.status = HeadStatus::failed;
            result.error_status = 431;
        }
        return result;
    }
    result.status = HeadStatus::failed;
    if (end > limits.max_head_bytes) {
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
    if (lines.size() - 1 > limits.max_header_lines) {
        result.error_status = 431;
        return result;
    }

    const std::string_view request_line = lines.front();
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
    result.head.method = std::string(method);
    result.head.target = std::string(target);
    result.status = HeadStatus::complete;
    result.consumed = end;
    return result;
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

}  // namespace

// ---- Request ----

Request::Request(std::shared_ptr<ServerCore> core, std::unique_ptr<Connection> connection)
    : core_(std::move(core)), connection_(std::move(connection)) {}

Request::~Request() {
    if (!connection_) return;
    const bool complete = body_complete();
    const bool keep = responded_ && keep_alive_ && complete && !body_failed_;
    core_->release(std::move(connection_), keep, responded_ && !complete && !body_failed_);
}

bool Request::body_complete() const {
    switch (body_kind_) {
        case BodyKind::none: return true;
        case BodyKind::length: return remaining_ == 0;
        case BodyKind::chunked: return chunk_step_ == ChunkStep::done;
    }
    return false;
}

std::optional<std::string> Request::fill() {
    auto& buffer = connection_->buffer;
    const std::size_t old = buffer.size();
    buffer.resize(old + read_block);
    for (;;) {
        const ssize_t n = ::recv(connection_->fd, buffer.data() + old, read_block, 0);
        if (n > 0) {
            buffer.resize(old + static_cast<std::size_t>(n));
            return std::nullopt;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (auto error = wait_for(connection_->fd, POLLIN, core_->limits.io_timeout)) {
                buffer.resize(old);
                return error;
            }
            continue;
        }
        buffer.resize(old);
        return n == 0 ? std::string(eof_text) : os_error_text(errno);
    }
}

std::optional<std::string> Request::read_line(std::string& line, std::size_t max) {
    auto& buffer = connection_->buffer;
    for (;;) {
        const auto lf = buffer.find('\n');
        if (lf != std::string::npos && lf <= max + 1) {
            line.assign(buffer, 0, lf);
            if (!line.empty() && line.back() == '\r') line.pop_back();
            buffer.erase(0, lf + 1);
            return std::nullopt;
        }
        if (lf != std::string::npos || buffer.size() > max + 1) return std::string("malformed chunked body");
        if (auto error = fill()) return error;
    }
}

std::optional<std::string> Request::send_continue() {
    continue_sent_ = true;
    return send_all(connection_->fd, "HTTP/1.1 100 Continue\r\n\r\n", core_->limits.io_timeout);
}

std::variant<std::size_t, std::string> Request::read_body(std::span<std::uint8_t> out) {
    auto fail = [this](std::string error) -> std::variant<std::size_t, std::string> {
        body_failed_ = true;
        keep_alive_ = false;
        return error;
    };
    if (body_failed_) return std::string("the body could not be read");
    if (out.empty() || body_kind_ == BodyKind::none) return std::size_t{0};
    if (expects_continue_ && !continue_sent_) {
        if (auto error = send_continue()) return fail(*error);
    }
    // The next bytes of the body: what the head's reading left over first,
    // then straight from the socket.
    auto read_raw = [this](std::span<std::uint8_t> into) -> std::variant<std::size_t, std::string> {
        auto& buffer = connection_->buffer;
        if (!buffer.empty()) {
            const std::size_t n = std::min(into.size(), buffer.size());
            std::memcpy(into.data(), buffer.data(), n);
            buffer.erase(0, n);
            return n;
        }
        for (;;) {
            const ssize_t n = ::recv(connection_->fd, into.data(), into.size(), 0);
            if (n > 0) return static_cast<std::size_t>(n);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                if (auto error = wait_for(connection_->fd, POLLIN, core_->limits.io_timeout)) return *error;
                continue;
            }
            return n == 0 ? std::string(eof_text) : os_error_text(errno);
        }
    };

    if (body_kind_ == BodyKind::length) {
        if (remaining_ == 0) return std::size_t{0};
        const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, out.size()));
        auto got = read_raw(out.first(want));
        if (auto* error = std::get_if<std::string>(&got)) return fail(*error);
        remaining_ -= std::get<std::size_t>(got);
        return got;
    }

    std::string line;
    for (;;) {
        switch (chunk_step_) {
            case ChunkStep::size_line: {
                if (auto error = read_line(line, chunk_line_limit)) return fail(*error);
                std::string_view size = trim_ows(std::string_view(line).substr(0, line.find(';')));
                if (size.empty() || size.size() > 15) return fail("malformed chunked body");
                std::uint64_t value = 0;
                for (char c : size) {
                    int digit = c >= '0' && c <= '9' ? c - '0' : (c | 0x20) >= 'a' && (c | 0x20) <= 'f' ? (c | 0x20) - 'a' + 10 : -1;
                    if (digit < 0) return fail("malformed chunked body");
                    value = value * 16 + static_cast<std::uint64_t>(digit);
                }
                remaining_ = value;
                chunk_step_ = value == 0 ? ChunkStep::trailers : ChunkStep::data;
                break;
            }
            case ChunkStep::data: {
                const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, out.size()));
                auto got = read_raw(out.first(want));
                if (auto* error = std::get_if<std::string>(&got)) return fail(*error);
                remaining_ -= std::get<std::size_t>(got);
                if (remaining_ == 0) chunk_step_ = ChunkStep::data_end;
                return got;
            }
            case ChunkStep::data_end:
                if (auto error = read_line(line, 0)) return fail(*error);
                if (!line.empty()) return fail("malformed chunked body");
                chunk_step_ = ChunkStep::size_line;
                break;
            case ChunkStep::trailers:
                if (auto error = read_line(line, core_->limits.max_head_bytes)) return fail(*error);
                trailer_bytes_ += line.size() + 2;
                if (trailer_bytes_ > core_->limits.max_head_bytes) return fail("chunked body trailers too large");
                if (line.empty()) chunk_step_ = ChunkStep::done;
                break;
            case ChunkStep::done:
                return std::size_t{0};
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
    if (auto error = send_all(connection_->fd, bytes, core_->limits.io_timeout)) {
        keep_alive_ = false;
        return error;
    }
    return std::nullopt;
}

// ---- ServerCore ----

void ServerCore::wake() {
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(wake_fd, &one, sizeof one);
}

void ServerCore::release(std::unique_ptr<Connection> connection, bool keep, bool linger) {
    {
        std::lock_guard lock(mutex_);
        busy_.erase(connection->fd);
        if (!shut_ && (keep || linger)) {
            if (linger) {
                ::shutdown(connection->fd, SHUT_WR);
                connection->buffer.clear();
                connection->lingering = true;
                connection->deadline = Clock::now() + limits.linger_timeout;
            } else {
                connection->deadline = Clock::now() + limits.head_timeout;
            }
            returned_.push_back(std::move(connection));
        } else {
            ::close(connection->fd);
            --open_;
        }
    }
    wake();
}

void ServerCore::close_connection(std::unique_ptr<Connection>& connection) {
    ::close(connection->fd);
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
    [[maybe_unused]] const ssize_t n = ::send(connection->fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    ::shutdown(connection->fd, SHUT_WR);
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
    HeadParse parsed = parse_head(buffer, limits);
    if (parsed.status == HeadStatus::incomplete) return;
    if (parsed.status == HeadStatus::failed) {
        answer_and_linger(connection, parsed.error_status);
        return;
    }
    Head& head = parsed.head;

    // How the body is framed: chunked, a length, or none.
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
    if (any_coding && (other_coding || !chunked)) {
        answer_and_linger(connection, 501);
        return;
    }
    std::optional<std::uint64_t> length;
    bool bad_length = false;
    for_each_element(head.headers, "Content-Length", [&](std::string_view text) {
        const auto value = parse_decimal(text);
        if (!value || (length && *length != *value)) bad_length = true;
        length = value;
    });
    if (bad_length) {
        answer_and_linger(connection, 400);
        return;
    }

    bool keep_alive = !head.http_1_0;
    bool expects_continue = false;
    for_each_element(head.headers, "Connection", [&](std::string_view option) {
        if (iequals(option, "close")) keep_alive = false;
        if (iequals(option, "keep-alive") && head.http_1_0) keep_alive = true;
    });
    for (const auto& header : head.headers) {
        if (iequals(header.name, "Expect") && iequals(trim_ows(header.value), "100-continue")) expects_continue = true;
    }

    buffer.erase(0, parsed.consumed);
    const int fd = connection->fd;
    auto request = std::make_unique<Request>(self.lock(), std::move(connection));
    request->method_ = std::move(head.method);
    request->target_ = std::move(head.target);
    request->headers_ = std::move(head.headers);
    request->http_1_0_ = head.http_1_0;
    request->keep_alive_ = keep_alive;
    if (chunked) {
        // A length beside a chunked body is a framing conflict: read the
        // chunks and close the connection after the answer.
        request->body_kind_ = Request::BodyKind::chunked;
        if (length) request->keep_alive_ = false;
    } else if (length && *length > 0) {
        request->body_kind_ = Request::BodyKind::length;
        request->remaining_ = *length;
        request->declared_length_ = length;
    } else if (length) {
        request->declared_length_ = length;
    }
    request->expects_continue_ = expects_continue && !head.http_1_0 && request->body_kind_ != Request::BodyKind::none;

    std::lock_guard lock(mutex_);
    busy_.insert(fd);
    ready_.push_back(std::move(request));
    ready_changed_.notify_one();
}

void ServerCore::run() {
    std::vector<std::unique_ptr<Connection>> connections;
    std::vector<pollfd> polled;
    std::array<char, 16 * 1024> scratch{};
    auto drop_closed = [&] {
        std::erase_if(connections, [](const auto& c) { return !c; });
    };
    for (;;) {
        bool accepting = false;
        {
            std::lock_guard lock(mutex_);
            if (shut_) break;
            for (auto& c : returned_) connections.push_back(std::move(c));
            returned_.clear();
            accepting = open_ < limits.max_connections;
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

        polled.clear();
        polled.push_back({wake_fd, POLLIN, 0});
        polled.push_back({accepting ? listen_fd : -1, POLLIN, 0});
        auto earliest = Clock::time_point::max();
        for (const auto& c : connections) {
            polled.push_back({c->fd, POLLIN, 0});
            earliest = std::min(earliest, c->deadline);
        }
        int timeout = -1;
        if (earliest != Clock::time_point::max()) {
            const auto wait = std::chrono::ceil<std::chrono::milliseconds>(earliest - now).count();
            timeout = static_cast<int>(std::clamp<long long>(wait, 0, 60'000));
        }
        if (::poll(polled.data(), polled.size(), timeout) < 0) continue;  // EINTR, or try again

        if (polled[0].revents) {
            std::uint64_t count = 0;
            [[maybe_unused]] const ssize_t n = ::read(wake_fd, &count, sizeof count);
        }
        const std::size_t polled_connections = connections.size();
        for (std::size_t i = 0; i < polled_connections; ++i) {
            if (!polled[i + 2].revents) continue;
            auto& c = connections[i];
            if (c->lingering) {
                ssize_t n;
                while ((n = ::recv(c->fd, scratch.data(), scratch.size(), 0)) > 0) {
                }
                if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) close_connection(c);
                continue;
            }
            const ssize_t n = ::recv(c->fd, scratch.data(), scratch.size(), 0);
            if (n > 0) {
                c->buffer.append(scratch.data(), static_cast<std::size_t>(n));
                take_head(c);
            } else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
                close_connection(c);
            }
        }
        drop_closed();

        if (polled[1].revents) {
            for (;;) {
                {
                    std::lock_guard lock(mutex_);
                    if (open_ >= limits.max_connections) break;
                }
                const int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
                if (fd < 0) break;  // none waiting, or a failure the next round retries
                auto c = std::make_unique<Connection>();
                c->fd = fd;
                c->deadline = Clock::now() + limits.head_timeout;
                {
                    std::lock_guard lock(mutex_);
                    ++open_;
                }
                connections.push_back(std::move(c));
            }
        }
    }
    for (auto& c : connections) close_connection(c);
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
        for (auto& c : returned_) {
            ::close(c->fd);
            --open_;
        }
        returned_.clear();
    }
    ready_changed_.notify_all();
    wake();
    if (poller.joinable()) poller.join();
    if (listen_fd >= 0) {
        ::close(listen_fd);
        listen_fd = -1;
    }
    // `waiting` drops its requests here, closing their connections.
}

// ---- Server ----

Server::Server(std::shared_ptr<ServerCore> core) : core_(std::move(core)) {}

Server::~Server() { core_->shut_down(); }

std::variant<std::shared_ptr<Server>, std::string> Server::listen_ipv4_any(std::uint16_t port, Limits limits) {
    auto core = std::make_shared<ServerCore>(limits);
    core->self = core;
    core->listen_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (core->listen_fd < 0) return os_error_text(errno);
    const int on = 1;
    ::setsockopt(core->listen_fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    address.sin_port = htons(port);
    if (::bind(core->listen_fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) < 0 ||
        ::listen(core->listen_fd, SOMAXCONN) < 0) {
        return os_error_text(errno);
    }
    socklen_t size = sizeof address;
    if (::getsockname(core->listen_fd, reinterpret_cast<sockaddr*>(&address), &size) < 0) return os_error_text(errno);
    core->port = ntohs(address.sin_port);
    core->wake_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (core->wake_fd < 0) return os_error_text(errno);
    try {
        core->poller = std::thread([raw = core.get()] { raw->run(); });
    } catch (const std::system_error& e) {
        return std::string(e.what());
    }
    return std::shared_ptr<Server>(new Server(std::move(core)));
}

std::uint16_t Server::port() const { return core_->port; }

std::unique_ptr<Request> Server::next_request() { return core_->next_request(); }

void Server::unblock() { core_->unblock(); }

void Server::shut_down() { core_->shut_down(); }

}  // namespace quibbet::http
