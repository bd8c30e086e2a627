#pragma once
// The OCR beam search over a step function that scores every next token of
// a batch of prefixes.
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "base/result.hpp"

namespace quibbet::inference {

struct BeamConfig {
    std::uint64_t num_beams = 1;
    std::uint64_t no_repeat_ngram_size = 0;
    double length_penalty = 1.0;
    std::uint64_t max_length = 1;
    std::int64_t start = 0;
    std::int64_t eos = 0;
    bool early_stopping = false;
};

using TokenIds = std::vector<std::int64_t>;

// n rows of V scores for n prefixes, or an error text.
struct StepRows {
    std::vector<std::vector<float>> rows;
};
using StepResult = Result<StepRows>;
using StepFunction = std::function<StepResult(const std::vector<TokenIds>& prefixes)>;

struct Hypothesis {
    double score = 0;
    TokenIds tokens;
};

struct FinishedHypotheses {
    std::vector<Hypothesis> entries;
    std::uint64_t num_beams = 1;
    double length_penalty = 1.0;
    double worst_score = 1e9;
};

// The chosen tokens (beginning with `start`, without `eos`), or an error text.
Result<TokenIds> beam_search(const StepFunction& step, const BeamConfig& config);

// A candidate of one step: its score and its index b x V + t (token t after
// prefix b).
struct RankedCandidate {
    double score = 0;
    std::size_t index = 0;
};

// Working space of `rank_candidates`, kept across the steps of a search.
struct RankingSpace {
    std::vector<std::size_t> banned;
    std::vector<RankedCandidate> row_best;
};

// One step's scoring and ordering: scores the n rows, one after the
// other and each whole (log-softmax in
// float64, the `banned` tokens of row b at minus infinity, plus beam score
// b; one beam score and one banned list per row, every row of the same
// length) and puts into `best` the first `count` candidates of the stable
// order by score, highest first, equal scores in index order. False when
// any candidate score is NaN.
bool rank_candidates(const std::vector<std::vector<float>>& rows, std::span<const float> beam_scores,
                     const std::vector<TokenIds>& banned, std::size_t count, std::vector<RankedCandidate>& best,
                     RankingSpace& space);

TokenIds banned_ngram_tokens(std::span<const std::int64_t> prefix, std::uint64_t n);
double pairwise_sum(std::span<const double> values);
// False when a NaN score would have to be ordered (the search then fails).
bool add_hypothesis(FinishedHypotheses& list, TokenIds tokens, double score, std::uint64_t length);

}  // namespace quibbet::inference
