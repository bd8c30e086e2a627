/*
 * A lookup resolves the path, compares file, modification time and settings with the entries, and
 * calls load_page_image on a miss, so a file whose time changed is decoded again. The cache takes
 * no lock, so threads sharing one must take turns.
 */
#pragma once
// Page loading (path, decode, orientation, preprocess) and the cache of the
// last eight pages made.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

#include "inference/plane.hpp"

namespace quibbet::inference {

struct PageCacheEntry {
    std::filesystem::path canonical_path;
    // Zero also stands for a time before 1970.
    unsigned __int128 modified_ns = 0;
    std::uint32_t contrast = 0;
    PreprocessVariant variant = PreprocessVariant::gray;
    // Shared, so a page still in use survives its eviction.
    std::shared_ptr<const PageImage> page;
};

struct PageCache {
    std::vector<PageCacheEntry> entries;  // least recently used first
    std::size_t capacity = 8;
};

Result<std::shared_ptr<const PageImage>> page_cache_lookup(PageCache& cache, std::string_view path,
                                                                              std::uint32_t contrast,
                                                                              PreprocessVariant variant);
Result<PageImage> load_page_image(const std::filesystem::path& canonical_path,
                                                     std::uint32_t contrast, PreprocessVariant variant);

}  // namespace quibbet::inference
