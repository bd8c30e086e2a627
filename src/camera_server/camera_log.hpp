#pragma once
// The capture servers' standard-error lines, at a bounded rate: a client
// can make a server refuse thousands of requests a second, each worth a
// line, and the log must not grow with them. Up to `burst` lines go out at
// once, then `per_second`; the lines left out are counted, and their number
// goes out as one line before the next line that is written, or when a
// server stops. A line that is never left out (a server stopping on a
// failure) goes out past the budget too.
#include <chrono>
#include <cstddef>
#include <string>

namespace quibbet {

enum class LineKind { may_be_left_out, never_left_out };

class LineBudget {
public:
    using Clock = std::chrono::steady_clock;

    LineBudget(std::size_t burst, std::size_t per_second) : burst_(burst), per_second_(per_second) {}

    struct Turn {
        bool write = false;          // the line goes out
        std::size_t left_out = 0;    // lines left out before it, to be told of first
    };
    // For one line at `now`. A line never left out takes a token when there
    // is one, and goes out all the same when there is none.
    Turn take(Clock::time_point now, LineKind kind = LineKind::may_be_left_out);
    // The lines left out and not yet told of; the count starts again.
    std::size_t take_left_out();

private:
    std::size_t burst_;
    std::size_t per_second_;
    double tokens_ = -1;  // none counted yet: a full burst
    Clock::time_point last_{};
    std::size_t left_out_ = 0;
};

// "camera: left out N more lines"
std::string left_out_line(std::size_t count);

// Writes the line (and its newline) to standard error whole, within the
// process's budget of camera lines unless it is never left out.
void camera_log_line(std::string line, LineKind kind = LineKind::may_be_left_out);
// Tells of the lines left out so far, if any.
void camera_log_flush();

}  // namespace quibbet
