// The capture servers' standard-error lines keep a bounded rate, and tell
// how many they left out.
#include <gtest/gtest.h>

#include <vector>

#include "camera_server/camera_log.hpp"

namespace quibbet::testing {
namespace {

using namespace std::chrono_literals;

// Drives a LineBudget with a burst of 3 lines and 2 more per second through a table of times,
// checking for each turn whether the line may be written and how many were dropped before it.
// Times are passed in, so nothing sleeps, and the rows share one budget, so their order matters.
TEST(LineBudget, ABurstThenAFewASecondAndTheCountOfTheRest) {
    const auto start = LineBudget::Clock::time_point{} + 1h;
    LineBudget budget(3, 2);
    struct Row {
        const char* why;
        std::chrono::milliseconds at;
        bool write;
        std::size_t left_out;
        LineKind kind = LineKind::may_be_left_out;
    };
    // Counted in tokens: three lines empty the burst, and by 600ms about 1.2 tokens are back, so
    // one line is written and reports the 2 dropped. By 60s the budget is full again, but at 3,
    // not more.
    const std::vector<Row> rows = {
        {"the burst, 1", 0ms, true, 0},
        {"the burst, 2", 0ms, true, 0},
        {"the burst, 3", 1ms, true, 0},
        {"past the burst", 2ms, false, 0},
        {"still past it", 100ms, false, 0},
        {"half a second later, one more, after the count", 600ms, true, 2},
        {"at once again: left out", 601ms, false, 0},
        {"a long quiet fills the burst again", 60s, true, 1},
        {"the burst, again", 60s, true, 0},
        {"and again", 60s, true, 0},
        {"past it", 60s, false, 0},
        {"past it, a line never left out: written, after the count", 60s, true, 1, LineKind::never_left_out},
        {"it borrowed nothing: half a second on, one more", 60500ms, true, 0},
        {"a second on, a line never left out takes one of the two tokens", 61500ms, true, 0,
         LineKind::never_left_out},
        {"the other token", 61500ms, true, 0},
        {"none left", 61500ms, false, 0},
    };
    for (const auto& row : rows) {
        const auto turn = budget.take(start + row.at, row.kind);
        EXPECT_EQ(turn.write, row.write) << row.why;
        EXPECT_EQ(turn.left_out, row.left_out) << row.why;
    }
    // The last row's refusal is still unreported; taking the count also resets it.
    EXPECT_EQ(budget.take_left_out(), 1u);
    EXPECT_EQ(budget.take_left_out(), 0u);
    EXPECT_EQ(left_out_line(9432), "camera: left out 9432 more lines");
}

}  // namespace
}  // namespace quibbet::testing
