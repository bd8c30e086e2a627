// Figures of page loading, model inputs and the beam search's own cost.
// Usage: inference_bench [runs]. Prints medians in milliseconds.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "image/image.hpp"
#include "inference/models.hpp"
#include "inference/page_cache.hpp"
#include "inference/resample.hpp"

namespace fs = std::filesystem;
using namespace quibbet;
using Clock = std::chrono::steady_clock;

namespace {

double median_ms(int runs, const std::function<void()>& work) {
    std::vector<double> times;
    for (int i = 0; i < runs; ++i) {
        const auto start = Clock::now();
        work();
        times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

// One bulk read, as the page loader does: byte-wise stream iteration would
// add its own cost to "decode alone" and flatter the ratio.
std::vector<std::uint8_t> read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<std::uint8_t> bytes(fs::file_size(path));
    in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return bytes;
}

double pillow_ms(const fs::path& page, int runs) {
    const std::string command = "/usr/bin/python3 " QUIBBET_BENCH_DIR "/pillow_bench.py '" + page.string() + "' " +
                                std::to_string(runs);
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return -1;
    char line[64] = {};
    const bool got = std::fgets(line, sizeof line, pipe) != nullptr;
    ::pclose(pipe);
    return got ? std::strtod(line, nullptr) : -1;  // Pillow's own output, C locale here
}

}  // namespace

int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::atoi(argv[1]) : 9;
    const fs::path pages = fs::temp_directory_path() / "quibbet-bench-pages";
    if (!fs::exists(pages / "page-a4-300.png")) {
        const std::string make = "/usr/bin/python3 " QUIBBET_BENCH_DIR "/make_bench_pages.py '" + pages.string() + "'";
        if (std::system(make.c_str()) != 0) return 1;
    }
    std::printf("%-34s %10s %12s %8s %10s\n", "page", "decode ms", "+gray+640 ms", "ratio", "Pillow ms");
    for (const char* name : {"page-a4-150.jpg", "page-a4-300.png"}) {
        const fs::path path = pages / name;
        const double decode = median_ms(runs, [&] {
            const auto bytes = read_file(path);
            const auto format = image::sniff_format(bytes);
            image::decode_rgb(bytes, format);
        });
        const double full = median_ms(runs, [&] {
            auto page = inference::load_page_image(path, 32, inference::PreprocessVariant::gray);
            inference::detector_tensor(std::get<inference::PageImage>(page), 0.0);
        });
        std::printf("%-34s %10.2f %12.2f %7.2fx %10.2f\n", name, decode, full, full / decode, pillow_ms(path, runs));
    }

    inference::PageCache cache;
    const std::string jpeg = (pages / "page-a4-150.jpg").string();
    inference::page_cache_lookup(cache, jpeg, 32, inference::PreprocessVariant::gray);
    const double hit = median_ms(runs * 100, [&] { inference::page_cache_lookup(cache, jpeg, 32, inference::PreprocessVariant::gray); });
    const auto page = std::get<std::shared_ptr<const inference::PageImage>>(
        inference::page_cache_lookup(cache, jpeg, 32, inference::PreprocessVariant::gray));
    const double crop = median_ms(runs * 10, [&] { inference::ocr_crop_tensor(*page, {400.5, 600.5, 640.2, 980.7}); });
    std::printf("decoded-page cache hit: %.4f ms\nOCR crop tensor (240 x 380 box): %.3f ms\n", hit, crop);

    // The beam search's own time per step beside the decoder's, with the tiny
    // test models (five beams would do the same work per row).
    const fs::path models = QUIBBET_TEST_MODELS;
    auto manifest = std::get<inference::ModelManifest>(inference::read_manifest(models));
    auto model = std::get<inference::OcrModel>(inference::load_ocr_model(models, manifest));
    inference::DecoderStepContext context{*model.decoder, std::vector<float>(197 * 768, -1.0f)};
    double step_ms = 0;
    long steps = 0;
    const int searches = runs * 20;
    const auto begin = Clock::now();
    for (int i = 0; i < searches; ++i) {
        inference::beam_search(
            [&](const std::vector<inference::TokenIds>& prefixes) {
                const auto start = Clock::now();
                auto rows = inference::decoder_step(context, prefixes);
                step_ms += std::chrono::duration<double, std::milli>(Clock::now() - start).count();
                ++steps;
                return rows;
            },
            model.beam_config);
    }
    const double total = std::chrono::duration<double, std::milli>(Clock::now() - begin).count();
    std::printf("beam search: %ld steps in %d searches, decoder %.4f ms/step, search itself %.4f ms/step (%.1f%% of a step)\n", steps, searches,
                step_ms / steps, (total - step_ms) / steps, 100.0 * (total - step_ms) / step_ms);
    return 0;
}
