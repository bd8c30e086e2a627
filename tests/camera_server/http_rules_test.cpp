// The rules the capture server holds its clients to, on plain numbers and
// times: the pace of a body under the server's own limits, which
// connection gives way when every slot is taken, and which body gives up
// its memory for another.
#include <gtest/gtest.h>

#include <vector>

#include "camera_server/http_rules.hpp"
#include "camera_server/http_server.hpp"

namespace quibbet::testing {
namespace {

using namespace std::chrono_literals;
using http::Clock;

constexpr std::uint64_t KiB = 1024;

// A body of `length` bytes (none: chunked, endless): `first` bytes with its
// head, then `step` bytes every `every`, none of them from `pause_at` for
// `pause`; judged by the server's default limits.
struct PaceRow {
    const char* why;
    std::optional<std::uint64_t> length;
    std::uint64_t first;
    std::uint64_t step;
    std::chrono::milliseconds every;
    std::string_view cut_off;  // empty: the body arrives whole
    std::chrono::seconds cut_by{};
    std::chrono::milliseconds pause_at{};
    std::chrono::milliseconds pause{};
};

TEST(BodyPace, TheServerCutsOffTricklesButNotSlowPhones) {
    const http::Limits limits;
    constexpr std::uint64_t MiB = KiB * KiB;
    const std::vector<PaceRow> rows = {
        {"16 KiB every 9.5 s", 40 * MiB, 16 * KiB, 16 * KiB, 9500ms, http::slow_text, 10s},
        {"16 KiB and then nothing", 40 * MiB, 16 * KiB, 0, 1000ms, http::slow_text, 10s},
        {"16 KiB every 5 s, chunked", {}, 16 * KiB, 16 * KiB, 5000ms, http::slow_text, 10s},
        {"2 MiB at once and then nothing", 10 * MiB, 2 * MiB, 0, 1000ms, http::slow_text, 20s},
        {"200 KB whose last 10 KB never come", 200'000, 190'000, 0, 1000ms, http::slow_text, 20s},
        {"200 KB whose last 10 KB come in the next window", 200'000, 190'000, 10'000, 15'000ms, ""},
        {"10 MB at 100 KB/s", 10'000'000, 0, 10'000, 100ms, ""},
        {"10 MB at 20 KB/s", 10'000'000, 0, 2'000, 100ms, ""},
        {"10 MB at 100 KB/s through a Wi-Fi stall of 8 s", 10'000'000, 0, 10'000, 100ms, "", {}, 25s, 8s},
        {"10 MB at 10 KB/s: past the body's time limit", 10'000'000, 0, 1'000, 100ms, http::late_text, 600s},
    };
    for (const auto& row : rows) {
        const auto start = Clock::time_point{} + 1h;
        http::BodyPace pace(limits.progress_window, limits.min_progress_bytes, limits.body_timeout, start);
        auto whole = [&](std::uint64_t received) { return row.length && received >= *row.length; };
        pace.received(row.first);
        std::uint64_t received = row.first;
        auto next_step = start + row.every;
        auto at = start;
        std::string_view outcome;
        while (!whole(received) && at < start + 2h) {
            // The next event: a step of bytes, or a look at the pace.
            at = std::min(next_step, pace.next_check());
            if (at == next_step) {
                const bool paused = at >= start + row.pause_at && at < start + row.pause_at + row.pause;
                const std::uint64_t n = paused ? 0 : row.length ? std::min(row.step, *row.length - received) : row.step;
                pace.received(n);
                received += n;
                next_step += row.every;
                if (whole(received)) break;
            }
            if (auto why = pace.check(at)) {
                outcome = *why;
                break;
            }
        }
        EXPECT_EQ(outcome, row.cut_off) << row.why;
        if (!row.cut_off.empty()) {
            EXPECT_LE(at, start + row.cut_by) << row.why;
        }
    }
}

// A body the server holds back for want of memory owes nothing meanwhile:
// its window stands still, and runs on from where it stopped. The time
// limit of the whole body still runs.
TEST(BodyPace, AHeldBodyOwesNothingWhileHeld) {
    const auto start = Clock::time_point{} + 1h;
    http::BodyPace pace(10s, 64 * KiB, 600s, start);
    pace.received(16 * KiB);
    pace.hold(start + 1s);
    EXPECT_EQ(pace.check(start + 40s), std::nullopt);
    EXPECT_EQ(pace.next_check(), start + 600s);
    pace.go_on(start + 40s);
    // 9 s of its window were left when it was held.
    EXPECT_EQ(pace.check(start + 48s), std::nullopt);
    EXPECT_EQ(pace.check(start + 49s), http::slow_text);

    http::BodyPace held(10s, 64 * KiB, 600s, start);
    held.hold(start);
    EXPECT_EQ(held.check(start + 600s), http::late_text);
}

TEST(RecentBytes, CountsWhatCameOverTheLastSpan) {
    const auto start = Clock::time_point{} + 1h;
    http::RecentBytes recent(2s, start);
    recent.add(16 * 1024 * KiB, start);
    EXPECT_EQ(recent.lately(start + 1s), 16 * 1024 * KiB);
    recent.add(70 * KiB, start + 1500ms);
    EXPECT_EQ(recent.lately(start + 2100ms), 70 * KiB);
    EXPECT_EQ(recent.lately(start + 4s), 0u);
    recent.add(1, start + 60s);
    EXPECT_EQ(recent.lately(start + 60s), 1u);
}

constexpr std::uint32_t phone = 0x0A000002;
constexpr std::uint32_t other = 0x0A000003;

// One open connection, as seen at `now`: quiet(3s).from(other).head(1s)...
struct Seat {
    std::uint32_t peer = phone;
    std::chrono::milliseconds quiet{};              // since it last moved a byte
    std::optional<std::chrono::milliseconds> head;  // how long its unfinished head has been coming
    std::optional<std::chrono::milliseconds> held_back;  // how long its body has been held back for memory
    bool held = false;
    bool fresh = false;
    bool answering = false;
    bool turned_away = false;

    Seat from(std::uint32_t p) const { return with([&](Seat& s) { s.peer = p; }); }
    Seat head_for(std::chrono::milliseconds h) const { return with([&](Seat& s) { s.head = h; }); }
    Seat held_by_worker() const { return with([](Seat& s) { s.held = true; }); }
    Seat accepted_now() const { return with([](Seat& s) { s.fresh = true; }); }
    Seat being_answered() const { return with([](Seat& s) { s.answering = true; }); }
    Seat only_turned_away() const { return with([](Seat& s) { s.turned_away = true; }); }
    Seat held_back_for(std::chrono::milliseconds h) const { return with([&](Seat& s) { s.held_back = h; }); }

private:
    template <typename F>
    Seat with(F&& change) const {
        Seat s = *this;
        change(s);
        return s;
    }
};

Seat quiet(std::chrono::milliseconds q) {
    Seat s;
    s.quiet = q;
    return s;
}

std::vector<http::Occupant> seats(Clock::time_point now, const std::vector<Seat>& list) {
    std::vector<http::Occupant> out;
    for (const auto& s : list) {
        http::Occupant o;
        o.peer = s.peer;
        o.last_heard = now - s.quiet;
        o.held = s.held;
        o.fresh = s.fresh;
        o.answering = s.answering;
        o.turned_away = s.turned_away;
        if (s.head) o.head_begun = now - *s.head;
        if (s.held_back) o.held_back_since = now - *s.held_back;
        out.push_back(o);
    }
    return out;
}

std::vector<Seat> times(int count, Seat seat) { return std::vector<Seat>(static_cast<std::size_t>(count), seat); }

std::vector<Seat> join(std::vector<Seat> a, const std::vector<Seat>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST(ChooseToClose, WhoGivesWayToANewcomer) {
    const auto now = Clock::time_point{} + 1h;
    const http::GiveWay rules{16, 2s, 1s};
    struct Row {
        const char* why;
        std::vector<Seat> occupants;
        std::optional<std::size_t> closed;
    };
    const std::vector<Row> rows = {
        {"all busy lately: the newcomer waits", times(4, quiet(500ms)), {}},
        {"the one quiet long enough", {quiet(500ms), quiet(3s), quiet(1s)}, 1},
        {"the quietest of those quiet long enough", {quiet(5s), quiet(9s), quiet(3s)}, 1},
        {"never one a worker holds", {quiet(30s).held_by_worker(), quiet(3s)}, 1},
        {"nothing but held ones", times(3, quiet(30s).held_by_worker()), {}},
        {"not one accepted this very turn", {quiet(30s).from(other).head_for(30s).accepted_now()}, {}},
        {"an answer that stopped moving, like any quiet connection", {quiet(100ms), quiet(3s).being_answered()}, 1},
        {"an answer still moving stays", {quiet(100ms).being_answered()}, {}},

        // A body the server holds back for memory: its quiet clock stands still.
        {"a body held back for memory is not quiet however long it waits",
         {quiet(30s).held_back_for(29s), quiet(500ms)}, {}},
        {"a body quiet before it was held back stays as quiet as it was",
         {quiet(30s).held_back_for(25s), quiet(3s)}, 0},
        {"a connection quiet longer than a held-back body was",
         {quiet(30s).held_back_for(27s), quiet(4s)}, 1},

        // Only ever asked for what is not here: first, however lately heard.
        {"one turned away before all else",
         join(times(17, quiet(100ms).from(other)), {quiet(9s), quiet(0ms).only_turned_away()}), 18},
        {"one turned away while its answer still goes out", {quiet(0ms).being_answered().only_turned_away()}, 0},
        {"of those turned away, the quietest",
         {quiet(100ms).only_turned_away(), quiet(300ms).only_turned_away()}, 1},

        // A peer over its share.
        {"a peer over its share before a quiet phone",
         join({quiet(20s)}, join(times(16, quiet(100ms).from(other)), {quiet(200ms).from(other)})), 17},
        {"a peer at its share keeps its connections", join({quiet(20s)}, times(16, quiet(100ms).from(other))), 0},
        {"of two peers over their share, the one holding more",
         join(times(17, quiet(100ms)), times(20, quiet(50ms).from(other))), 17},
        {"a peer over its share whose connections are all held",
         join({quiet(3s)}, times(20, quiet(1s).from(other).held_by_worker())), 0},
        {"a peer over its share keeps the answers going out",
         join({quiet(3s)}, times(17, quiet(100ms).from(other).being_answered())), 0},

        // Heads that keep coming, a byte at a time, are never quiet.
        {"a head coming for 1.5 s, whoever its peer",
         {quiet(100ms), quiet(200ms).from(other).head_for(1500ms)}, 1},
        {"of slow heads, the one begun longest ago",
         {quiet(0ms).head_for(1200ms), quiet(0ms).head_for(5s), quiet(0ms).head_for(2s)}, 1},
        {"a head begun just now waits its turn", times(3, quiet(100ms).head_for(300ms)), {}},
        {"a slow head before a quiet connection", {quiet(10s), quiet(100ms).head_for(1500ms)}, 1},
        {"a peer over its share before a slow head",
         join({quiet(0ms).head_for(9s)}, times(17, quiet(100ms).from(other))), 1},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(http::choose_to_close(seats(now, row.occupants), now, rules), row.closed) << row.why;
    }
}

// When every slot is taken and none can give way yet, the server waits
// until the first one can.
TEST(ChooseToClose, WhenOneMayGiveWay) {
    const auto now = Clock::time_point{} + 1h;
    const http::GiveWay rules{16, 2s, 1s};
    struct Row {
        const char* why;
        std::vector<Seat> occupants;
        std::optional<std::chrono::milliseconds> after;
    };
    const std::vector<Row> rows = {
        {"the quiet time of the one heard the longest ago", {quiet(500ms), quiet(1500ms)}, 500ms},
        {"a head's short time, before the quiet time", {quiet(0ms).head_for(300ms)}, 700ms},
        {"a connection accepted this turn counts", {quiet(0ms).head_for(0ms).accepted_now()}, 1s},
        {"held ones never", times(2, quiet(30s).held_by_worker()), {}},
        {"a body held back for memory not by time alone", {quiet(1s).held_back_for(900ms)}, {}},
        {"beside a body held back for memory, the other's quiet time",
         {quiet(1900ms).held_back_for(1800ms), quiet(500ms)}, 1500ms},
    };
    for (const auto& row : rows) {
        const auto next = http::next_to_give_way(seats(now, row.occupants), rules);
        ASSERT_EQ(next.has_value(), row.after.has_value()) << row.why;
        if (next) {
            EXPECT_EQ(*next - now, *row.after) << row.why;
        }
    }
}

// When a body has waited long enough for memory, the body holding memory
// that took in the least lately is cut off for it.
TEST(ChooseBodyToCut, TheSlowestHolderGivesUpItsMemory) {
    constexpr std::size_t MiB = 1024 * KiB;
    struct Row {
        const char* why;
        std::vector<http::BodyHolder> holders;
        std::optional<std::size_t> cut;
    };
    const std::vector<Row> rows = {
        {"a trickle holding 40 MiB, not the fast one",
         {{40 * MiB, 10 * MiB, false, false}, {40 * MiB, 70 * KiB, false, false}, {0, 0, true, true}}, 1},
        {"of equals lately, the one holding the most", {{16 * MiB, 0, false, false}, {40 * MiB, 0, false, false}}, 1},
        {"bodies being taken in before those waiting themselves",
         {{16 * MiB, 0, true, false}, {40 * MiB, 2 * MiB, false, false}}, 1},
        {"waiting ones when no other holds memory", {{16 * MiB, 0, true, true}, {16 * MiB, 0, true, false}}, 1},
        {"never the body being served", {{40 * MiB, 0, true, true}}, {}},
        {"none holding memory", {{0, 0, false, false}}, {}},
    };
    for (const auto& row : rows) EXPECT_EQ(http::choose_body_to_cut(row.holders), row.cut) << row.why;
}

}  // namespace
}  // namespace quibbet::testing
