#pragma once
// The rules the capture server's HTTP server holds its clients to, apart
// from sockets, so that each is tested with plain numbers and times: the
// pace a request body must keep, and which connection gives way to a
// newcomer when every connection slot is taken.
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace quibbet::http {

using Clock = std::chrono::steady_clock;

inline constexpr std::string_view late_text = "the body did not arrive within the time allowed";
inline constexpr std::string_view slow_text = "the body arrived too slowly";

// The pace of one request body, counted from the end of its head: at least
// `min_bytes` in every `window` until it is whole (so a body with less than
// that left must end within the window), and the whole within `total`.
class BodyPace {
public:
    BodyPace(std::chrono::milliseconds window, std::uint64_t min_bytes, std::chrono::milliseconds total,
             Clock::time_point start)
        : window_(window), min_bytes_(min_bytes), end_(start + total), window_end_(start + window) {}

    void received(std::uint64_t bytes) { in_window_ += bytes; }

    // Nothing while the unfinished body keeps its pace at `now`, else why
    // it does not. A window that has passed starts the next one.
    std::optional<std::string_view> check(Clock::time_point now);

    // When `check` has something to look at next.
    Clock::time_point next_check() const { return std::min(end_, window_end_); }

private:
    std::chrono::milliseconds window_;
    std::uint64_t min_bytes_;
    Clock::time_point end_;
    Clock::time_point window_end_;
    std::uint64_t in_window_ = 0;
};

// An open connection, as the choice of one to close sees it.
struct Occupant {
    std::uint32_t peer = 0;         // the IPv4 address of the other end
    Clock::time_point last_heard;   // when it opened, or last moved a byte either way
    bool may_close = false;         // false while a worker holds it or an answer is being sent on it
};

// When every slot is taken and a newcomer waits: the connection that gives
// way, or nothing (the newcomer waits on). A peer that holds more than
// `per_peer` connections gives up its quietest first, however recently it
// was heard (the peer holding the most, when several do); otherwise the
// connection quiet the longest goes, once it has been quiet `quiet_after`.
std::optional<std::size_t> choose_to_close(std::span<const Occupant> occupants, Clock::time_point now,
                                           std::size_t per_peer, std::chrono::milliseconds quiet_after);

}  // namespace quibbet::http
