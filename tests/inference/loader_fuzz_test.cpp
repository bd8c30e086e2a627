// Bounded random-input run of the page loader and the manifest reader,
// built with AddressSanitizer: mutated and truncated PNG, JPEG and manifest
// files must give a page or an error text, never a crash.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "inference/manifest.hpp"
#include "inference/page_cache.hpp"
#include "support/test_files.hpp"

namespace quibbet::inference {
namespace {

namespace fs = std::filesystem;

using quibbet::testing::read_text;

// Applies one to eight random edits to a copy of the seed. Every choice comes from the caller's
// generator, so with the same library a fixed seed repeats the same inputs. The loop ends early
// once the text is empty, since the modulo below needs a size above zero.
std::string mutate(std::string data, std::mt19937& rng) {
    std::uniform_int_distribution<int> kind(0, 3);
    const int edits = 1 + static_cast<int>(rng() % 8);
    for (int e = 0; e < edits && !data.empty(); ++e) {
        const std::size_t at = rng() % data.size();
        switch (kind(rng)) {
            case 0: data[at] = static_cast<char>(rng()); break;                  // replace a byte
            // The position is always below the size, so this drops at least one byte; position 0
            // empties the text and ends the loop.
            case 1: data.resize(at); break;                                       // truncate
            case 2: data.insert(at, 1 + rng() % 4, static_cast<char>(rng())); break;  // insert
            default: data[at] = static_cast<char>(data[at] ^ (1 << (rng() % 8))); break;  // flip a bit
        }
    }
    return data;
}

TEST(LoaderFuzz, PagesDecodeOrFailWithAText) {
    const fs::path dir = fs::temp_directory_path() / ("quibbet-fuzz-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    const std::vector<std::string> seeds = {
        read_text(std::string(QUIBBET_FIXTURES) + "/orient-6.jpg"), read_text(std::string(QUIBBET_FIXTURES) + "/exif6.png"),
        read_text(std::string(QUIBBET_FIXTURES) + "/palette.png"), read_text(std::string(QUIBBET_FIXTURES) + "/gray.jpg"),
        read_text(std::string(QUIBBET_FIXTURES) + "/cmyk-red.jpg"), read_text(std::string(QUIBBET_FIXTURES) + "/gray16.png")};
    std::mt19937 rng(20240517);
    PageCache cache;
    int loaded = 0, failed = 0;
    for (int i = 0; i < 3000; ++i) {
        // Seed and extension are chosen independently, so a file's name need not match its
        // content: round 2 writes the third seed, a PNG, under a .jpg name.
        const std::string& seed = seeds[static_cast<std::size_t>(i) % seeds.size()];
        // Sixteen paths are reused with new content, round 16 writing over the file of round 0.
        // The same path, contrast and variant would meet again only after 5808 rounds, the least
        // common multiple of 16, 121 and 3, which is beyond this run.
        const fs::path path = dir / ("page-" + std::to_string(i % 16) + (i % 2 ? ".png" : ".jpg"));
        // The temporary stream is closed at the end of this statement, so the whole file is on
        // disk before the lookup reads it.
        std::ofstream(path, std::ios::binary | std::ios::trunc) << mutate(seed, rng);
        const auto variant = static_cast<PreprocessVariant>(i % 3);
        auto result = page_cache_lookup(cache, path.string(), static_cast<std::uint32_t>(i % 121), variant);
        if (result.ok()) {
            ++loaded;
            ASSERT_GT(result.value()->width, 0u);
        } else {
            ++failed;
            ASSERT_FALSE(result.error().empty());
        }
    }
    // Both outcomes must occur: a loader that refused every file, or edits that never broke one,
    // would otherwise pass unnoticed.
    EXPECT_GT(failed, 0);
    EXPECT_GT(loaded, 0);
    fs::remove_all(dir);
}

TEST(LoaderFuzz, ManifestsParseOrFailWithAText) {
    const std::string seed = read_text(QUIBBET_TEST_MODELS "/manifest.json") +
                             R"({"x": ["s", 1, 2, [1, 2, 3, 4], {"num_beams": 1, "no_repeat_ngram_size": 0,
                                 "length_penalty": -1e308, "early_stopping": false, "max_length": 3}]})";
    std::mt19937 rng(7);
    for (int i = 0; i < 30000; ++i) {
        // Every tenth round uses up to 63 copies of one byte instead of a mutated seed. In the
        // other rounds whose number is divisible by three, the last 140 characters are cut first.
        // The object added above is longer than that, so the subtraction cannot wrap and the cut
        // falls inside the object.
        const std::string text = i % 10 == 0 ? std::string(rng() % 64, static_cast<char>(rng()))
                                             : mutate(seed.substr(0, seed.size() - (i % 3 ? 0 : 140)), rng);
        auto result = parse_manifest(text);
        if (!result.ok()) {
            ASSERT_FALSE(result.error().empty());
        }
    }
    // Deep nesting is refused, not a stack overflow.
    EXPECT_FALSE(parse_manifest(std::string(100000, '[')).ok());
}

}  // namespace
}  // namespace quibbet::inference
