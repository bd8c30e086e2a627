#include "inference/beam.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <numeric>

namespace quibbet::inference {

double pairwise_sum(std::span<const double> values) {
    const std::size_t n = values.size();
    if (n < 8) {
        double sum = 0.0;
        for (double v : values) sum += v;
        return sum;
    }
    if (n <= 128) {
        double a[8];
        for (std::size_t j = 0; j < 8; ++j) a[j] = values[j];
        std::size_t block = 8;
        for (; block + 8 <= n; block += 8) {
            for (std::size_t j = 0; j < 8; ++j) a[j] += values[block + j];
        }
        double total = ((a[0] + a[1]) + (a[2] + a[3])) + ((a[4] + a[5]) + (a[6] + a[7]));
        for (std::size_t i = block; i < n; ++i) total += values[i];
        return total;
    }
    const std::size_t half = (n / 2) / 8 * 8;
    return pairwise_sum(values.first(half)) + pairwise_sum(values.subspan(half));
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
// highest ones: four running maxima break the chain of comparisons, and a
// zero maximum, whose sign the order decides, is found again in order.
double row_maximum(const float* row, std::size_t count) {
    float m[4] = {-INFINITY, -INFINITY, -INFINITY, -INFINITY};
    std::size_t t = 0;
    for (; t + 4 <= count; t += 4) {
        for (std::size_t k = 0; k < 4; ++k) m[k] = row[t + k] > m[k] ? row[t + k] : m[k];
    }
    for (; t < count; ++t) m[0] = row[t] > m[0] ? row[t] : m[0];
    float highest = m[0];
    for (std::size_t k = 1; k < 4; ++k) highest = m[k] > highest ? m[k] : highest;
    if (highest == 0.0f) {
        highest = -INFINITY;
        for (std::size_t i = 0; i < count; ++i) highest = row[i] > highest ? row[i] : highest;
    }
    return highest;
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
    std::vector<double> exps;
    std::vector<double> scores;
    struct BeamCandidate {
        double score;
        std::int64_t token;
        std::size_t parent;
    };
    // The best candidates so far, highest first; equal scores keep index
    // order. Only the first 2 x num_beams of the full stable order are ever
    // looked at, and one pass over the scores in index order, keeping that
    // many, gives exactly those.
    struct Ranked {
        double score;
        std::size_t index;
    };
    std::vector<Ranked> ranked;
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
        ranked.clear();
        bool met_nan = false;
        exps.resize(V);
        scores.resize(V);
        for (std::size_t b = 0; b < n; ++b) {
            const float* row = rows[b].data();
            const double m = row_maximum(row, V);
            for (std::size_t t = 0; t < V; ++t) exps[t] = std::exp(static_cast<double>(row[t]) - m);
            const double l = std::log(pairwise_sum(exps));
            const double sb = beam_scores[b];
            double* out = scores.data();
            for (std::size_t t = 0; t < V; ++t) out[t] = ((static_cast<double>(row[t]) - l) - m) + sb;
            for (std::int64_t token : banned_ngram_tokens(prefixes[b], config.no_repeat_ngram_size)) {
                if (token >= 0 && static_cast<std::uint64_t>(token) < V) {
                    out[token] = -std::numeric_limits<double>::infinity() + sb;
                }
            }
            // A score enters while there is room, then only above the lowest
            // kept one: an equal score comes later in index order.
            auto keep = [&](double c, std::size_t index) {
                std::size_t at = ranked.size();
                while (at > 0 && c > ranked[at - 1].score) --at;
                if (ranked.size() == examine) ranked.pop_back();
                ranked.insert(ranked.begin() + static_cast<std::ptrdiff_t>(at), Ranked{c, index});
            };
            std::size_t t = 0;
            for (; t < V && ranked.size() < examine; ++t) {
                if (std::isnan(out[t])) {
                    met_nan = true;
                    continue;
                }
                keep(out[t], b * V + t);
            }
            double lowest = ranked.empty() ? 0.0 : ranked.back().score;
            for (; t < V; ++t) {
                const double c = out[t];
                met_nan |= c != c;
                if (c > lowest) {
                    keep(c, b * V + t);
                    lowest = ranked.back().score;
                }
            }
        }
        if (met_nan) return Error{"beam search met a NaN score"};

        chosen.clear();
        for (std::size_t r = 0; r < examine && chosen.size() < num_beams; ++r) {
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
        std::vector<TokenIds> next(chosen.size());
        std::vector<float> next_scores(chosen.size());
        for (std::size_t k = 0; k < chosen.size(); ++k) {
            next[k] = prefixes[chosen[k].parent];
            next[k].push_back(chosen[k].token);
            next_scores[k] = static_cast<float>(chosen[k].score);
        }
        prefixes = std::move(next);
        beam_scores = std::move(next_scores);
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
