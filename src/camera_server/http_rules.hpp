#pragma once
// The rules the capture server's HTTP server holds its clients to, apart
// from sockets, so that each is tested with plain numbers and times: the
// pace a request body must keep, which connection gives way to a newcomer
// when every connection slot is taken, and which body gives up its memory
// when another waits for it.
#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <tuple>

namespace quibbet::http {

using Clock = std::chrono::steady_clock;

inline constexpr std::string_view late_text = "the body did not arrive within the time allowed";
inline constexpr std::string_view slow_text = "the body arrived too slowly";
inline constexpr std::string_view gave_way_text = "the body came too slowly while another waited for memory";

// The pace of one request body, counted from the end of its head: at least
// `min_bytes` in every `window` until it is whole (so a body with less than
// that left must end within the window), and the whole within `total`.
// While the server holds the body back (no memory for it), its window
// stands still: nobody is held to a pace the server keeps them from.
class BodyPace {
public:
    BodyPace(std::chrono::milliseconds window, std::uint64_t min_bytes, std::chrono::milliseconds total,
             Clock::time_point start)
        : window_(window), min_bytes_(min_bytes), end_(start + total), window_end_(start + window) {}

    void received(std::uint64_t bytes) { in_window_ += bytes; }

    // The server stops taking the body in, and takes it in again.
    void hold(Clock::time_point now);
    void go_on(Clock::time_point now);

    // Nothing while the unfinished body keeps its pace at `now`, else why
    // it does not. A window that has passed starts the next one.
    std::optional<std::string_view> check(Clock::time_point now);

    // When `check` has something to look at next.
    Clock::time_point next_check() const { return held_since_ ? end_ : std::min(end_, window_end_); }

private:
    std::chrono::milliseconds window_;
    std::uint64_t min_bytes_;
    Clock::time_point end_;
    Clock::time_point window_end_;
    std::uint64_t in_window_ = 0;
    std::optional<Clock::time_point> held_since_;
};

// The bytes a body took in lately: over the last `span`, counted in
// quarters of it (so a quarter's worth may already have been let go).
class RecentBytes {
public:
    RecentBytes(std::chrono::milliseconds span, Clock::time_point start)
        : quarter_(span / quarters), quarter_start_(start) {}

    void add(std::uint64_t bytes, Clock::time_point now);
    std::uint64_t lately(Clock::time_point now);

private:
    static constexpr std::size_t quarters = 4;
    void advance(Clock::time_point now);

    std::chrono::milliseconds quarter_;
    Clock::time_point quarter_start_;
    std::array<std::uint64_t, quarters> counts_{};
    std::size_t current_ = 0;
};

// An open connection, as the choice of one to close sees it.
struct Occupant {
    std::uint32_t peer = 0;        // the IPv4 address of the other end
    Clock::time_point last_heard;  // when it opened, or last moved a byte either way
    bool held = false;             // by a worker: never closed
    bool fresh = false;            // accepted this very turn: not closed before it is heard
    bool answering = false;        // an answer is going out on it
    bool turned_away = false;      // it has only ever asked for what does not exist
    // When the request head it is sending began (its first byte, or its
    // opening); nothing when it is not sending one.
    std::optional<Clock::time_point> head_begun;
    // Since when the server holds its body back for want of memory: its
    // quiet clock stands still meanwhile, as the body's pace does.
    std::optional<Clock::time_point> held_back_since;
};

// The limits that choose who gives way, as the server holds them (Limits in
// http_server.hpp).
struct GiveWay {
    std::size_t per_peer;
    std::chrono::milliseconds quiet_after;
    std::chrono::milliseconds slow_head_after;
};

// When every slot is taken and a newcomer waits: the connection that gives
// way, or nothing (the newcomer waits on). In this order: one that has only
// asked for what does not exist (it is closing anyway); one of a peer that
// holds more than `per_peer` connections, its quietest (of the peer holding
// the most, when several do); the request head begun the longest ago, once
// it has taken `slow_head_after` (a phone sends its head at once), whoever
// sends it; else the connection quiet the longest, once it has been quiet
// `quiet_after`. A connection being answered gives way only in the first
// and last cases. The time a body is held back for memory does not count
// as quiet.
std::optional<std::size_t> choose_to_close(std::span<const Occupant> occupants, Clock::time_point now,
                                           const GiveWay& rules);

// When `choose_to_close` next may find one, if time alone can bring it (a
// body held back for memory goes quiet only once it is taken in again).
std::optional<Clock::time_point> next_to_give_way(std::span<const Occupant> occupants, const GiveWay& rules);

// A body being received, as the choice of one to cut off sees it.
struct BodyHolder {
    std::size_t memory = 0;        // of the shared budget it holds
    std::uint64_t lately = 0;      // bytes it took in lately (RecentBytes)
    bool waiting = false;          // itself held back for memory
    bool served = false;           // the body the memory is being freed for
};

// When a body has waited for memory long enough: the body that gives up
// its memory and is cut off, or nothing. Of the bodies holding memory,
// those being taken in first, the one that took in the least lately (the
// one holding the most, of equals); never the one being served.
std::optional<std::size_t> choose_body_to_cut(std::span<const BodyHolder> holders);

}  // namespace quibbet::http
