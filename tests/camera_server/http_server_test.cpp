// The capture server's HTTP server under clients that hold on to it: idle
// connections that fill every slot, bodies that trickle.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "camera_server/http_server.hpp"
#include "camera_test_support.hpp"

namespace quibbet::testing {
namespace {

using namespace std::chrono_literals;

// A server with one worker that reads each body to its end (or its
// failure) and answers 200 with what it read, or 400 with the failure.
class HttpServerTest : public ::testing::Test {
protected:
    void start(http::Limits limits) {
        auto listened = http::Server::listen_ipv4_any(0, limits);
        ASSERT_TRUE(listened.ok());
        server = listened.value();
        worker = std::thread([this] {
            while (auto request = server->next_request()) {
                std::string body;
                std::string failure;
                std::array<std::uint8_t, 1024> buffer{};
                for (;;) {
                    auto got = request->read_body(buffer);
                    if (!got.ok()) {
                        failure = got.error();
                        break;
                    }
                    const std::size_t n = got.value();
                    if (n == 0) break;
                    body.append(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n));
                }
                last_failure = failure;
                request->respond(failure.empty() ? 200 : 400, {}, failure.empty() ? body : failure);
            }
        });
    }
    void TearDown() override {
        if (!server) return;
        server->unblock();
        server->shut_down();
        worker.join();
    }

    std::shared_ptr<http::Server> server;
    std::thread worker;
    std::string last_failure;
};

// Connections that send nothing are closed at the head time-out; the slots
// they held must take new connections again, even when every slot was full
// and nothing else is left to wake the server.
TEST_F(HttpServerTest, AcceptsAgainOnceIdleConnectionsTimeOut) {
    http::Limits limits;
    limits.max_connections = 3;
    limits.head_timeout = 300ms;
    start(limits);
    for (int round = 0; round < 2; ++round) {
        std::vector<int> idle;
        for (std::size_t i = 0; i < limits.max_connections; ++i) idle.push_back(connect_loopback(server->port()));
        for (int fd : idle) {
            EXPECT_EQ(read_until_closed(fd), "") << "round " << round;  // closed by the server
            ::close(fd);
        }
        const std::string answer = raw_exchange(server->port(), "GET / HTTP/1.1\r\nConnection: close\r\n\r\n");
        EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 ")) << "round " << round << ": '" << answer << "'";
    }
}

// A body that keeps arriving, a byte at a time, well within the wait for
// each read, still has to end within the body's own time limit.
TEST_F(HttpServerTest, TricklingBodiesEndAtTheBodyTimeLimit) {
    http::Limits limits;
    limits.io_timeout = 5s;
    limits.body_timeout = 1s;
    limits.min_progress_bytes = 1;  // a byte at a time is progress enough here
    start(limits);
    struct Row {
        const char* why;
        std::string head;
        std::string trickle;
    };
    const Row rows[] = {
        {"with a length", "POST / HTTP/1.1\r\nContent-Length: 1000\r\n\r\n", std::string(1000, 'x')},
        {"chunked", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", "3e8\r\n" + std::string(1000, 'x')},
    };
    for (const Row& row : rows) {
        const int fd = connect_loopback(server->port());
        ASSERT_GE(fd, 0);
        send_bytes(fd, row.head);
        const auto started = std::chrono::steady_clock::now();
        std::atomic<bool> answered = false;
        std::thread trickler([&] {
            for (char c : row.trickle) {
                if (answered) return;
                send_bytes(fd, std::string_view(&c, 1));
                std::this_thread::sleep_for(100ms);
            }
        });
        const std::string answer = read_until_closed(fd);
        answered = true;
        const auto took = std::chrono::steady_clock::now() - started;
        trickler.join();
        ::close(fd);
        EXPECT_TRUE(answer.starts_with("HTTP/1.1 400 ")) << row.why << ": '" << answer << "'";
        EXPECT_EQ(last_failure, "the body did not arrive within the time allowed") << row.why;
        EXPECT_LT(took, 4s) << row.why;
    }
}

// A body must keep bringing enough bytes in every progress window: one that
// trickles from its start, or after a first burst, is cut off at the end of
// a window; one that keeps up arrives whole however long it takes.
TEST_F(HttpServerTest, BodiesThatMakeTooLittleProgressAreCutOff) {
    http::Limits limits;
    limits.progress_window = 500ms;
    limits.min_progress_bytes = 100;
    start(limits);
    struct Row {
        const char* why;
        std::string burst;  // sent with the head
        std::size_t step;   // then this many bytes every 50 ms
        bool cut_off;
    };
    const Row rows[] = {
        {"a trickle from the start", "", 1, true},
        {"a trickle after a first burst", std::string(150, 'b'), 1, true},
        {"steady progress", "", 60, false},
    };
    for (const Row& row : rows) {
        const std::size_t length = row.burst.size() + 40 * row.step;
        const int fd = connect_loopback(server->port());
        ASSERT_GE(fd, 0);
        send_bytes(fd, "POST / HTTP/1.1\r\nConnection: close\r\nContent-Length: " + std::to_string(length) +
                           "\r\n\r\n" + row.burst);
        std::atomic<bool> answered = false;
        std::thread sender([&] {
            for (int i = 0; i < 40 && !answered; ++i) {
                std::this_thread::sleep_for(50ms);
                send_bytes(fd, std::string(row.step, 's'));
            }
        });
        // A trickle left alone would end its body after 2 s, whole.
        const std::string answer = read_until_closed(fd);
        answered = true;
        sender.join();
        ::close(fd);
        if (row.cut_off) {
            EXPECT_TRUE(answer.starts_with("HTTP/1.1 400 ")) << row.why << ": '" << answer << "'";
            EXPECT_EQ(last_failure, "the body arrived too slowly") << row.why;
        } else {
            EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 ")) << row.why << ": '" << answer << "'";
            EXPECT_EQ(answer.size() - answer.find("\r\n\r\n") - 4, length) << row.why;
        }
    }
}

// While a trickle waits for its body to begin, it holds no worker: the one
// worker answers another request (which would otherwise wait out the
// trickle's 30 s read time-out).
TEST_F(HttpServerTest, AWorkerServesOthersWhileABodyHasNotBegun) {
    http::Limits limits;
    limits.progress_window = 5s;
    start(limits);
    const int trickle = connect_loopback(server->port());
    ASSERT_GE(trickle, 0);
    send_bytes(trickle, "POST / HTTP/1.1\r\nContent-Length: 1000\r\n\r\nx");
    std::this_thread::sleep_for(100ms);
    const std::string answer = raw_exchange(server->port(), "GET / HTTP/1.1\r\nConnection: close\r\n\r\n");
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 ")) << answer;
    ::close(trickle);
}

TEST_F(HttpServerTest, BodiesWithinTheTimeLimitArrive) {
    http::Limits limits;
    limits.body_timeout = 5s;
    start(limits);
    const std::string answer = raw_exchange(
        server->port(), "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n"
                        "5\r\nhello\r\n1\r\n!\r\n0\r\n\r\n");
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 ")) << answer;
    EXPECT_TRUE(answer.ends_with("\r\n\r\nhello!")) << answer;
}

}  // namespace
}  // namespace quibbet::testing
