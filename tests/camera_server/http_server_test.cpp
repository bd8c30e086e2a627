// The capture server's HTTP server under clients that hold on to it: idle
// connections that fill every slot, bodies that trickle or stall, peers
// that open many connections, bodies that fill its memory.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "camera_server/http_rules.hpp"
#include "camera_server/http_server.hpp"
#include "camera_test_support.hpp"

namespace quibbet::testing {
namespace {

using namespace std::chrono_literals;

// A server whose workers (none, or one) take each body whole and answer 200
// with it, or 400 with why it could not be received. With `at_once`, a GET
// is answered "at once" on the server's own thread, a GET of "/missing..."
// turned away with 404 (its body as long as the number after it, if any).
class EchoServer {
public:
    explicit EchoServer(http::Limits limits, int workers = 1, bool at_once = false,
                        std::chrono::milliseconds before_taking = 0ms) {
        http::Hooks hooks;
        if (at_once) {
            hooks.answer_at_once = [](const http::Head& head) -> std::optional<http::Response> {
                if (head.method != "GET" && head.method != "HEAD") return std::nullopt;
                if (head.target.starts_with("/missing")) {
                    const std::string size = head.target.substr(std::string_view("/missing").size());
                    http::Response missing{404, {}, size.empty() ? "missing" : std::string(std::stoul(size), 'm')};
                    missing.turns_away = true;
                    return missing;
                }
                return http::Response{200, {}, "at once " + head.target};
            };
        }
        auto listened = http::Server::listen_ipv4_any(0, limits, hooks);
        EXPECT_TRUE(listened.ok());
        server = listened.value();
        for (int i = 0; i < workers; ++i) {
            threads.emplace_back([this, before_taking] {
                while (auto request = server->next_request()) {
                    std::this_thread::sleep_for(before_taking);
                    auto got = request->take_body();
                    std::string failure = got.ok() ? "" : got.error();
                    {
                        std::lock_guard lock(mutex);
                        last_failure = failure;
                        ++handled;
                    }
                    if (got.ok())
                        request->respond(200, {}, bytes_text(got.value()));
                    else
                        request->respond(400, {}, failure);
                }
            });
        }
    }
    ~EchoServer() {
        for (std::size_t i = 0; i < threads.size(); ++i) server->unblock();
        server->shut_down();
        for (auto& t : threads) t.join();
    }
    std::uint16_t port() const { return server->port(); }
    std::string failure() {
        std::lock_guard lock(mutex);
        return last_failure;
    }
    std::size_t handled_so_far() {
        std::lock_guard lock(mutex);
        return handled;
    }

    std::shared_ptr<http::Server> server;
    std::vector<std::thread> threads;
    std::mutex mutex;
    std::string last_failure;
    std::size_t handled = 0;
};

// Whether the server has closed the connection (it may first send an answer).
bool closed_by_server(int fd, std::chrono::milliseconds within) {
    bool closed = false;
    read_for(fd, within, {}, &closed);
    return closed;
}

// Reads one answer of a known short length (its head and a body of `body` bytes).
std::string read_answer(int fd, std::size_t body, std::chrono::milliseconds within = 10s) {
    return read_for(fd, within, [body](const std::string& out) {
        const auto end = out.find("\r\n\r\n");
        return end != std::string::npos && out.size() >= end + 4 + body;
    });
}

// Connections that send nothing are closed at the head time-out; the slots
// they held must take new connections again, even when every slot was full
// and nothing else is left to wake the server.
TEST(HttpServer, AcceptsAgainOnceIdleConnectionsTimeOut) {
    http::Limits limits;
    limits.max_connections = 3;
    limits.head_timeout = 300ms;
    limits.quiet_after = 60s;  // nothing gives way before its time-out
    EchoServer echo(limits);
    for (int round = 0; round < 2; ++round) {
        std::vector<int> idle;
        for (std::size_t i = 0; i < limits.max_connections; ++i) idle.push_back(connect_loopback(echo.port()));
        for (int fd : idle) {
            EXPECT_EQ(read_until_closed(fd), "") << "round " << round;  // closed by the server
            ::close(fd);
        }
        const std::string answer = raw_exchange(echo.port(), "GET / HTTP/1.1\r\nConnection: close\r\n\r\n");
        EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 ")) << "round " << round << ": '" << answer << "'";
    }
}

// A body that keeps arriving, a byte at a time, still has to end within
// the body's own time limit.
TEST(HttpServer, TricklingBodiesEndAtTheBodyTimeLimit) {
    http::Limits limits;
    limits.body_timeout = 1s;
    limits.min_progress_bytes = 1;  // a byte at a time is progress enough here
    EchoServer echo(limits);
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
        const int fd = connect_loopback(echo.port());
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
        EXPECT_EQ(echo.failure(), "the body did not arrive within the time allowed") << row.why;
        EXPECT_LT(took, 4s) << row.why;
    }
}

// A body must keep bringing enough bytes in every progress window: one that
// trickles from its start, or after a first burst, is cut off at the end of
// a window; one that keeps up arrives whole however long it takes.
TEST(HttpServer, BodiesThatMakeTooLittleProgressAreCutOff) {
    http::Limits limits;
    limits.progress_window = 500ms;
    limits.min_progress_bytes = 100;
    EchoServer echo(limits);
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
        const int fd = connect_loopback(echo.port());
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
            EXPECT_EQ(echo.failure(), "the body arrived too slowly") << row.why;
        } else {
            EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 ")) << row.why << ": '" << answer << "'";
            EXPECT_EQ(answer.size() - answer.find("\r\n\r\n") - 4, length) << row.why;
        }
    }
}

// The bytes of a body that came in one read with its head count toward its
// first window, whatever its framing: a body that sends its first window's
// share with its head, then pauses for a while, is not too slow.
TEST(HttpServer, WhatCameWithTheHeadCountsTowardTheFirstWindow) {
    http::Limits limits;
    limits.progress_window = 1s;
    limits.min_progress_bytes = 100;
    EchoServer echo(limits);
    const std::string first(120, 'a'), rest(120, 'b');
    struct Row {
        const char* why;
        std::string with_head;
        std::string later;
    };
    const Row rows[] = {
        {"with a length", "POST / HTTP/1.1\r\nConnection: close\r\nContent-Length: 240\r\n\r\n" + first, rest},
        {"chunked", "POST / HTTP/1.1\r\nConnection: close\r\nTransfer-Encoding: chunked\r\n\r\n78\r\n" + first + "\r\n",
         "78\r\n" + rest + "\r\n0\r\n\r\n"},
    };
    for (const Row& row : rows) {
        const int fd = connect_loopback(echo.port());
        ASSERT_GE(fd, 0);
        send_bytes(fd, row.with_head);
        // Well into the second window, which these bytes alone fill.
        std::this_thread::sleep_for(1300ms);
        send_bytes(fd, row.later);
        const std::string answer = read_until_closed(fd);
        ::close(fd);
        EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 ")) << row.why << ": '" << answer << "' " << echo.failure();
        EXPECT_TRUE(answer.ends_with("\r\n\r\n" + first + rest)) << row.why;
    }
}

TEST(HttpServer, BodiesWithinTheTimeLimitArrive) {
    http::Limits limits;
    limits.body_timeout = 5s;
    EchoServer echo(limits);
    const std::string answer = raw_exchange(
        echo.port(), "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n"
                     "5\r\nhello\r\n1\r\n!\r\n0\r\n\r\n");
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 ")) << answer;
    EXPECT_TRUE(answer.ends_with("\r\n\r\nhello!")) << answer;
}

// What the owner answers at once needs no worker: with none at all, such
// requests are answered, pipelined ones in order, while a request for the
// workers waits.
TEST(HttpServer, AnswersGivenAtOnceNeedNoWorker) {
    EchoServer echo(http::Limits{}, 0, true);
    struct Row {
        const char* why;
        std::string request;
        std::string answer;  // all the server sends before it closes, or within 1 s
    };
    const std::vector<Row> rows = {
        {"a GET", "GET /a HTTP/1.1\r\nConnection: close\r\n\r\n",
         "HTTP/1.1 200 OK\r\nContent-Length: 10\r\nConnection: close\r\n\r\nat once /a"},
        {"a HEAD gets no body", "HEAD /a HTTP/1.1\r\nConnection: close\r\n\r\n",
         "HTTP/1.1 200 OK\r\nContent-Length: 10\r\nConnection: close\r\n\r\n"},
        {"pipelined, in order",
         "GET /1 HTTP/1.1\r\n\r\nGET /2 HTTP/1.0\r\nConnection: keep-alive\r\n\r\nGET /3 HTTP/1.1\r\nConnection: close\r\n\r\n",
         "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nat once /1"
         "HTTP/1.1 200 OK\r\nContent-Length: 10\r\nConnection: keep-alive\r\n\r\nat once /2"
         "HTTP/1.1 200 OK\r\nContent-Length: 10\r\nConnection: close\r\n\r\nat once /3"},
        {"a request turned away closes its connection: what follows is never answered",
         "GET /missing HTTP/1.1\r\n\r\nGET /a HTTP/1.1\r\n\r\n",
         "HTTP/1.1 404 Not Found\r\nContent-Length: 7\r\nConnection: close\r\n\r\nmissing"},
        {"empty lines before a request, however many",
         [] {
             std::string lines;
             for (int i = 0; i < (2 << 20); ++i) lines += "\r\n";
             return lines;
         }() + "\nGET /a HTTP/1.1\r\nConnection: close\r\n\r\n",
         "HTTP/1.1 200 OK\r\nContent-Length: 10\r\nConnection: close\r\n\r\nat once /a"},
        {"a body beside it is never read: the connection closes",
         "GET /b HTTP/1.1\r\nContent-Length: 1000000\r\n\r\npart of it",
         "HTTP/1.1 200 OK\r\nContent-Length: 10\r\nConnection: close\r\n\r\nat once /b"},
        {"a request for the workers waits for one", "POST /c HTTP/1.1\r\nContent-Length: 2\r\n\r\nhi", ""},
    };
    for (const auto& row : rows) {
        const int fd = connect_loopback(echo.port());
        ASSERT_GE(fd, 0);
        send_bytes(fd, row.request);
        const std::string answer = read_for(fd, 1s);
        ::close(fd);
        EXPECT_EQ(answer, row.answer) << row.why;
    }
}

// Slow clients: bodies that come 16 KiB at a time, or stop, or
// wait for "100 Continue" and never send; the server receives them on its
// own thread, so the one worker serves a whole upload beside them at once
// (each would otherwise hold it for a progress window or more).
TEST(HttpServer, SlowAndStalledBodiesHoldNoWorker) {
    http::Limits limits;
    limits.progress_window = 5s;
    EchoServer echo(limits, 1, true);
    const std::string head = "POST /up HTTP/1.1\r\nContent-Length: 1000000\r\n";
    const std::vector<std::string> slow = {
        head + "\r\n" + std::string(16 * 1024, 'a'),
        head + "\r\n" + std::string(16 * 1024, 'b'),
        head + "\r\n" + "c",
        head + "Expect: 100-continue\r\n\r\n",
    };
    std::vector<int> held;
    for (const auto& opening : slow) {
        held.push_back(connect_loopback(echo.port()));
        send_bytes(held.back(), opening);
    }
    std::this_thread::sleep_for(200ms);  // every slow body has begun
    EXPECT_EQ(read_answer(held[3], 0, 2s), "HTTP/1.1 100 Continue\r\n\r\n");

    const auto started = std::chrono::steady_clock::now();
    const std::string page = raw_exchange(echo.port(), "GET /page HTTP/1.1\r\nConnection: close\r\n\r\n");
    const std::string whole(300'000, 'w');
    const std::string upload = raw_exchange(
        echo.port(), "POST /up HTTP/1.1\r\nConnection: close\r\nContent-Length: 300000\r\n\r\n" + whole);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 4s);
    EXPECT_TRUE(page.ends_with("\r\n\r\nat once /page")) << page;
    EXPECT_TRUE(upload.starts_with("HTTP/1.1 200 ")) << upload.substr(0, 100);
    EXPECT_TRUE(upload.ends_with("\r\n\r\n" + whole));
    for (int fd : held) ::close(fd);
}

// When every slot is taken, a newcomer is let in by closing a connection
// that has been quiet long enough: an idle keep-alive connection, a body
// or head that stopped coming, a connection that never sent anything.
TEST(HttpServer, QuietConnectionsGiveWayWhenSlotsRunShort) {
    struct Row {
        const char* why;
        std::string opening;  // what each of the connections that fill the slots sends
    };
    const std::vector<Row> rows = {
        {"idle keep-alive connections", "GET /idle HTTP/1.1\r\n\r\n"},
        {"stalled bodies", "POST /up HTTP/1.1\r\nContent-Length: 1000\r\n\r\nsome"},
        {"unfinished heads", "GET /slow HTTP/1.1\r\nHost: "},
        {"connections that send nothing", ""},
    };
    for (const auto& row : rows) {
        http::Limits limits;
        limits.max_connections = 4;
        limits.quiet_after = 300ms;
        EchoServer echo(limits, 1, true);
        std::vector<int> filling;
        for (std::size_t i = 0; i < limits.max_connections; ++i) {
            filling.push_back(connect_loopback(echo.port()));
            send_bytes(filling.back(), row.opening);
        }
        const std::string answer =
            raw_exchange(echo.port(), "GET /new HTTP/1.1\r\nConnection: close\r\n\r\n");
        EXPECT_TRUE(answer.ends_with("\r\n\r\nat once /new")) << row.why << ": " << answer;
        int closed = 0;
        for (int fd : filling) {
            if (closed_by_server(fd, 100ms)) ++closed;
            ::close(fd);
        }
        EXPECT_GE(closed, 1) << row.why;
    }
}

// A peer holding more than its share of connections gives one up to
// another peer at once, however busy it keeps them; a peer within its
// share keeps them, and the newcomer waits.
TEST(HttpServer, APeerOverItsShareGivesWayToAnother) {
    http::Limits limits;
    limits.max_connections = 6;
    limits.max_connections_per_peer = 3;
    limits.quiet_after = 60s;  // nobody is quiet long enough here
    struct Row {
        const char* why;
        int from_other_peer;  // of the six connections that fill the slots; the rest from the newcomer's
        bool newcomer_served;
    };
    const std::vector<Row> rows = {
        {"the other peer holds all six", 6, true},
        {"each peer holds its share", 3, false},
    };
    for (const auto& row : rows) {
        EchoServer echo(limits, 1, true);
        std::vector<int> other;
        std::vector<int> own;
        for (int i = 0; i < 6; ++i) {
            const int fd = i < row.from_other_peer ? connect_loopback(echo.port(), "127.0.0.2")
                                                   : connect_loopback(echo.port(), "127.0.0.1");
            ASSERT_GE(fd, 0);
            (i < row.from_other_peer ? other : own).push_back(fd);
            send_bytes(fd, "GET /held HTTP/1.1\r\n\r\n");
            EXPECT_TRUE(read_answer(fd, 13).ends_with("at once /held")) << row.why;
        }
        const int newcomer = connect_loopback(echo.port(), "127.0.0.1");
        send_bytes(newcomer, "GET /new HTTP/1.1\r\n\r\n");
        const std::string answer = read_answer(newcomer, 12, row.newcomer_served ? 10s : 500ms);
        EXPECT_EQ(answer.ends_with("at once /new"), row.newcomer_served) << row.why << ": " << answer;
        for (int fd : own) EXPECT_FALSE(closed_by_server(fd, 50ms)) << row.why << ": the newcomer's own peer lost one";
        int closed = 0;
        for (int fd : other) closed += closed_by_server(fd, 50ms) ? 1 : 0;
        EXPECT_EQ(closed, row.newcomer_served ? 1 : 0) << row.why;
        for (int fd : other) ::close(fd);
        for (int fd : own) ::close(fd);
        ::close(newcomer);
    }
}

// Bodies being received hold no more memory than the server's budget: the
// second of two bodies that do not fit together waits until the worker has
// taken the first, then arrives whole. It must go on as soon as the memory
// is back: by the end of its first window it owes more than it could take
// in before.
TEST(HttpServer, BodiesWaitForMemoryAndThenArriveWhole) {
    // The second body waits while the first holds the memory; a small one
    // came whole with its head, so its socket brings nothing more to wake
    // it: it is taken up when the memory comes back all the same.
    for (const std::size_t second_size : {std::size_t{200 * 1024}, std::size_t{2 * 1024}}) {
        SCOPED_TRACE(second_size);
        http::Limits limits;
        limits.max_buffered_bytes = 200 * 1024 + 1024;
        limits.progress_window = 3s;
        limits.min_progress_bytes = 100 * 1024;
        EchoServer echo(limits, 1, false, 300ms);
        const std::string first(200 * 1024, '1');
        const std::string second(second_size, '2');
        std::string first_answer;
        std::thread sender([&] {
            first_answer =
                raw_exchange(echo.port(), "POST / HTTP/1.1\r\nConnection: close\r\nContent-Length: 204800\r\n\r\n" + first);
        });
        std::this_thread::sleep_for(100ms);
        const std::string second_answer = raw_exchange(
            echo.port(), "POST / HTTP/1.1\r\nConnection: close\r\nContent-Length: " + std::to_string(second_size) +
                             "\r\n\r\n" + second);
        sender.join();
        EXPECT_TRUE(first_answer.ends_with("\r\n\r\n" + first)) << first_answer.substr(0, 100);
        EXPECT_TRUE(second_answer.ends_with("\r\n\r\n" + second)) << second_answer.substr(0, 100);
    }
}

// Connections that move a byte now and then are never quiet; still, when
// every slot is taken, a request head that has been coming for a short
// while gives way to a newcomer, whoever sends it, and so does a
// connection that was turned away while its answer waits for a peer that
// does not read it.
TEST(HttpServer, ConnectionsThatAreNeverQuietStillGiveWay) {
    struct Row {
        const char* why;
        std::string opening;
        bool trickle;        // a byte every 100 ms after it
        int receive_buffer;  // of the filling connections, which never read
    };
    const std::vector<Row> rows = {
        {"heads coming a byte at a time", "GET /slow HTTP/1.1\r\nX-Slow: ", true, 0},
        {"turned away, their answers unread", "GET /missing4194304 HTTP/1.1\r\n\r\n", false, 2048},
    };
    for (const auto& row : rows) {
        http::Limits limits;
        limits.max_connections = 4;
        limits.quiet_after = 60s;
        limits.slow_head_after = 300ms;
        EchoServer echo(limits, 1, true);
        std::vector<int> filling;
        for (std::size_t i = 0; i < limits.max_connections; ++i) {
            filling.push_back(connect_loopback(echo.port(), nullptr, row.receive_buffer));
            send_bytes(filling.back(), row.opening);
        }
        std::atomic<bool> done = false;
        std::thread trickler([&] {
            while (!done && row.trickle) {
                std::this_thread::sleep_for(100ms);
                for (int fd : filling) send_bytes(fd, "a");
            }
        });
        const std::string answer = raw_exchange(echo.port(), "GET /new HTTP/1.1\r\nConnection: close\r\n\r\n");
        done = true;
        trickler.join();
        EXPECT_TRUE(answer.ends_with("\r\n\r\nat once /new")) << row.why << ": " << answer.substr(0, 100);
        for (int fd : filling) ::close(fd);
    }
}

// A peer that pipelines requests and never reads the answers: the worker
// leaves each answer to the server's thread and goes on, and the server
// reads that peer's next request only once its last answer is out, so it
// stops taking them. Another peer's request is answered meanwhile.
TEST(HttpServer, WorkersNeverWaitOnAPeerThatDoesNotRead) {
    EchoServer echo(http::Limits{}, 1);
    const int hog = connect_loopback(echo.port(), nullptr, 2048);
    ASSERT_GE(hog, 0);
    constexpr int pipelined = 8000;
    std::thread sender([&] {
        const std::string one = "POST /p HTTP/1.1\r\nContent-Length: 1000\r\n\r\n" + std::string(1000, 'p');
        for (int i = 0; i < pipelined; ++i) send_bytes(hog, one);
    });
    std::this_thread::sleep_for(500ms);
    const std::string answer =
        raw_exchange(echo.port(), "POST /q HTTP/1.1\r\nConnection: close\r\nContent-Length: 2\r\n\r\nhi");
    EXPECT_TRUE(answer.ends_with("\r\n\r\nhi")) << answer;
    EXPECT_LT(echo.handled_so_far(), pipelined);
    ::shutdown(hog, SHUT_RDWR);
    sender.join();
    ::close(hog);
}

// Bodies share one memory budget. A body that holds memory while it comes
// slowly (though fast enough for its pace) is cut off for a body that has
// waited for memory a short while, which then arrives whole.
TEST(HttpServer, ASlowBodyHoldingMemoryGivesWayToOneThatWaits) {
    http::Limits limits;
    limits.max_buffered_bytes = 300 * 1024;
    limits.progress_window = 1s;
    limits.min_progress_bytes = 5 * 1024;
    limits.memory_grace = 300ms;
    limits.recent_span = 400ms;
    EchoServer echo(limits, 1);
    const int slow = connect_loopback(echo.port());
    ASSERT_GE(slow, 0);
    send_bytes(slow, "POST /slow HTTP/1.1\r\nContent-Length: 262144\r\n\r\n" + std::string(200 * 1024, 's'));
    std::atomic<bool> done = false;
    std::thread trickler([&] {
        while (!done) {
            std::this_thread::sleep_for(100ms);
            send_bytes(slow, std::string(1024, 's'));
        }
    });
    std::this_thread::sleep_for(200ms);  // its body holds 256 KiB by now
    const std::string good(100 * 1024, 'g');
    const std::string answer = raw_exchange(
        echo.port(), "POST /good HTTP/1.1\r\nConnection: close\r\nContent-Length: 102400\r\n\r\n" + good);
    const std::string cut = read_until_closed(slow);
    done = true;
    trickler.join();
    ::close(slow);
    EXPECT_TRUE(answer.ends_with("\r\n\r\n" + good)) << answer.substr(0, 100);
    EXPECT_TRUE(cut.starts_with("HTTP/1.1 400 ")) << cut;
    EXPECT_TRUE(cut.ends_with(http::gave_way_text)) << cut;
}

// A body that waits for memory held by a body waiting for the worker owes
// no pace meanwhile: once the memory is back it arrives whole, though it
// waited for more than a window without taking in a byte. Once it has
// waited longer than its grace, no body can be cut for it; the server's
// thread sleeps until the worker gives the memory back, rather than
// looking again and again: it waits on its sockets about as often as when
// nothing waits for memory (some two hundred times here).
TEST(HttpServer, ABodyWaitingForMemoryOwesNoPace) {
    http::Limits limits;
    limits.max_buffered_bytes = 300 * 1024;
    limits.progress_window = 500ms;
    limits.min_progress_bytes = 100 * 1024;
    limits.memory_grace = 100ms;
    EchoServer echo(limits, 1, false, 1500ms);
    const std::string first(200 * 1024, '1');
    const std::string second(200 * 1024, '2');
    std::string first_answer;
    std::thread sender([&] {
        first_answer =
            raw_exchange(echo.port(), "POST / HTTP/1.1\r\nConnection: close\r\nContent-Length: 204800\r\n\r\n" + first);
    });
    std::this_thread::sleep_for(200ms);
    const std::string second_answer = raw_exchange(
        echo.port(), "POST / HTTP/1.1\r\nConnection: close\r\nContent-Length: 204800\r\n\r\n" + second);
    sender.join();
    EXPECT_TRUE(first_answer.ends_with("\r\n\r\n" + first)) << first_answer.substr(0, 100);
    EXPECT_TRUE(second_answer.ends_with("\r\n\r\n" + second)) << second_answer.substr(0, 100);
    EXPECT_LT(echo.server->polls(), 1000u);
}

// Nor is a body the server holds back for memory quiet meanwhile: when
// every slot is taken, a newcomer waits for a slot to come free rather
// than have that body cut off, however long the memory stays taken.
TEST(HttpServer, ABodyHeldBackForMemoryIsNotQuiet) {
    http::Limits limits;
    limits.max_connections = 2;
    limits.quiet_after = 300ms;
    limits.max_buffered_bytes = 300 * 1024;
    EchoServer echo(limits, 1, true, 1500ms);
    const std::string first(200 * 1024, '1');
    const std::string second(200 * 1024, '2');
    auto post = [&](const std::string& body) {
        return raw_exchange(echo.port(), "POST / HTTP/1.1\r\nConnection: close\r\nContent-Length: 204800\r\n\r\n" + body);
    };
    std::string first_answer;
    std::string second_answer;
    std::thread first_sender([&] { first_answer = post(first); });
    std::this_thread::sleep_for(200ms);  // the worker holds it, and its memory
    std::thread second_sender([&] { second_answer = post(second); });
    std::this_thread::sleep_for(700ms);  // held back for longer than `quiet_after`
    const std::string newcomer = raw_exchange(echo.port(), "GET /new HTTP/1.1\r\nConnection: close\r\n\r\n");
    first_sender.join();
    second_sender.join();
    EXPECT_TRUE(newcomer.ends_with("\r\n\r\nat once /new")) << newcomer.substr(0, 100);
    EXPECT_TRUE(first_answer.ends_with("\r\n\r\n" + first)) << first_answer.substr(0, 100);
    EXPECT_TRUE(second_answer.ends_with("\r\n\r\n" + second)) << second_answer.substr(0, 100);
}

}  // namespace
}  // namespace quibbet::testing
