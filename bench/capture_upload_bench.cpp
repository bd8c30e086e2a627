// Prints the time of one phone upload of a 6 MB JPEG with a quarter turn,
// over loopback from the first byte sent to the answer, beside the time of
// its parts done alone (decode, turn, encode at quality 92, durable write),
// which is the floor the upload can reach.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <httplib.h>
#include <unistd.h>

#include "base/atomic_write.hpp"
#include "camera_server/camera_server.hpp"
#include "image/image.hpp"
#include "platform/application.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// No windows; photo events go nowhere.
class SilentApplication : public quibbet::platform::Application {
public:
    bool window_exists(std::string_view) override { return true; }
    std::vector<std::string> window_labels() override { return {}; }
    std::optional<std::string> focused_window_label() override { return std::nullopt; }
    void focus_window(std::string_view) override {}
    void request_close(std::string_view) override {}
    void create_window(const quibbet::platform::WindowOptions&) override {}
    void emit_to(std::string_view, std::string_view, quibbet::platform::Json) override {}
    // Runs the task at once on the calling thread, as this bench runs no main loop that could take
    // it later.
    void run_on_main(std::function<void()> task) override { task(); }
    std::optional<fs::path> resource_dir() override { return std::nullopt; }
    fs::path app_data_dir() override { return fs::temp_directory_path(); }
};

template <typename F>
double median_ms(int runs, F&& f) {
    std::vector<double> times;
    for (int i = 0; i < runs; ++i) {
        const auto start = Clock::now();
        f();
        times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    std::sort(times.begin(), times.end());
    // For the 7 runs main asks for, this is index 3 of the sorted times. At least one run is
    // needed, or there is no element to read.
    return times[times.size() / 2];
}

// A 12-megapixel picture with smooth shapes and grain, encoded until it
// weighs about what a phone's photo does.
std::vector<std::uint8_t> photo_like_jpeg() {
    quibbet::image::RgbImage img;
    img.width = 4000;
    img.height = 3000;
    img.pixels.resize(img.width * img.height * 3);
    std::uint32_t seed = 1;
    for (std::size_t y = 0; y < img.height; ++y) {
        for (std::size_t x = 0; x < img.width; ++x) {
            // The fixed seed and the unsigned arithmetic, which wraps modulo 2^32, give the same
            // grain on every run, so results of separate runs compare the same picture.
            seed = seed * 1664525u + 1013904223u;
            // The top six bits give 0 to 63, so the grain lies between -32 and 31.
            const int grain = static_cast<int>(seed >> 26) - 32;
            auto* p = &img.pixels[(y * img.width + x) * 3];
            // Red rises from left to right. At x = 3999 the ramp gives 199 + 30 = 229, and a grain
            // of 31 makes 260, which the clamp cuts to 255; at x = 0 the sum can fall to -2, which
            // becomes 0.
            p[0] = static_cast<std::uint8_t>(std::clamp(static_cast<int>(x * 200 / img.width) + 30 + grain, 0, 255));
            p[1] = static_cast<std::uint8_t>(std::clamp(static_cast<int>(y * 200 / img.height) + 30 + grain, 0, 255));
            // Blue is a checkerboard of cells 97 pixels wide and 61 high, at 60 or 180 before
            // grain. For x = 97, y = 0 the sum is 1, so 180; at x = 97, y = 61 it is 2, so 60.
            p[2] = static_cast<std::uint8_t>(std::clamp(static_cast<int>((x / 97 + y / 61) % 2) * 120 + 60 + grain, 0, 255));
        }
    }
    return quibbet::image::encode_jpeg(img, 90);
}

}  // namespace

int main() {
    const int runs = 7;
    const auto jpeg = photo_like_jpeg();
    const std::string body(jpeg.begin(), jpeg.end());
    // The process id keeps benches that run at the same time in separate folders.
    const fs::path out_dir = fs::temp_directory_path() / ("quibbet-capture-bench-" + std::to_string(::getpid()));
    fs::remove_all(out_dir);

    SilentApplication app;
    quibbet::CameraState state;
    auto started = quibbet::camera_start_server(app, "bench", state, out_dir, "Bench1", [] {
        return std::optional<quibbet::Ipv4Address>(quibbet::Ipv4Address{127, 0, 0, 1});
    });
    if (!started.ok()) {
        std::fprintf(stderr, "%s\n", started.error().c_str());
        return 1;
    }
    const auto endpoint = started.value();
    httplib::Client client("127.0.0.1", endpoint.port);
    client.set_read_timeout(60, 0);
    client.set_write_timeout(60, 0);

    bool failed = false;
    const double upload = median_ms(runs, [&] {
        auto result = client.Post("/c/Bench1/photo", {{"X-Quibbet-Rotate", "90"}}, body, "image/jpeg");
        // A failure only sets the flag, so the run still reaches the server stop and the folder
        // removal below before main returns 1. The result is tested first because it holds no
        // response when the request itself failed.
        if (!result || result->status != 200) failed = true;
    });

    using namespace quibbet::image;
    // These outlive the timed lambdas because each stage feeds the next: decoded goes into the
    // turn, turned into the encoder, encoded into the write. The four measurements must keep this
    // order.
    RgbImage decoded;
    RgbImage turned;
    std::vector<std::uint8_t> encoded;
    const double decode = median_ms(runs, [&] { decoded = decode_rgb(jpeg, ImageFormat::jpeg); });
    // One quarter turn, the same as the 90 degrees in the upload's header.
    const double turn = median_ms(runs, [&] { turned = rotate_clockwise(decoded, 1); });
    const double encode = median_ms(runs, [&] { encoded = encode_jpeg(turned, 92); });
    const double write = median_ms(runs, [&] { (void)quibbet::write_atomically(out_dir / "alone.jpg", encoded); });

    // The label must match the one given at the start. The server stops before its output folder
    // is deleted.
    stop_camera_server(take_camera_server(state, "bench"));
    fs::remove_all(out_dir);
    if (failed) {
        std::fprintf(stderr, "an upload failed\n");
        return 1;
    }

    std::printf("capture upload, %.1f MB JPEG (%zux%zu), turned 90 degrees, median of %d over loopback\n",
                static_cast<double>(jpeg.size()) / 1e6, decoded.width, decoded.height, runs);
    std::printf("  upload to answer        %8.1f ms\n", upload);
    std::printf("  parts alone: decode     %8.1f ms\n", decode);
    std::printf("               turn       %8.1f ms\n", turn);
    std::printf("               encode q92 %8.1f ms  (%.1f MB)\n", encode, static_cast<double>(encoded.size()) / 1e6);
    std::printf("               write      %8.1f ms\n", write);
    // This adds four separate medians, so it need not equal the time of any single pass through
    // the parts.
    std::printf("               sum        %8.1f ms\n", decode + turn + encode + write);
    return 0;
}
