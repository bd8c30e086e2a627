#pragma once
// From the chosen token ids to the box's text: vocabulary pieces joined,
// whitespace removed, dots normalised, half-width forms made full-width.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quibbet::inference {

struct Vocab {
    std::vector<std::string> tokens;  // id = line index
    std::uint64_t pad_id = 0;
    std::uint64_t unk_id = 0;
    std::uint64_t cls_id = 0;
    std::uint64_t sep_id = 0;
    std::uint64_t mask_id = 0;
};

std::string detokenize(const Vocab& vocab, std::span<const std::int64_t> ids);
std::string clean_ocr_text(std::string_view text);
std::string strip_whitespace(std::string_view text);
std::string to_fullwidth(std::string_view text);

}  // namespace quibbet::inference
