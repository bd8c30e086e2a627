// Time and file sizes of rasterize_document on generated PDFs (scanned and
// vector pages) at scale 2, beside `pdftoppm -r 144` on the same files (the
// same size: 144 pixels per inch is 2 pixels per point) writing PPM, the
// rendering floor, and writing PNG. The three run in alternation, round by
// round, and each ratio is the median of the rounds' ratios.
// Usage: pdf_rasterize_bench [pages per PDF, 10] [rounds, 5]
#include <cairo-pdf.h>
#include <cairo.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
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

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t mid = values.size() / 2;
    return values.size() % 2 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

std::uintmax_t folder_bytes(const fs::path& folder) {
    std::uintmax_t bytes = 0;
    for (auto& e : fs::directory_iterator(folder)) bytes += e.file_size();
    return bytes;
}

// Times `pdftoppm -r 144` into an emptied folder; a negative time on failure.
double time_pdftoppm(const fs::path& pdf, const fs::path& folder, const char* format_option) {
    fs::remove_all(folder);
    fs::create_directories(folder);
    const std::string command = std::string("pdftoppm ") + format_option + " -r 144 '" + pdf.string() + "' '" +
                                (folder / "page").string() + "'";
    const auto start = Clock::now();
    const int status = std::system(command.c_str());
    const double seconds = seconds_since(start);
    if (status != 0) {
        std::fprintf(stderr, "%s failed (%d)\n", command.c_str(), status);
        return -1;
    }
    return seconds;
}

// Renders the PDF the three ways in alternation, `rounds` times, and prints
// the medians; false on failure.
bool compare(const fs::path& root, const char* kind, int pages, int rounds, bool scanned) {
    const fs::path folder = root / kind;
    fs::create_directories(folder);
    const fs::path pdf = folder / "volume.pdf";
    make_pdf(pdf, pages, scanned);
    std::printf("\n%s: %d-page PDF (%.1f MiB), scale 2 (1224 x 1584 pixels a page), %d rounds in alternation\n",
                kind, pages, fs::file_size(pdf) / 1048576.0, rounds);

    std::vector<double> ours, ppm, png, to_ppm, to_png;
    for (int round = 0; round < rounds; ++round) {
        fs::remove_all(folder / "ours");
        auto start = Clock::now();
        auto result = quibbet::pdf::rasterize_document({QUIBBET_PDFIUM_DIR}, pdf, std::nullopt, folder / "ours",
                                                       2.0f, nullptr);
        ours.push_back(seconds_since(start));
        if (auto* error = std::get_if<quibbet::pdf::RasterizeError>(&result)) {
            std::fprintf(stderr, "rasterize_document failed: %s\n", error->to_json().dump().c_str());
            return false;
        }
        ppm.push_back(time_pdftoppm(pdf, folder / "ppm", ""));
        png.push_back(time_pdftoppm(pdf, folder / "png", "-png"));
        if (ppm.back() < 0 || png.back() < 0) return false;
        to_ppm.push_back(ours.back() / ppm.back());
        to_png.push_back(ours.back() / png.back());
    }

    const double our_bytes = folder_bytes(folder / "ours"), png_bytes = folder_bytes(folder / "png");
    const double ppm_bytes = folder_bytes(folder / "ppm");
    auto line = [&](const char* name, double seconds, double bytes, const char* format) {
        std::printf("  %-26s %6.3f s  %6.1f ms/page  %7.2f MiB  %s\n", name, seconds, 1000 * seconds / pages,
                    bytes / 1048576.0, format);
    };
    line("rasterize_document", median(ours), our_bytes, "PNG RGBA");
    line("pdftoppm -r 144 (floor)", median(ppm), ppm_bytes, "PPM RGB, no compression");
    line("pdftoppm -png -r 144", median(png), png_bytes, "PNG RGB, zlib's maximum level");
    std::printf("  time:  %.2fx of the rendering floor (goal: at most 2x), %.2fx of pdftoppm -png\n", median(to_ppm),
                median(to_png));
    std::printf("  size:  %.2fx of pdftoppm -png's files (goal: at most 1.5x)\n", our_bytes / png_bytes);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    const int pages = argc > 1 ? std::atoi(argv[1]) : 10;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
    const fs::path root = fs::temp_directory_path() / ("quibbet-pdf-bench-" + std::to_string(::getpid()));
    const bool ok =
        compare(root, "scanned pages", pages, rounds, true) && compare(root, "vector pages", pages, rounds, false);
    fs::remove_all(root);
    return ok ? 0 : 1;
}
