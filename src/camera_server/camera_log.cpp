#include "camera_server/camera_log.hpp"

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <utility>

namespace quibbet {
namespace {

// A phone that sends a bad photo now and then gets every line; a client
// failing requests as fast as it can gets about five a second.
constexpr std::size_t burst = 20;
constexpr std::size_t per_second = 5;

// One budget for the process, as there is one standard error for it.
std::mutex log_mutex;
LineBudget log_budget(burst, per_second);

void write_line(std::string line) {
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

}  // namespace

LineBudget::Turn LineBudget::take(Clock::time_point now, LineKind kind) {
    if (tokens_ < 0) {
        tokens_ = static_cast<double>(burst_);
    } else {
        const std::chrono::duration<double> passed = now - last_;
        tokens_ = std::min(static_cast<double>(burst_), tokens_ + passed.count() * static_cast<double>(per_second_));
    }
    last_ = now;
    if (tokens_ >= 1) {
        tokens_ -= 1;
    } else if (kind == LineKind::may_be_left_out) {
        ++left_out_;
        return {};
    }
    // The count goes first, so the log reads in the order things happened.
    return {true, take_left_out()};
}

std::size_t LineBudget::take_left_out() { return std::exchange(left_out_, 0); }

std::string left_out_line(std::size_t count) { return "camera: left out " + std::to_string(count) + " more lines"; }

void camera_log_line(std::string line, LineKind kind) {
    std::lock_guard lock(log_mutex);
    const auto turn = log_budget.take(LineBudget::Clock::now(), kind);
    if (!turn.write) return;
    if (turn.left_out > 0) write_line(left_out_line(turn.left_out));
    write_line(std::move(line));
}

void camera_log_flush() {
    std::lock_guard lock(log_mutex);
    if (const std::size_t count = log_budget.take_left_out(); count > 0) write_line(left_out_line(count));
}

}  // namespace quibbet
