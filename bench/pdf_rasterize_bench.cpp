// Time and file sizes of rasterize_document on generated PDFs (scanned and
// vector pages) at scale 2, beside `pdftoppm -r 144` on the same files (the
// same size: 144 pixels per inch is 2 pixels per point) writing PPM, the
// rendering floor, and writing PNG. The three run in alternation, round by
// round (their order turning each round), and each ratio is the median of
// the rounds' ratios, with its spread. Wall and CPU time are both counted
// (ours with every thread of this process, pdftoppm's as a child's).
//
// pdftoppm renders on one thread; ours renders on one and encodes earlier
// pages on others while later ones render, so the ratio depends on the
// cores free beside the rendering thread. The whole comparison runs once
// with every processor this process may use, and once more with both
// sides pinned to `pinned` processors (1 by default, 0 to skip).
// Usage: pdf_rasterize_bench [pages per PDF, 10] [rounds, 5] [pinned, 1]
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
#include <string>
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

// `pdftoppm -r 144` into an emptied folder; a negative time on failure.
Timing time_pdftoppm(const fs::path& pdf, const fs::path& folder, const char* format_option) {
    fs::remove_all(folder);
    fs::create_directories(folder);
    const std::string command = std::string("pdftoppm ") + format_option + " -r 144 '" + pdf.string() + "' '" +
                                (folder / "page").string() + "'";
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

Timing time_ours(const fs::path& pdf, const fs::path& folder) {
    fs::remove_all(folder);
    const double cpu_before = cpu_seconds(RUSAGE_SELF);
    const auto start = Clock::now();
    auto result = quibbet::pdf::rasterize_document({QUIBBET_PDFIUM_DIR}, pdf, std::nullopt, folder, 2.0f, nullptr);
    Timing timing{seconds_since(start), cpu_seconds(RUSAGE_SELF) - cpu_before};
    if (auto* error = std::get_if<quibbet::pdf::RasterizeError>(&result)) {
        std::fprintf(stderr, "rasterize_document failed: %s\n", error->to_json().dump().c_str());
        timing.wall = -1;
    }
    return timing;
}

// Renders the PDF the three ways in alternation, `rounds` times, and prints
// the medians; false on failure.
bool compare(const fs::path& folder, const fs::path& pdf, const char* kind, int pages, int rounds) {
    const std::string load_before = load_average();
    std::vector<Timing> ours, ppm, png;
    std::vector<double> to_ppm, to_png, cpu_to_ppm;
    for (int round = 0; round < rounds; ++round) {
        // Each side goes first in turn, so none always follows the same one.
        for (int step = 0; step < 3; ++step) {
            switch ((round + step) % 3) {
                case 0:
                    ours.push_back(time_ours(pdf, folder / "ours"));
                    break;
                case 1:
                    ppm.push_back(time_pdftoppm(pdf, folder / "ppm", ""));
                    break;
                default:
                    png.push_back(time_pdftoppm(pdf, folder / "png", "-png"));
            }
        }
        if (ours.back().wall < 0 || ppm.back().wall < 0 || png.back().wall < 0) return false;
        to_ppm.push_back(ours.back().wall / ppm.back().wall);
        to_png.push_back(ours.back().wall / png.back().wall);
        cpu_to_ppm.push_back(ours.back().cpu / ppm.back().cpu);
    }

    const double our_bytes = folder_bytes(folder / "ours"), png_bytes = folder_bytes(folder / "png");
    const double ppm_bytes = folder_bytes(folder / "ppm");
    auto line = [&](const char* name, const std::vector<Timing>& timings, double bytes, const char* format) {
        std::vector<double> wall, cpu;
        for (const Timing& t : timings) {
            wall.push_back(t.wall);
            cpu.push_back(t.cpu);
        }
        std::printf("  %-24s %7.3f s wall (%s)  %7.3f s CPU  %5.1f threads busy  %7.2f MiB  %s\n", name,
                    median(wall), spread(wall).c_str(), median(cpu), median(cpu) / median(wall), bytes / 1048576.0,
                    format);
    };
    std::printf("%s: %d pages, load average %s -> %s\n", kind, pages, load_before.c_str(), load_average().c_str());
    line("rasterize_document", ours, our_bytes, "PNG RGB");
    line("pdftoppm -r 144 (floor)", ppm, ppm_bytes, "PPM RGB, no compression");
    line("pdftoppm -png -r 144", png, png_bytes, "PNG RGB, zlib's maximum level");
    std::printf("  time:  %.2fx of the rendering floor (spread %s; CPU %.2fx), %.2fx of pdftoppm -png\n",
                median(to_ppm), spread(to_ppm).c_str(), median(cpu_to_ppm), median(to_png));
    std::printf("  size:  %.3fx of pdftoppm -png's files (goal: at most 1.05x)\n", our_bytes / png_bytes);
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
    const int pages = argc > 1 ? std::atoi(argv[1]) : 10;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
    const int pinned = argc > 3 ? std::atoi(argv[3]) : 1;
    const fs::path root = fs::temp_directory_path() / ("quibbet-pdf-bench-" + std::to_string(::getpid()));
    cpu_set_t all;
    CPU_ZERO(&all);
    ::sched_getaffinity(0, sizeof all, &all);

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
                    "goal: at most %s of the floor\n",
                    kind.name, pages, fs::file_size(pdf) / 1048576.0, rounds, kind.goal);
        for (int count : {0, pinned}) {
            if (count < 0 || (count == pinned && pinned == 0) || !use_processors(all, count)) continue;
            const std::string label = count == 0 ? std::to_string(CPU_COUNT(&all)) + " processors"
                                                 : "both sides pinned to " + std::to_string(count);
            ok = ok && compare(folder, pdf, label.c_str(), pages, rounds);
        }
        use_processors(all, 0);
    }
    fs::remove_all(root);
    return ok ? 0 : 1;
}
