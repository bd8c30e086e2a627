#include "inference/beam.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <numeric>

// QUIBBET_PORTABLE_KERNELS builds the plain loops alone.
#if defined(__x86_64__) && !defined(QUIBBET_PORTABLE_KERNELS)
#include <immintrin.h>
#endif

namespace quibbet::inference {

namespace {

// The pairwise summation of value(begin) ... value(begin + n - 1), the
// values made as they are added, so that a row's exponentials are summed
// without being stored.
template <class Value>
double pairwise_sum_of(std::size_t begin, std::size_t n, const Value& value) {
    if (n < 8) {
        double sum = 0.0;
        for (std::size_t i = 0; i < n; ++i) sum += value(begin + i);
        return sum;
    }
    if (n <= 128) {
        double a[8];
        for (std::size_t j = 0; j < 8; ++j) a[j] = value(begin + j);
        std::size_t block = 8;
        for (; block + 8 <= n; block += 8) {
            for (std::size_t j = 0; j < 8; ++j) a[j] += value(begin + block + j);
        }
        double total = ((a[0] + a[1]) + (a[2] + a[3])) + ((a[4] + a[5]) + (a[6] + a[7]));
        for (std::size_t i = block; i < n; ++i) total += value(begin + i);
        return total;
    }
    const std::size_t half = (n / 2) / 8 * 8;
    const double left = pairwise_sum_of(begin, half, value);
    return left + pairwise_sum_of(begin + half, n - half, value);
}

}  // namespace

double pairwise_sum(std::span<const double> values) {
    return pairwise_sum_of(0, values.size(), [&](std::size_t i) { return values[i]; });
}

TokenIds banned_ngram_tokens(std::span<const std::int64_t> prefix, std::uint64_t n) {
    const std::size_t length = prefix.size();
    if (n == 0 || length + 1 < n) return {};
    if (length < n) return {};  // no n-gram complete yet
    const std::size_t key_size = static_cast<std::size_t>(n - 1);
    const auto key = prefix.subspan(length - key_size);
    TokenIds banned;
    for (std::size_t j = 0; j + n <= length; ++j) {
        if (std::equal(key.begin(), key.end(), prefix.begin() + static_cast<std::ptrdiff_t>(j))) {
            banned.push_back(prefix[j + key_size]);
        }
    }
    return banned;
}

namespace {

// The row's highest score as a double (NaN never wins), the first of equal
// highest ones: sixteen running maxima break the chain of comparisons, and a
// zero maximum, whose sign the order decides, is found again in order.
double row_maximum(const float* row, std::size_t count) {
    constexpr std::size_t lanes = 16;
    float m[lanes];
    std::size_t t = 0;
#if defined(__x86_64__) && !defined(QUIBBET_PORTABLE_KERNELS)
    // maxps(x, m) keeps m when x is NaN, as the plain loop does.
    __m128 m0 = _mm_set1_ps(-INFINITY), m1 = m0, m2 = m0, m3 = m0;
    for (; t + lanes <= count; t += lanes) {
        m0 = _mm_max_ps(_mm_loadu_ps(row + t), m0);
        m1 = _mm_max_ps(_mm_loadu_ps(row + t + 4), m1);
        m2 = _mm_max_ps(_mm_loadu_ps(row + t + 8), m2);
        m3 = _mm_max_ps(_mm_loadu_ps(row + t + 12), m3);
    }
    _mm_storeu_ps(m, m0);
    _mm_storeu_ps(m + 4, m1);
    _mm_storeu_ps(m + 8, m2);
    _mm_storeu_ps(m + 12, m3);
#else
    for (float& lane : m) lane = -INFINITY;
    for (; t + lanes <= count; t += lanes) {
        for (std::size_t k = 0; k < lanes; ++k) m[k] = row[t + k] > m[k] ? row[t + k] : m[k];
    }
#endif
    for (; t < count; ++t) m[0] = row[t] > m[0] ? row[t] : m[0];
    float highest = m[0];
    for (std::size_t k = 1; k < lanes; ++k) highest = m[k] > highest ? m[k] : highest;
    if (highest == 0.0f) {
        highest = -INFINITY;
        for (std::size_t i = 0; i < count; ++i) highest = row[i] > highest ? row[i] : highest;
    }
    return highest;
}

// Puts `c` into `best` (highest first, `kept` of at most `count` entries)
// after every entry of an equal score, which came earlier in index order;
// the lowest entry drops out of a full list. False when `c` is not taken.
bool keep_ranked(RankedCandidate* best, std::size_t& kept, std::size_t count, RankedCandidate c) {
    std::size_t at = kept;
    while (at > 0 && c.score > best[at - 1].score) --at;
    if (at == count) return false;
    for (std::size_t k = std::min(kept, count - 1); k > at; --k) best[k] = best[k - 1];
    best[at] = c;
    if (kept < count) ++kept;
    return true;
}

// The row's first `count` candidates in the stable order: the candidate
// scores are ((x - l) - m) + s_b, or minus infinity plus s_b for a banned
// token (`banned`: ascending, each below V). While there is room every score
// enters; then only one above the lowest kept, since an equal one comes
// later in index order.
std::size_t select_row(const float* row, std::size_t V, double m, double l, double sb,
                       std::span<const std::size_t> banned, std::size_t first_index, std::size_t count,
                       RankedCandidate* best, bool& met_nan) {
    auto score = [&](std::size_t t) { return ((static_cast<double>(row[t]) - l) - m) + sb; };
    const double banned_score = -std::numeric_limits<double>::infinity() + sb;
    std::size_t kept = 0;
    bool nan = false;
    std::size_t t = 0;
    auto banned_at = banned.begin();
    for (; t < V && kept < count; ++t) {
        const bool is_banned = banned_at != banned.end() && *banned_at == t;
        if (is_banned) ++banned_at;
        const double c = is_banned ? banned_score : score(t);
        if (std::isnan(c)) {
            nan = true;
            continue;
        }
        keep_ranked(best, kept, count, {c, first_index + t});
    }
    if (t == V) {
        met_nan = nan;
        return kept;
    }
    // The rest: a banned token's score never rises above a kept one (minus
    // infinity, or NaN with the whole row). With a row sum that is a number
    // (so m and l are finite, every x is at most m and no x is NaN) and s_b
    // below plus infinity, no candidate is NaN, and a candidate's score never
    // falls as its x rises (each rounding keeps the order): an x at most the
    // x of the lowest kept candidate cannot beat it, and whole blocks of such
    // x are passed over.
    const bool plain = !std::isnan(l) && sb < std::numeric_limits<double>::infinity();
    double lowest = best[kept - 1].score;
    // x of the lowest kept candidate; minus infinity when it is a banned one.
    auto lowest_x = [&] {
        const std::size_t t_low = best[kept - 1].index - first_index;
        return std::binary_search(banned.begin(), banned.end(), t_low) ? -INFINITY : row[t_low];
    };
    float floor_x = plain ? lowest_x() : 0.0f;
    auto consider = [&](std::size_t from, std::size_t to) {
        if (!plain) {
            for (std::size_t u = from; u < to; ++u) {
                const double c = score(u);
                nan |= c != c;
                if (c > lowest) {
                    keep_ranked(best, kept, count, {c, first_index + u});
                    lowest = best[kept - 1].score;
                }
            }
            return;
        }
        constexpr std::size_t block = 16;
        std::size_t u = from;
        while (u < to) {
            const std::size_t end = std::min(to, u + block);
            int above = end < u + block;
            if (!above) {
                for (std::size_t k = 0; k < block; ++k) above |= row[u + k] > floor_x;
            }
            if (above) {
                for (std::size_t k = u; k < end; ++k) {
                    if (!(row[k] > floor_x)) continue;
                    const double c = score(k);
                    if (c > lowest) {
                        keep_ranked(best, kept, count, {c, first_index + k});
                        lowest = best[kept - 1].score;
                        floor_x = lowest_x();
                    }
                }
            }
            u = end;
        }
    };
    for (; banned_at != banned.end(); ++banned_at) {
        consider(t, *banned_at);
        if (!plain) nan |= std::isnan(banned_score);
        t = *banned_at + 1;
    }
    consider(t, V);
    met_nan = nan;
    return kept;
}

}  // namespace

bool add_hypothesis(FinishedHypotheses& list, TokenIds tokens, double score, std::uint64_t length) {
    const double s = score / std::pow(static_cast<double>(length), list.length_penalty);
    const bool had_room = list.entries.size() < list.num_beams;
    if (!(had_room || s > list.worst_score)) return true;
    list.entries.push_back({s, std::move(tokens)});
    if (had_room) {
        if (!std::isnan(s) && s <= list.worst_score) list.worst_score = s;
        return true;
    }
    // A full list drops its lowest entry, the earliest of equal lowest.
    std::vector<std::size_t> order(list.entries.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    for (const Hypothesis& h : list.entries) {
        if (std::isnan(h.score)) return false;
    }
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return list.entries[a].score < list.entries[b].score; });
    const std::size_t lowest = order[0];
    list.worst_score = list.entries[order[1]].score;
    list.entries.erase(list.entries.begin() + static_cast<std::ptrdiff_t>(lowest));
    return true;
}

bool rank_candidates(const std::vector<std::vector<float>>& rows, std::span<const float> beam_scores,
                     const std::vector<TokenIds>& banned, std::size_t count, std::vector<RankedCandidate>& best,
                     RankingSpace& space) {
    best.clear();
    const std::size_t n = rows.size();
    if (n == 0 || count == 0) return true;
    const std::size_t V = rows[0].size();
    space.row_best.resize(count);
    best.resize(count);
    std::size_t kept = 0;
    bool nan = false;
    for (std::size_t b = 0; b < n; ++b) {
        auto& sorted = space.banned;
        sorted.clear();
        for (std::int64_t token : banned[b]) {
            if (token >= 0 && static_cast<std::uint64_t>(token) < V) sorted.push_back(static_cast<std::size_t>(token));
        }
        std::sort(sorted.begin(), sorted.end());
        sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
        const float* row = rows[b].data();
        const double m = row_maximum(row, V);
        const double l = std::log(
            pairwise_sum_of(0, V, [&](std::size_t t) { return std::exp(static_cast<double>(row[t]) - m); }));
        bool row_nan = false;
        const std::size_t row_kept =
            select_row(row, V, m, l, beam_scores[b], sorted, b * V, count, space.row_best.data(), row_nan);
        nan |= row_nan;
        // The row's first `count` hold every candidate of the whole step's
        // first `count` from that row; merged in row order, equal scores
        // stay in index order.
        for (std::size_t k = 0; k < row_kept; ++k) {
            if (!keep_ranked(best.data(), kept, count, space.row_best[k])) break;
        }
    }
    best.resize(kept);
    return !nan;
}

Result<TokenIds> beam_search(const StepFunction& step, const BeamConfig& config) {
    if (config.num_beams == 0) return Error{"beam search needs at least one beam"};
    const std::size_t num_beams = static_cast<std::size_t>(config.num_beams);
    std::vector<TokenIds> prefixes(num_beams, TokenIds{config.start});
    std::vector<float> beam_scores(num_beams, -1e9f);
    beam_scores[0] = 0.0f;
    FinishedHypotheses finished;
    finished.num_beams = config.num_beams;
    finished.length_penalty = config.length_penalty;

    bool done = false;
    struct BeamCandidate {
        double score;
        std::int64_t token;
        std::size_t parent;
    };
    // Only the first 2 x num_beams of the step's full stable order are ever
    // looked at, so only those are kept.
    std::vector<RankedCandidate> ranked;
    RankingSpace space;
    std::vector<TokenIds> banned;
    std::vector<TokenIds> next;
    std::vector<float> next_scores;
    std::vector<BeamCandidate> chosen;
    for (;;) {
        StepResult result = step(prefixes);
        if (!result.ok()) return Error{result.error()};
        const auto& rows = result.value().rows;
        const std::size_t n = prefixes.size();
        if (rows.size() != n) {
            return Error{"decoder returned " + std::to_string(rows.size()) + " rows for " + std::to_string(n) +
                   " prefixes"};
        }
        const std::size_t V = rows[0].size();
        if (V == 0) return Error{"decoder returned empty score rows"};
        for (const auto& row : rows) {
            if (row.size() != V) return Error{"decoder rows differ in length"};
        }
        const std::size_t L = prefixes[0].size();

        const std::size_t examine = std::min(n * V, 2 * num_beams);
        banned.resize(n);
        for (std::size_t b = 0; b < n; ++b) banned[b] = banned_ngram_tokens(prefixes[b], config.no_repeat_ngram_size);
        if (!rank_candidates(rows, beam_scores, banned, examine, ranked, space)) {
            return Error{"beam search met a NaN score"};
        }

        chosen.clear();
        for (std::size_t r = 0; r < ranked.size() && chosen.size() < num_beams; ++r) {
            const std::size_t i = ranked[r].index;
            const auto token = static_cast<std::int64_t>(i % V);
            const std::size_t parent = i / V;
            if (token == config.eos) {
                if (r < num_beams && !add_hypothesis(finished, prefixes[parent], ranked[r].score, L)) {
                    return Error{"beam search met a NaN score"};
                }
                continue;
            }
            chosen.push_back({ranked[r].score, token, parent});
        }
        done = config.early_stopping && finished.entries.size() >= config.num_beams;
        if (chosen.empty()) break;
        next.resize(chosen.size());
        next_scores.resize(chosen.size());
        for (std::size_t k = 0; k < chosen.size(); ++k) {
            next[k] = prefixes[chosen[k].parent];
            next[k].push_back(chosen[k].token);
            next_scores[k] = static_cast<float>(chosen[k].score);
        }
        prefixes.swap(next);
        beam_scores.swap(next_scores);
        if (done) break;
        if (L + 1 >= config.max_length) break;
    }
    if (!done) {
        for (std::size_t b = 0; b < prefixes.size(); ++b) {
            if (!add_hypothesis(finished, prefixes[b], static_cast<double>(beam_scores[b]), prefixes[b].size() - 1)) {
                return Error{"beam search met a NaN score"};
            }
        }
    }
    if (finished.entries.empty()) return Error{"beam search produced no hypothesis"};
    const Hypothesis* best = &finished.entries[0];
    for (const Hypothesis& h : finished.entries) {
        if (h.score > best->score) best = &h;
    }
    return best->tokens;
}

}  // namespace quibbet::inference
