#pragma once
// Shared pieces of the capture server tests: a fixture that starts servers
// on loopback, a raw-socket client for requests no polite client sends,
// small images made in memory, and uploads of one from another thread.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <httplib.h>

#include "camera_server/camera_server.hpp"
#include "image/image.hpp"
#include "support/fake_application.hpp"
#include "support/test_files.hpp"

namespace quibbet::testing {

inline const LanAddressFinder loopback_finder = [] { return std::optional<Ipv4Address>(Ipv4Address{127, 0, 0, 1}); };

class CameraFixture : public ::testing::Test {
protected:
    void SetUp() override {
        root = std::filesystem::temp_directory_path() /
               ("quibbet-camera-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(root);
        std::filesystem::create_directories(root);
        out_dir = root / "Vol 1 Page Images";
    }
    void TearDown() override {
        std::vector<std::string> labels;
        {
            std::lock_guard lock(state.mutex);
            for (const auto& [label, server] : state.servers) labels.push_back(label);
        }
        for (const auto& label : labels) stop_camera_server(take_camera_server(state, label));
        std::filesystem::remove_all(root);
    }

    CameraEndpoint start(const std::string& window = "doc-a", const std::string& token = "Tok3n") {
        auto started = camera_start_server(app, window, state, out_dir, token, loopback_finder);
        if (!started.ok()) {
            ADD_FAILURE() << started.error();
            return {};
        }
        return started.value();
    }

    std::filesystem::path root;
    std::filesystem::path out_dir;
    FakeApplication app;
    CameraState state;
};

// Connects to the loopback port, from the loopback address `source` when
// one is given (another peer), with a receive buffer of about
// `receive_buffer` bytes when one is given; -1 when nothing listens.
inline int connect_loopback(std::uint16_t port, const char* source = nullptr, int receive_buffer = 0) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (receive_buffer > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    if (source) {
        sockaddr_in local{};
        local.sin_family = AF_INET;
        ::inet_pton(AF_INET, source, &local.sin_addr);
        if (::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
            ::close(fd);
            return -1;
        }
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

inline void send_bytes(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n <= 0) return;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

// What the server sends within `within`: until it closes the connection
// (then `closed` is set), or until `enough` says the bytes so far are all
// that is wanted.
inline std::string read_for(int fd, std::chrono::milliseconds within,
                            const std::function<bool(const std::string&)>& enough = {}, bool* closed = nullptr) {
    std::string out;
    char buffer[4096];
    const auto deadline = std::chrono::steady_clock::now() + within;
    while (std::chrono::steady_clock::now() < deadline && !(enough && enough(out))) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) {
            if (closed) *closed = true;
            break;
        }
        out.append(buffer, static_cast<std::size_t>(n));
    }
    return out;
}

// Everything the server sends until it closes the connection (or 10 s pass).
inline std::string read_until_closed(int fd) { return read_for(fd, std::chrono::seconds(10)); }

// Sends the bytes as one request and returns the raw answer.
inline std::string raw_exchange(std::uint16_t port, std::string_view request) {
    const int fd = connect_loopback(port);
    if (fd < 0) return {};
    send_bytes(fd, request);
    std::string answer = read_until_closed(fd);
    ::close(fd);
    return answer;
}

inline std::string bytes_text(const std::vector<std::uint8_t>& bytes) { return {bytes.begin(), bytes.end()}; }

// An image whose left half is one colour and right half another.
inline image::RgbImage two_halves(std::size_t width, std::size_t height, std::array<std::uint8_t, 3> left,
                                  std::array<std::uint8_t, 3> right) {
    image::RgbImage img;
    img.width = width;
    img.height = height;
    img.pixels.resize(width * height * 3);
    for (std::size_t y = 0; y < height; ++y)
        for (std::size_t x = 0; x < width; ++x)
            std::memcpy(&img.pixels[(y * width + x) * 3], (x < width / 2 ? left : right).data(), 3);
    return img;
}

inline std::vector<std::uint8_t> small_png() {
    return image::encode_png(two_halves(4, 2, {255, 0, 0}, {0, 0, 255}));
}

// Uploads small_png() as a photo of the "Tok3n" session on a thread of its
// own; the future holds the server's answer.
inline std::future<httplib::Result> upload_in_background(std::uint16_t port) {
    return std::async(std::launch::async, [port] {
        const auto png = small_png();
        httplib::Client client("127.0.0.1", port);
        return client.Post("/c/Tok3n/photo", reinterpret_cast<const char*>(png.data()), png.size(), "image/png");
    });
}

}  // namespace quibbet::testing
