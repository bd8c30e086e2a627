// Figures of page preparation, model inputs and the beam search's own cost.
// Usage: inference_bench [runs]. Prints medians in milliseconds. The two
// sides of every ratio run in alternation, run by run, and the ratio is the
// median of the runs' ratios.
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "image/image.hpp"
#include "inference/beam.hpp"
#include "inference/models.hpp"
#include "inference/page_cache.hpp"
#include "inference/resample.hpp"

namespace fs = std::filesystem;
using namespace quibbet;
using Clock = std::chrono::steady_clock;

namespace {

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t mid = values.size() / 2;
    return values.size() % 2 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

double time_ms(const std::function<void()>& work) {
    const auto start = Clock::now();
    work();
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double median_ms(int runs, const std::function<void()>& work) {
    std::vector<double> times;
    for (int i = 0; i < runs; ++i) times.push_back(time_ms(work));
    return median(times);
}

// One bulk read, as the page loader does: byte-wise stream iteration would
// add its own cost to "decode alone" and flatter the ratio.
std::vector<std::uint8_t> read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<std::uint8_t> bytes(fs::file_size(path));
    in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return bytes;
}

// OpenCV's comparable work in a helper process that runs once for each
// line it is sent and answers its own time, so that its runs alternate
// with ours. Absent (negative times) without python3-opencv.
class OpenCvRuns {
public:
    explicit OpenCvRuns(const fs::path& page) {
        const std::string command = "/usr/bin/python3 " QUIBBET_BENCH_DIR "/opencv_bench.py '" + page.string() + "'";
        int to_child[2], from_child[2];
        if (::pipe(to_child) != 0 || ::pipe(from_child) != 0) return;
        child_ = ::fork();
        if (child_ == 0) {
            ::dup2(to_child[0], 0);
            ::dup2(from_child[1], 1);
            ::close(to_child[1]);
            ::close(from_child[0]);
            ::execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(to_child[0]);
        ::close(from_child[1]);
        to_ = ::fdopen(to_child[1], "w");
        from_ = ::fdopen(from_child[0], "r");
    }
    ~OpenCvRuns() {
        if (to_) std::fclose(to_);
        if (from_) std::fclose(from_);
        if (child_ > 0) ::waitpid(child_, nullptr, 0);
    }
    // Wall and CPU milliseconds of one run; negative without the helper.
    std::pair<double, double> run() {
        if (!to_ || !from_) return {-1, -1};
        std::fputs("run\n", to_);
        std::fflush(to_);
        char line[96] = {};
        if (!std::fgets(line, sizeof line, from_)) return {-1, -1};
        char* end = nullptr;
        const double wall = std::strtod(line, &end);  // the helper prints in the C locale
        return {wall, std::strtod(end, nullptr)};
    }

private:
    pid_t child_ = -1;
    FILE* to_ = nullptr;
    FILE* from_ = nullptr;
};

std::string load_average();

double cpu_ms() {
    timespec t{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

std::string spread(const std::vector<double>& values) {
    const auto [low, high] = std::minmax_element(values.begin(), values.end());
    char text[64];
    std::snprintf(text, sizeof text, "%.2f-%.2f", *low, *high);
    return text;
}

// Page preparation as detection runs it (decode, orientation, "gray",
// detector tensor) beside OpenCV's gray decode and INTER_AREA resize, run
// by run in alternation. Our CPU time is this process's, the helper
// thread's included; OpenCV's is its process's, its thread pool's included.
void page_preparation(const fs::path& pages, int runs) {
    std::printf("page preparation (decode + orientation + \"gray\" + detector tensor) beside OpenCV's imread gray +\n"
                "INTER_AREA resize to 640 x 640, %d runs in alternation, medians (ratios: median of the runs' ratios,\n"
                "with their spread); load average %s\n",
                runs, load_average().c_str());
    std::printf("%-26s %9s %9s %9s %9s %9s %22s %22s\n", "page", "decode ms", "ours ms", "CPU ms", "OpenCV ms",
                "CPU ms", "wall ours/OpenCV", "CPU ours/OpenCV");
    for (const char* name : {"scan-gray-4000x6000.jpg", "scan-colour-4000x6000.jpg", "page-a4-150.jpg",
                             "page-a4-300.png"}) {
        const fs::path path = pages / name;
        OpenCvRuns opencv(path);
        std::vector<double> decode, to_decode, ours, ours_cpu, cv, cv_cpu, wall_ratio, cpu_ratio;
        for (int i = 0; i < runs + 1; ++i) {
            const double d = time_ms([&] {
                const auto bytes = read_file(path);
                image::decode_rgb(bytes, image::sniff_format(bytes));
            });
            const double cpu_start = cpu_ms();
            const double o = time_ms([&] {
                auto page = inference::load_page_image(path, 32, inference::PreprocessVariant::gray);
                inference::detector_tensor(page.value(), 0.0);
            });
            const double o_cpu = cpu_ms() - cpu_start;
            const auto [c, c_cpu] = opencv.run();
            if (i == 0) continue;  // warms caches and the helper up
            decode.push_back(d);
            to_decode.push_back(o / d);
            ours.push_back(o);
            ours_cpu.push_back(o_cpu);
            if (c > 0) {
                cv.push_back(c);
                cv_cpu.push_back(c_cpu);
                wall_ratio.push_back(o / c);
                cpu_ratio.push_back(o_cpu / c_cpu);
            }
        }
        if (cv.empty()) {
            std::printf("%-26s %9.2f %9.2f %9.2f %9s (no python3-opencv)\n", name, median(decode), median(ours),
                        median(ours_cpu), "-");
            continue;
        }
        std::printf("%-26s %9.2f %9.2f %9.2f %9.2f %9.2f %7.2fx (%s) %7.2fx (%s)   %.2fx of decode to RGB\n", name,
                    median(decode), median(ours), median(ours_cpu), median(cv), median(cv_cpu), median(wall_ratio),
                    spread(wall_ratio).c_str(), median(cpu_ratio), spread(cpu_ratio).c_str(), median(to_decode));
    }
    std::printf("goal: ours/OpenCV at most 1.00x, wall and CPU, on every page (ours beside our own decode to RGB\n"
                "at most 1.20x); load average now %s\n\n",
                load_average().c_str());
}

std::string load_average() {
    std::ifstream file("/proc/loadavg");
    std::string one, five, fifteen;
    file >> one >> five >> fifteen;
    return one + " " + five + " " + fifteen;
}

// The search's own time per step at a real vocabulary: random logits, the
// step function only hands over rows made beforehand (its time is left
// out), and every step is timed on its own: from the rows' return to the
// next call, or to the search's end. Beside it, the floor of the
// double-precision exponential the search must call once a score; the two
// run in alternation, a search and then four floors.
void beam_search_cost(int runs) {
    constexpr std::size_t vocabulary = 6144, beams = 5, row_sets = 16;
    std::mt19937 random(42);
    std::normal_distribution<float> logit(0.0f, 3.0f);
    std::vector<std::vector<std::vector<float>>> sets(row_sets, std::vector<std::vector<float>>(beams));
    for (auto& set : sets)
        for (auto& row : set) {
            row.resize(vocabulary);
            for (float& value : row) value = logit(random);
            row[2] = -100.0f;  // the end token never wins: every search runs to its length
        }
    inference::BeamConfig config;
    config.num_beams = beams;
    config.no_repeat_ngram_size = 3;
    config.max_length = 64;
    config.start = 0;
    config.eos = 2;

    auto search = [&](std::vector<double>& own) {
        std::size_t steps = 0;
        Clock::time_point handed_over;
        (void)inference::beam_search(
            [&](const std::vector<inference::TokenIds>& prefixes) -> inference::StepResult {
                if (steps > 0) own.push_back(std::chrono::duration<double, std::milli>(Clock::now() - handed_over).count());
                inference::StepRows rows;
                const auto& set = sets[steps % row_sets];
                rows.rows.assign(set.begin(), set.begin() + static_cast<std::ptrdiff_t>(prefixes.size()));
                ++steps;
                handed_over = Clock::now();
                return rows;
            },
            config);
        own.push_back(std::chrono::duration<double, std::milli>(Clock::now() - handed_over).count());
    };
    volatile double sink = 0;
    auto exp_floor = [&] {
        double sum = 0;
        for (const auto& row : sets[0])
            for (float value : row) sum += std::exp(static_cast<double>(value) - 9.0);
        sink = sum;
    };
    const std::string load_before = load_average();
    std::vector<double> all_steps, floor, ratio;
    for (int run = 0; run < runs * 20; ++run) {
        std::vector<double> steps, floors;
        search(steps);
        for (int i = 0; i < 4; ++i) floors.push_back(time_ms(exp_floor));
        ratio.push_back(median(steps) / median(floors));
        all_steps.insert(all_steps.end(), steps.begin(), steps.end());
        floor.insert(floor.end(), floors.begin(), floors.end());
    }
    std::printf("beam search at %zu tokens and %zu beams (random logits), median of %zu steps, load average %s -> %s\n",
                vocabulary, beams, all_steps.size(), load_before.c_str(), load_average().c_str());
    std::printf("  its own work a step: %.4f ms (goal 0.1 ms)\n", median(all_steps));
    std::printf("  floor: the %zu double-precision exp calls alone take %.4f ms; the step is %.2fx of that\n",
                vocabulary * beams, median(floor), median(ratio));
}

}  // namespace

int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::atoi(argv[1]) : 15;
    const fs::path pages = fs::temp_directory_path() / "quibbet-bench-pages";
    if (!fs::exists(pages / "scan-colour-4000x6000.jpg")) {
        const std::string make = "/usr/bin/python3 " QUIBBET_BENCH_DIR "/make_bench_pages.py '" + pages.string() + "'";
        if (std::system(make.c_str()) != 0) return 1;
    }
    page_preparation(pages, runs);

    inference::PageCache cache;
    const std::string jpeg = (pages / "page-a4-150.jpg").string();
    (void)inference::page_cache_lookup(cache, jpeg, 32, inference::PreprocessVariant::gray);
    const double hit = median_ms(runs * 100, [&] { (void)inference::page_cache_lookup(cache, jpeg, 32, inference::PreprocessVariant::gray); });
    const auto page = inference::page_cache_lookup(cache, jpeg, 32, inference::PreprocessVariant::gray).value();
    const double crop = median_ms(runs * 10, [&] { inference::ocr_crop_tensor(*page, {400.5, 600.5, 640.2, 980.7}); });
    std::printf("decoded-page cache hit: %.4f ms\nOCR crop tensor (240 x 380 box): %.3f ms\n\n", hit, crop);

    beam_search_cost(runs);

    // The search beside the decoder's step, with the tiny test models.
    const fs::path models = QUIBBET_TEST_MODELS;
    auto manifest = inference::read_manifest(models).value();
    auto model = inference::load_ocr_model(models, manifest).value();
    inference::DecoderStepContext context{*model.decoder, std::vector<float>(197 * 768, -1.0f)};
    double step_ms = 0;
    long steps = 0;
    const int searches = runs * 20;
    const auto begin = Clock::now();
    for (int i = 0; i < searches; ++i) {
        (void)inference::beam_search(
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
    std::printf("test models: %ld steps in %d searches, decoder %.4f ms/step, search itself %.4f ms/step\n", steps,
                searches, step_ms / steps, (total - step_ms) / steps);
    return 0;
}
