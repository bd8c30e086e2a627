// The rules the capture server holds its clients to, on plain numbers and
// times: the pace of a body under the server's own limits, and which
// connection gives way when every slot is taken.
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

TEST(ChooseToClose, QuietConnectionsAndPeersOverTheirShareGiveWay) {
    const auto now = Clock::time_point{} + 1h;
    constexpr std::uint32_t phone = 0x0A000002;
    constexpr std::uint32_t other = 0x0A000003;
    auto seat = [&](std::uint32_t peer, std::chrono::milliseconds quiet, bool may_close = true) {
        return http::Occupant{peer, now - quiet, may_close};
    };
    auto many = [&](std::uint32_t peer, int count, std::chrono::milliseconds quiet, bool may_close = true) {
        return std::vector<http::Occupant>(static_cast<std::size_t>(count), seat(peer, quiet, may_close));
    };
    auto join = [](std::vector<http::Occupant> a, const std::vector<http::Occupant>& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    struct Row {
        const char* why;
        std::vector<http::Occupant> occupants;
        std::optional<std::size_t> closed;
    };
    const std::vector<Row> rows = {
        {"all busy lately: the newcomer waits", many(phone, 4, 500ms), {}},
        {"the one quiet long enough", {seat(phone, 500ms), seat(phone, 3s), seat(phone, 1s)}, 1},
        {"the quietest of those quiet long enough", {seat(phone, 5s), seat(phone, 9s), seat(phone, 3s)}, 1},
        {"never one a worker holds or one being answered", {seat(phone, 30s, false), seat(phone, 3s)}, 1},
        {"nothing but held ones", many(phone, 3, 30s, false), {}},
        {"a peer over its share before a quiet phone",
         join({seat(phone, 20s)}, join(many(other, 16, 100ms), {seat(other, 200ms)})), 17},
        {"a peer at its share keeps its connections", join({seat(phone, 20s)}, many(other, 16, 100ms)), 0},
        {"of two peers over their share, the one holding more",
         join(many(phone, 17, 100ms), join(many(other, 20, 50ms), {})), 17},
        {"a peer over its share whose connections are all held",
         join({seat(phone, 3s)}, many(other, 20, 1s, false)), 0},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(http::choose_to_close(row.occupants, now, 16, 2s), row.closed) << row.why;
    }
}

}  // namespace
}  // namespace quibbet::testing
