/*
 * Judges whether a body is too slow, which connection should close and which body should be cut
 * off, from times and counts the caller passes in; no clock is read here. BodyPace and RecentBytes
 * carry state from call to call and expect times that do not run backwards. The choosing functions
 * keep no state and answer with an index into the span they were given. next_to_give_way mirrors
 * the time limits of choose_to_close, so the two must change together.
 */
#include "camera_server/http_rules.hpp"

#include <numeric>
#include <unordered_map>

namespace quibbet::http {

void BodyPace::hold(Clock::time_point now) {
    if (!held_since_) held_since_ = now;
}

void BodyPace::go_on(Clock::time_point now) {
    if (!held_since_) return;
    // Only the window shifts: one due at 10 s and held from 4 s to 9 s now ends at 15 s. end_
    // stays, so the total time runs on during a hold.
    window_end_ += now - *held_since_;
    held_since_.reset();
}

std::optional<std::string_view> BodyPace::check(Clock::time_point now) {
    if (now >= end_) return late_text;
    if (held_since_ || now < window_end_) return std::nullopt;
    if (in_window_ < min_bytes_) return slow_text;
    in_window_ = 0;
    // Counted from now, not from the old end, so a late check does not shorten the next window.
    window_end_ = now + window_;
    return std::nullopt;
}

void RecentBytes::advance(Clock::time_point now) {
    // Clears each quarter as it is entered. With quarters of 250 ms, a call 600 ms after
    // quarter_start_ moves two steps and is then 100 ms into the current one.
    for (std::size_t passed = 0; now >= quarter_start_ + quarter_; ++passed) {
        if (passed == quarters) {
            // Idle longer than the whole span: start afresh at now.
            counts_.fill(0);
            quarter_start_ = now;
            return;
        }
        current_ = (current_ + 1) % quarters;
        counts_[current_] = 0;
        quarter_start_ += quarter_;
    }
}

void RecentBytes::add(std::uint64_t bytes, Clock::time_point now) {
    advance(now);
    counts_[current_] += bytes;
}

std::uint64_t RecentBytes::lately(Clock::time_point now) {
    advance(now);
    return std::accumulate(counts_.begin(), counts_.end(), std::uint64_t{0});
}

std::optional<std::size_t> choose_to_close(std::span<const Occupant> occupants, Clock::time_point now,
                                           const GiveWay& rules) {
    // Held and fresh connections count towards their peer's share, though the loop below skips
    // them as candidates.
    std::unordered_map<std::uint32_t, std::size_t> held_by_peer;
    for (const auto& o : occupants) ++held_by_peer[o.peer];
    std::optional<std::size_t> turned_away;  // the quietest of those
    std::optional<std::size_t> over;         // of a peer over its share
    std::optional<std::size_t> slow_head;    // begun the longest ago
    std::optional<std::size_t> quiet;        // quiet long enough
    // Its quiet clock stands still while its body is held back for memory.
    auto quiet_for = [&](const Occupant& o) { return o.held_back_since.value_or(now) - o.last_heard; };
    auto quieter = [&](std::optional<std::size_t> than, const Occupant& o) {
        return !than || quiet_for(o) > quiet_for(occupants[*than]);
    };
    for (std::size_t i = 0; i < occupants.size(); ++i) {
        const Occupant& o = occupants[i];
        if (o.held || o.fresh) continue;
        if (o.turned_away && quieter(turned_away, o)) turned_away = i;
        if (quiet_for(o) >= rules.quiet_after && quieter(quiet, o)) quiet = i;
        if (o.answering) continue;
        const std::size_t count = held_by_peer[o.peer];
        if (count > rules.per_peer) {
            // With per_peer at 4, a peer with 6 connections beats one with 5, whatever their quiet
            // times.
            const std::size_t best = over ? held_by_peer[occupants[*over].peer] : 0;
            if (count > best || (count == best && quieter(over, o))) over = i;
        }
        if (o.head_begun && now - *o.head_begun >= rules.slow_head_after &&
            (!slow_head || *o.head_begun < *occupants[*slow_head].head_begun)) {
            slow_head = i;
        }
    }
    if (turned_away) return turned_away;
    if (over) return over;
    if (slow_head) return slow_head;
    return quiet;
}

std::optional<Clock::time_point> next_to_give_way(std::span<const Occupant> occupants, const GiveWay& rules) {
    std::optional<Clock::time_point> next;
    auto at = [&](Clock::time_point t) { next = next ? std::min(*next, t) : t; };
    for (const auto& o : occupants) {
        if (o.held) continue;
        if (!o.held_back_since) at(o.last_heard + rules.quiet_after);
        if (o.head_begun && !o.answering) at(*o.head_begun + rules.slow_head_after);
    }
    return next;
}

std::optional<std::size_t> choose_body_to_cut(std::span<const BodyHolder> holders) {
    std::optional<std::size_t> cut;
    for (std::size_t i = 0; i < holders.size(); ++i) {
        const BodyHolder& h = holders[i];
        // Cutting a body that holds no memory would free nothing.
        if (h.served || h.memory == 0) continue;
        if (!cut) {
            cut = i;
            continue;
        }
        const BodyHolder& c = holders[*cut];
        // Bodies being taken in first, then the least taken in lately, then the most memory.
        if (std::tuple(h.waiting, h.lately, c.memory) < std::tuple(c.waiting, c.lately, h.memory)) cut = i;
    }
    return cut;
}

}  // namespace quibbet::http
