#pragma once
// The model manifest: every model file's size and SHA-256, and the decoder's
// settings.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace quibbet::inference {

struct SpecialTokens {
    std::int64_t pad = 0;
    std::int64_t unk = 0;
    std::int64_t start = 0;
    std::int64_t eos = 0;
};

struct Generation {
    std::uint64_t num_beams = 0;
    std::uint64_t no_repeat_ngram_size = 0;
    double length_penalty = 0;
    bool early_stopping = false;
    std::uint64_t max_length = 0;
};

struct ManifestEntry {
    std::string sha256;
    std::uint64_t bytes = 0;
    std::optional<std::uint32_t> epoch;
    std::optional<SpecialTokens> special_tokens;
    std::optional<Generation> generation;
};

// File names compared byte for byte.
using ModelManifest = std::map<std::string, ManifestEntry, std::less<>>;

// The manifest from its text, or the reader's message naming what is wrong
// and where (line and column).
Result<ModelManifest> parse_manifest(std::string_view text);

}  // namespace quibbet::inference
