#include "camera_server/http_rules.hpp"

#include <algorithm>
#include <unordered_map>

namespace quibbet::http {

std::optional<std::string_view> BodyPace::check(Clock::time_point now) {
    if (now >= end_) return late_text;
    if (now < window_end_) return std::nullopt;
    if (in_window_ < min_bytes_) return slow_text;
    in_window_ = 0;
    window_end_ = now + window_;
    return std::nullopt;
}

std::optional<std::size_t> choose_to_close(std::span<const Occupant> occupants, Clock::time_point now,
                                           std::size_t per_peer, std::chrono::milliseconds quiet_after) {
    std::unordered_map<std::uint32_t, std::size_t> held;
    for (const auto& o : occupants) ++held[o.peer];
    std::optional<std::size_t> over;   // of a peer over its share
    std::optional<std::size_t> quiet;  // quiet long enough
    for (std::size_t i = 0; i < occupants.size(); ++i) {
        const Occupant& o = occupants[i];
        if (!o.may_close) continue;
        const std::size_t count = held[o.peer];
        if (count > per_peer) {
            const std::size_t best = over ? held[occupants[*over].peer] : 0;
            if (count > best || (count == best && o.last_heard < occupants[*over].last_heard)) over = i;
        }
        if (now - o.last_heard >= quiet_after && (!quiet || o.last_heard < occupants[*quiet].last_heard)) quiet = i;
    }
    return over ? over : quiet;
}

}  // namespace quibbet::http
