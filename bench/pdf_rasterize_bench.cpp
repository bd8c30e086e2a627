// Time and file sizes of rasterize_document on generated PDFs (scanned and
// vector pages) at scale 2, beside `pdftoppm -r 144` on the same files (the
// same size: 144 pixels per inch is 2 pixels per point) writing PPM, the
// rendering floor, and writing PNG; optionally beside another build of this
// benchmark (an anchor: an earlier version of the program). Every side runs
// as a child process (ours as this program with --rasterize), so each pays
// its own start-up and its CPU time counts every thread it ran. The sides
// run in alternation, round by round (their order turning each round), and
// each ratio is the median of the rounds' ratios, with its spread.
//
// pdftoppm renders and writes on one thread; ours renders each page on one
// and filters and compresses its PNG in stripes on the processors free, so
// the wall-time ratio depends on how many are free. The whole comparison
// runs once with every processor this process may use, and once more with
// every side pinned to `pinned` processors (1 by default, 0 to skip).
// Usage: pdf_rasterize_bench [pages per PDF, 10] [rounds, 5] [pinned, 1] [anchor benchmark]
//        pdf_rasterize_bench --rasterize PDF FOLDER
#include <cairo-pdf.h>
#include <cairo.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "pdf_rasterize/rasterize.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// A gray-scale "scan" with tones and noise over the whole page.
void draw_scan(cairo_t* c, int number) {
    constexpr int scan_w = 850, scan_h = 1100;  // about 100 dpi over a letter page
    cairo_surface_t* scan = cairo_image_surface_create(CAIRO_FORMAT_RGB24, scan_w, scan_h);
    unsigned char* data = cairo_image_surface_get_data(scan);
    const int stride = cairo_image_surface_get_stride(scan);
    unsigned seed = 12345u + static_cast<unsigned>(number);
    for (int y = 0; y < scan_h; ++y) {
        auto* row = reinterpret_cast<std::uint32_t*>(data + y * stride);
        for (int x = 0; x < scan_w; ++x) {
            seed = seed * 1103515245u + 12345u;
            const double tone = 200 + 40 * std::sin(x * 0.02 + number) * std::cos(y * 0.015);
            const int v = std::clamp(static_cast<int>(tone) + static_cast<int>((seed >> 16) % 24) - 12, 0, 255);
            row[x] = 0xFF000000u | (v << 16) | (v << 8) | v;
        }
    }
    cairo_surface_mark_dirty(scan);
    cairo_save(c);
    cairo_scale(c, 612.0 / scan_w, 792.0 / scan_h);
    cairo_set_source_surface(c, scan, 0, 0);
    cairo_paint(c);
    cairo_restore(c);
    cairo_surface_destroy(scan);
}

// A comic page: panel borders, balloons and lettering, over a gray-scale
// "scan" with tones and noise when `scanned` (the usual import), else over
// white (a born-digital page).
void draw_page(cairo_t* c, int number, bool scanned) {
    if (scanned) draw_scan(c, number);
    cairo_set_source_rgb(c, 0, 0, 0);
    cairo_set_line_width(c, 3);
    const double panels[][4] = {{36, 36, 540, 220}, {36, 270, 260, 240}, {316, 270, 260, 240}, {36, 530, 540, 226}};
    for (const auto& p : panels) {
        cairo_rectangle(c, p[0], p[1], p[2], p[3]);
        cairo_stroke(c);
        cairo_save(c);
        cairo_translate(c, p[0] + p[2] * 0.7, p[1] + p[3] * 0.35);
        cairo_scale(c, 60, 35);
        cairo_arc(c, 0, 0, 1, 0, 2 * M_PI);
        cairo_restore(c);
        cairo_set_source_rgb(c, 1, 1, 1);
        cairo_fill_preserve(c);
        cairo_set_source_rgb(c, 0, 0, 0);
        cairo_stroke(c);
        cairo_select_font_face(c, "DejaVu Sans", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_BOLD);
        cairo_set_font_size(c, 11);
        cairo_move_to(c, p[0] + p[2] * 0.7 - 40, p[1] + p[3] * 0.35);
        cairo_show_text(c, ("Page " + std::to_string(number) + "!").c_str());
    }
}

void make_pdf(const fs::path& path, int pages, bool scanned) {
    cairo_surface_t* surface = cairo_pdf_surface_create(path.c_str(), 612, 792);
    cairo_t* c = cairo_create(surface);
    for (int i = 1; i <= pages; ++i) {
        draw_page(c, i, scanned);
        cairo_show_page(c);
    }
    cairo_destroy(c);
    cairo_surface_destroy(surface);
}

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

double cpu_seconds(int who) {
    rusage usage{};
    ::getrusage(who, &usage);
    return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t mid = values.size() / 2;
    return values.size() % 2 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

std::string spread(const std::vector<double>& values) {
    const auto [low, high] = std::minmax_element(values.begin(), values.end());
    char text[64];
    std::snprintf(text, sizeof text, "%.2f-%.2f", *low, *high);
    return text;
}

std::string load_average() {
    std::ifstream file("/proc/loadavg");
    std::string one, five, fifteen;
    file >> one >> five >> fifteen;
    return one + " " + five + " " + fifteen;
}

std::uintmax_t folder_bytes(const fs::path& folder) {
    std::uintmax_t bytes = 0;
    for (auto& e : fs::directory_iterator(folder)) bytes += e.file_size();
    return bytes;
}

struct Timing {
    double wall = -1;
    double cpu = 0;
};

// Runs `command` into an emptied folder as a child; its wall and CPU time,
// a negative wall time on failure.
Timing time_child(const std::string& command, const fs::path& folder) {
    fs::remove_all(folder);
    fs::create_directories(folder);
    const double cpu_before = cpu_seconds(RUSAGE_CHILDREN);
    const auto start = Clock::now();
    const int status = std::system(command.c_str());
    Timing timing{seconds_since(start), cpu_seconds(RUSAGE_CHILDREN) - cpu_before};
    if (status != 0) {
        std::fprintf(stderr, "%s failed (%d)\n", command.c_str(), status);
        timing.wall = -1;
    }
    return timing;
}

std::string quote(const fs::path& path) { return "'" + path.string() + "'"; }

struct Side {
    std::string name;
    std::string format;
    std::function<std::string(const fs::path& pdf, const fs::path& folder)> command;
    std::vector<Timing> timings;
    fs::path folder;
};

// Renders the PDF every side's way in alternation, `rounds` times, and
// prints the medians; false on failure. sides[0] is ours, sides[1] the floor.
bool compare(const fs::path& folder, const fs::path& pdf, const char* kind, int pages, int rounds,
             std::vector<Side> sides) {
    const std::string load_before = load_average();
    const std::size_t n = sides.size();
    for (std::size_t i = 0; i < n; ++i) sides[i].folder = folder / ("side-" + std::to_string(i));
    for (int round = 0; round < rounds; ++round) {
        // Each side goes first in turn, so none always follows the same one.
        for (std::size_t step = 0; step < n; ++step) {
            Side& side = sides[(round + step) % n];
            side.timings.push_back(time_child(side.command(pdf, side.folder), side.folder));
            if (side.timings.back().wall < 0) return false;
        }
    }

    std::printf("%s: %d pages, load average %s -> %s\n", kind, pages, load_before.c_str(), load_average().c_str());
    for (const Side& side : sides) {
        std::vector<double> wall, cpu;
        for (const Timing& t : side.timings) {
            wall.push_back(t.wall);
            cpu.push_back(t.cpu);
        }
        std::printf("  %-24s %7.3f s wall (%s)  %7.3f s CPU  %5.1f threads busy  %7.2f MiB  %s\n",
                    side.name.c_str(), median(wall), spread(wall).c_str(), median(cpu), median(cpu) / median(wall),
                    folder_bytes(side.folder) / 1048576.0, side.format.c_str());
    }
    // Ours beside each other side, round by round.
    for (std::size_t other = 1; other < n; ++other) {
        std::vector<double> wall, cpu;
        for (int round = 0; round < rounds; ++round) {
            wall.push_back(sides[0].timings[round].wall / sides[other].timings[round].wall);
            cpu.push_back(sides[0].timings[round].cpu / sides[other].timings[round].cpu);
        }
        std::printf("  ours / %-22s time %.2fx (spread %s), CPU %.2fx, size %.3fx\n", sides[other].name.c_str(),
                    median(wall), spread(wall).c_str(), median(cpu),
                    static_cast<double>(folder_bytes(sides[0].folder)) / folder_bytes(sides[other].folder));
    }
    return true;
}

// Every processor this process may use, or the first `count` of them.
bool use_processors(const cpu_set_t& all, int count) {
    cpu_set_t set;
    CPU_ZERO(&set);
    int taken = 0;
    for (int cpu = 0; cpu < CPU_SETSIZE && (count <= 0 || taken < count); ++cpu) {
        if (!CPU_ISSET(cpu, &all)) continue;
        CPU_SET(cpu, &set);
        ++taken;
    }
    return ::sched_setaffinity(0, sizeof set, &set) == 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::string_view(argv[1]) == "--rasterize") {
        auto result =
            quibbet::pdf::rasterize_document({QUIBBET_PDFIUM_DIR}, argv[2], std::nullopt, argv[3], 2.0f, nullptr);
        if (auto* error = std::get_if<quibbet::pdf::RasterizeError>(&result)) {
            std::fprintf(stderr, "rasterize_document failed: %s\n", error->to_json().dump().c_str());
            return 1;
        }
        return 0;
    }
    const int pages = argc > 1 ? std::atoi(argv[1]) : 10;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
    const int pinned = argc > 3 ? std::atoi(argv[3]) : 1;
    const std::string anchor = argc > 4 ? argv[4] : "";
    const fs::path self = fs::canonical("/proc/self/exe");
    const fs::path root = fs::temp_directory_path() / ("quibbet-pdf-bench-" + std::to_string(::getpid()));
    cpu_set_t all;
    CPU_ZERO(&all);
    ::sched_getaffinity(0, sizeof all, &all);

    auto build = [](const fs::path& program) {
        return [program](const fs::path& pdf, const fs::path& folder) {
            return quote(program) + " --rasterize " + quote(pdf) + " " + quote(folder);
        };
    };
    auto pdftoppm = [](const char* option) {
        return [option](const fs::path& pdf, const fs::path& folder) {
            return std::string("pdftoppm ") + option + " -r 144 " + quote(pdf) + " " + quote(folder / "page");
        };
    };
    std::vector<Side> sides = {
        {"rasterize_document", "PNG RGBA, ours", build(self), {}, {}},
        {"pdftoppm -r 144 (floor)", "PPM RGB, no compression", pdftoppm(""), {}, {}},
        {"pdftoppm -png -r 144", "PNG RGB, zlib's maximum level", pdftoppm("-png"), {}, {}},
    };
    if (!anchor.empty()) sides.push_back({"anchor build", "PNG, the anchor's", build(fs::absolute(anchor)), {}, {}});

    struct Kind {
        const char* name;
        bool scanned;
        const char* goal;
    };
    bool ok = true;
    for (const Kind& kind : {Kind{"scanned pages", true, "1.15x"}, Kind{"vector pages", false, "1.3x"}}) {
        const fs::path folder = root / kind.name;
        fs::create_directories(folder);
        const fs::path pdf = folder / "volume.pdf";
        make_pdf(pdf, pages, kind.scanned);
        std::printf("\n%s: %d-page PDF (%.1f MiB), scale 2 (1224 x 1584 pixels a page), %d rounds in alternation, "
                    "goal: at most %s of the floor, files at most 1.05x of pdftoppm -png's\n",
                    kind.name, pages, fs::file_size(pdf) / 1048576.0, rounds, kind.goal);
        for (int pass = 0; pass < 2; ++pass) {
            const int count = pass == 0 ? 0 : pinned;  // 0: every processor
            if ((pass == 1 && pinned <= 0) || !use_processors(all, count)) continue;
            const std::string label = count == 0 ? std::to_string(CPU_COUNT(&all)) + " processors"
                                                 : "every side pinned to " + std::to_string(count);
            ok = ok && compare(folder, pdf, label.c_str(), pages, rounds, sides);
        }
        use_processors(all, 0);
    }
    fs::remove_all(root);
    return ok ? 0 : 1;
}
