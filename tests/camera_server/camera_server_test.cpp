// Starting, replacing and stopping capture servers, and the limits of the
// HTTP server under them, over loopback.
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <mutex>
#include <new>
#include <sstream>
#include <thread>

#include <httplib.h>

#include "camera_server/camera_requests.hpp"
#include "camera_test_support.hpp"
#include "shell/dispatch.hpp"
#include "support/recording_responder.hpp"

namespace {
// While it is set, every allocation of at least this many bytes fails, on
// whichever thread: memory running out for large buffers only.
std::atomic<std::size_t> failing_allocations_from{SIZE_MAX};
}  // namespace

void* operator new(std::size_t size) {
    if (size >= failing_allocations_from.load(std::memory_order_relaxed)) throw std::bad_alloc();
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace quibbet::testing {
namespace {

using namespace std::chrono_literals;

int page_status(std::uint16_t port, const std::string& token) {
    httplib::Client client("127.0.0.1", port);
    auto result = client.Get("/c/" + token);
    return result ? result->status : -1;
}

TEST_F(CameraFixture, TokenMustBeAsciiLettersAndDigits) {
    for (const char* token : {"", "ab-cd", "ab cd", "ab\xC3\xA9"}) {
        auto started = camera_start_server(app, "doc-a", state, out_dir, token, loopback_finder);
        ASSERT_FALSE(started.ok()) << token;
        EXPECT_EQ(started.error(), "invalid session token") << token;
    }
    EXPECT_TRUE(state.servers.empty());

    const CameraEndpoint endpoint = start("doc-a", "AbC09xyZ");
    EXPECT_EQ(endpoint.host, "127.0.0.1");
    EXPECT_EQ(endpoint.url, "http://127.0.0.1:" + std::to_string(endpoint.port) + "/c/AbC09xyZ");
    EXPECT_EQ(to_json(endpoint).dump(),
              R"({"url":")" + endpoint.url + R"(","host":"127.0.0.1","port":)" + std::to_string(endpoint.port) + "}");
    EXPECT_EQ(page_status(endpoint.port, "AbC09xyZ"), 200);
}

TEST_F(CameraFixture, CreatesTheOutputFolderWithItsParents) {
    out_dir = root / "missing" / "parent" / "Vol 1 Page Images";
    start();
    EXPECT_TRUE(std::filesystem::is_directory(out_dir));
}

TEST_F(CameraFixture, OutputFolderThatCannotBeCreatedKeepsTheRunningServer) {
    const CameraEndpoint first = start();
    const auto blocked = root / "a file";
    std::FILE* f = std::fopen(blocked.c_str(), "w");
    std::fclose(f);
    auto started = camera_start_server(app, "doc-a", state, blocked / "pages", "Tok3n", loopback_finder);
    ASSERT_FALSE(started.ok());
    EXPECT_EQ(started.error(), "couldn't create " + (blocked / "pages").string() + ": Not a directory (os error 20)");
    EXPECT_EQ(page_status(first.port, "Tok3n"), 200);
}

// A NUL byte would cut the folder short: a folder of another name would be
// made and every upload would then fail.
TEST_F(CameraFixture, NulInTheOutputFolderIsRefusedUpFront) {
    SharedStates states;
    platform::BlockingPool pool(1);
    DispatchContext context{app, states, pool};
    const std::string folder = (root / "pages").string() + std::string("\0 cut", 5);
    auto [call, reply] = make_call("camera_start", {{"outDir", folder}, {"token", "Tok3n"}}, "doc-a");
    ASSERT_TRUE(dispatch_command(context, std::move(call)));
    ASSERT_EQ(reply->answers(), 1);
    EXPECT_FALSE(reply->wait()->ok);
    EXPECT_EQ(reply->wait()->value, "couldn't create " + folder + ": file name contained an unexpected NUL byte");
    EXPECT_FALSE(std::filesystem::exists(root / "pages"));
    EXPECT_TRUE(states.camera.servers.empty());
}

TEST_F(CameraFixture, NoNetworkAddressStartsNothing) {
    auto started = camera_start_server(app, "doc-a", state, out_dir, "Tok3n", [] { return std::optional<Ipv4Address>(); });
    ASSERT_FALSE(started.ok());
    EXPECT_EQ(started.error(),
              "This computer isn't on a network, so there's no address to send your phone to. "
              "Join the same Wi-Fi as your phone and try again.");
    EXPECT_TRUE(state.servers.empty());
}

TEST(LanAddress, RefusesAddressesAPhoneCannotReach) {
    struct Case {
        Ipv4Address address;
        bool acceptable;
    };
    for (const auto& [address, acceptable] : std::vector<Case>{
             {{127, 0, 0, 1}, false},
             {{127, 1, 2, 3}, false},
             {{0, 0, 0, 0}, false},
             {{255, 255, 255, 255}, false},
             {{192, 168, 1, 20}, true},
             {{10, 0, 0, 2}, true},
         }) {
        EXPECT_EQ(acceptable_lan_address(address), acceptable) << dotted(address);
    }
}

TEST_F(CameraFixture, SecondStartReplacesTheFirst) {
    const CameraEndpoint first = start();
    const CameraEndpoint other_window = start("doc-b");
    const CameraEndpoint second = start();
    EXPECT_NE(first.port, second.port);
    EXPECT_EQ(connect_loopback(first.port), -1) << "the first server still listens";
    EXPECT_EQ(page_status(second.port, "Tok3n"), 200);
    EXPECT_EQ(page_status(other_window.port, "Tok3n"), 200);
    EXPECT_EQ(state.servers.size(), 2u);
}

TEST_F(CameraFixture, CameraStopCommandStopsTheCallersServerAndAnswersNull) {
    SharedStates states;
    platform::BlockingPool pool(1);
    DispatchContext context{app, states, pool};

    auto [idle_call, idle_reply] = make_call("camera_stop", platform::Json::object(), "doc-a");
    ASSERT_TRUE(dispatch_command(context, std::move(idle_call)));
    ASSERT_EQ(idle_reply->answers(), 1);
    EXPECT_TRUE(idle_reply->wait()->ok);
    EXPECT_TRUE(idle_reply->wait()->value.is_null());

    auto started = camera_start_server(app, "doc-a", states.camera, out_dir, "Tok3n", loopback_finder);
    const auto endpoint = started.value();
    auto [call, reply] = make_call("camera_stop", platform::Json::object(), "doc-a");
    ASSERT_TRUE(dispatch_command(context, std::move(call)));
    ASSERT_EQ(reply->answers(), 1) << "answered before the dispatcher returned";
    EXPECT_TRUE(reply->wait()->value.is_null());
    EXPECT_EQ(connect_loopback(endpoint.port), -1);
    EXPECT_TRUE(states.camera.servers.empty());
}

// An application whose "camera-photo" delivery waits until the test lets
// it go: a worker is then busy with a photo for as long as the test wants.
class HeldEmitApplication : public FakeApplication {
public:
    void emit_to(std::string_view label, std::string_view event, platform::Json payload) override {
        {
            std::unique_lock lock(mutex_);
            ++entered_;
            changed_.notify_all();
            changed_.wait(lock, [&] { return released_; });
        }
        FakeApplication::emit_to(label, event, std::move(payload));
    }
    // Whether `count` photos have reached their announcement.
    bool wait_entered(std::chrono::milliseconds timeout, int count = 1) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return entered_ >= count; });
    }
    void release() {
        std::lock_guard lock(mutex_);
        released_ = true;
        changed_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int entered_ = 0;
    bool released_ = false;
};

// The command runs on the event loop: it must answer while a worker is still
// busy with a photo, and the photo must still be saved and announced.
TEST_F(CameraFixture, CameraStopAnswersWithoutWaitingForBusyWorkers) {
    HeldEmitApplication held;
    SharedStates states;
    platform::BlockingPool pool(1);
    DispatchContext context{held, states, pool};
    auto started = camera_start_server(held, "doc-a", states.camera, out_dir, "Tok3n", loopback_finder);
    const auto endpoint = started.value();
    const std::weak_ptr<RunningCameraServer> running = states.camera.servers.at("doc-a");

    auto upload = upload_in_background(endpoint.port);
    ASSERT_TRUE(held.wait_entered(10s)) << "the photo never reached its announcement";

    auto [call, reply] = make_call("camera_stop", platform::Json::object(), "doc-a");
    auto stopping = std::async(std::launch::async, [&, c = std::move(call)]() mutable {
        return dispatch_command(context, std::move(c));
    });
    const bool answered_at_once = stopping.wait_for(3s) == std::future_status::ready;
    held.release();
    EXPECT_TRUE(answered_at_once) << "camera_stop waited for the busy worker";
    EXPECT_TRUE(stopping.get());
    ASSERT_EQ(reply->answers(), 1);
    EXPECT_TRUE(reply->wait()->value.is_null());
    EXPECT_TRUE(states.camera.servers.empty());
    upload.wait();

    // The workers finish on a thread of their own, which then lets go of the server.
    for (int i = 0; i < 200 && !running.expired(); ++i) std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(running.expired());
    const auto events = held.emitted_events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].event, "camera-photo");
    EXPECT_TRUE(std::filesystem::exists(out_dir / "page-0001.png"));
}

// The page and every other answer but an upload's need no worker: with all
// four busy with photos, they are answered at once.
TEST_F(CameraFixture, ThePageIsServedWhileEveryWorkerIsBusy) {
    HeldEmitApplication held;
    auto started = camera_start_server(held, "doc-a", state, out_dir, "Tok3n", loopback_finder);
    const auto endpoint = started.value();
    std::vector<std::future<httplib::Result>> uploads;
    for (int i = 0; i < CAMERA_WORKER_THREADS; ++i) uploads.push_back(upload_in_background(endpoint.port));
    ASSERT_TRUE(held.wait_entered(10s, CAMERA_WORKER_THREADS)) << "the workers never all got a photo";

    struct Row {
        const char* why;
        std::string path;
        int status;
    };
    for (const auto& row : std::vector<Row>{
             {"the page", "/c/Tok3n", 200},
             {"the page with a slash and a query", "/c/Tok3n/?x=1", 200},
             {"an unknown path", "/nope", 404},
             {"a GET of the upload path", "/c/Tok3n/photo", 404},
         }) {
        httplib::Client client("127.0.0.1", endpoint.port);
        client.set_read_timeout(5, 0);
        auto result = client.Get(row.path);
        ASSERT_TRUE(result) << row.why << ": no answer while the workers are busy";
        EXPECT_EQ(result->status, row.status) << row.why;
    }
    held.release();
    for (auto& upload : uploads) EXPECT_EQ(upload.get()->status, 200);
}

TEST_F(CameraFixture, CameraStartCommandRejectsABadTokenAtOnce) {
    SharedStates states;
    platform::BlockingPool pool(1);
    DispatchContext context{app, states, pool};
    auto [call, reply] = make_call("camera_start", {{"outDir", out_dir.string()}, {"token", "no-good"}}, "doc-a");
    ASSERT_TRUE(dispatch_command(context, std::move(call)));
    ASSERT_EQ(reply->answers(), 1);
    EXPECT_FALSE(reply->wait()->ok);
    EXPECT_EQ(reply->wait()->value, "invalid session token");
}

TEST_F(CameraFixture, StopDoesNotWaitForAStalledPhone) {
    const CameraEndpoint endpoint = start();
    const int fd = connect_loopback(endpoint.port);
    ASSERT_GE(fd, 0);
    send_bytes(fd, "POST /c/Tok3n/photo HTTP/1.1\r\nHost: x\r\nContent-Length: 1000000\r\n\r\n");
    send_bytes(fd, std::string(500'000, 'x'));
    std::this_thread::sleep_for(200ms);  // the server is now waiting for the rest of the body

    auto stopped = std::async(std::launch::async, [&] { stop_camera_server(take_camera_server(state, "doc-a")); });
    EXPECT_EQ(stopped.wait_for(5s), std::future_status::ready) << "stop waited on the silent connection";
    stopped.wait();
    ::close(fd);
}

TEST_F(CameraFixture, MalformedOrOversizedHeadsAreRefusedAndTheServerGoesOn) {
    const CameraEndpoint endpoint = start();
    struct Case {
        const char* why;
        std::string request;
        const char* status_line;
    };
    std::string many_headers = "GET /c/Tok3n HTTP/1.1\r\n";
    for (int i = 0; i < 101; ++i) many_headers += "X-" + std::to_string(i) + ": 1\r\n";
    const std::vector<Case> cases = {
        {"no version", "GET /c/Tok3n\r\n\r\n", "HTTP/1.1 400 "},
        {"space in a header name", "GET /c/Tok3n HTTP/1.1\r\nBad Name: 1\r\n\r\n", "HTTP/1.1 400 "},
        {"folded header line", "GET /c/Tok3n HTTP/1.1\r\nA: 1\r\n  folded\r\n\r\n", "HTTP/1.1 400 "},
        {"two different lengths", "POST /c/Tok3n/photo HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab",
         "HTTP/1.1 400 "},
        {"unknown transfer coding", "POST /c/Tok3n/photo HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\n",
         "HTTP/1.1 501 "},
        {"HTTP/2 request line", "GET /c/Tok3n HTTP/2.0\r\n\r\n", "HTTP/1.1 505 "},
        {"head over 16 KiB", "GET /c/Tok3n HTTP/1.1\r\nX-Big: " + std::string(17 * 1024, 'a') + "\r\n\r\n",
         "HTTP/1.1 431 "},
        {"over 100 header lines", many_headers + "\r\n", "HTTP/1.1 431 "},
    };
    for (const auto& c : cases) {
        EXPECT_TRUE(raw_exchange(endpoint.port, c.request).starts_with(c.status_line)) << c.why;
        EXPECT_EQ(page_status(endpoint.port, "Tok3n"), 200) << "after " << c.why;
    }
}

// Memory running out on a server's own thread, as it grows the buffer of a
// body: that server stops, with a line on standard error, and can still be
// stopped as usual; the process and another window's server go on.
TEST_F(CameraFixture, AFailureOnTheServersThreadStopsThatServerAlone) {
    const CameraEndpoint failing = start("doc-a");
    const CameraEndpoint other = start("doc-b");
    const std::string upload =
        "POST /c/Tok3n/photo HTTP/1.1\r\nContent-Length: 4194304\r\n\r\n" + std::string(4 * 1024 * 1024, 'x');
    const int fd = connect_loopback(failing.port);
    ASSERT_GE(fd, 0);
    ::testing::internal::CaptureStderr();
    failing_allocations_from = 512 * 1024;  // the body grows past 256 KiB
    send_bytes(fd, upload);
    bool closed = false;
    read_for(fd, 10s, {}, &closed);
    failing_allocations_from = SIZE_MAX;
    ::close(fd);
    EXPECT_TRUE(closed) << "the connection outlived its server";
    // The server's thread closes its connections first, then its listening
    // socket, then writes its line: each a moment after the one before.
    int again = connect_loopback(failing.port);
    for (const auto until = std::chrono::steady_clock::now() + 10s;
         again >= 0 && std::chrono::steady_clock::now() < until; again = connect_loopback(failing.port)) {
        ::close(again);
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_LT(again, 0) << "the stopped server still listens";
    if (again >= 0) ::close(again);
    EXPECT_EQ(page_status(other.port, "Tok3n"), 200);
    auto stopped = std::async(std::launch::async, [&] { stop_camera_server(take_camera_server(state, "doc-a")); });
    EXPECT_EQ(stopped.wait_for(10s), std::future_status::ready) << "its workers never ended";
    // Stopping has joined the server's thread, so its line is written. That
    // line is never left out; tests before this one in the process may have
    // spent the budget, so a count of lines left out may come with it.
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(err.ends_with('\n')) << err;
    std::size_t stops = 0;
    std::istringstream lines(err);
    for (std::string line; std::getline(lines, line);) {
        if (line == "camera: the capture server stopped: std::bad_alloc") ++stops;
        else EXPECT_TRUE(line.starts_with("camera: left out ") && line.ends_with(" more lines")) << line;
    }
    EXPECT_EQ(stops, 1u) << err;
}

TEST_F(CameraFixture, KeepAliveConnectionServesSeveralRequests) {
    const CameraEndpoint endpoint = start();
    httplib::Client client("127.0.0.1", endpoint.port);
    client.set_keep_alive(true);
    for (int i = 0; i < 3; ++i) {
        auto result = client.Get("/c/Tok3n");
        ASSERT_TRUE(result);
        EXPECT_EQ(result->status, 200);
        EXPECT_EQ(result->body, capture_page_html);
    }
    // Two pipelined requests on one connection get two answers in order.
    const std::string answers = raw_exchange(endpoint.port,
                                             "GET /c/Tok3n?a HTTP/1.1\r\n\r\nGET /c/Tok3n HTTP/1.1\r\nConnection: close\r\n\r\n");
    EXPECT_TRUE(answers.starts_with("HTTP/1.1 200 "));
    EXPECT_NE(answers.find("HTTP/1.1 200 ", 1), std::string::npos);
    // A request for what is not there has no reason to keep its connection:
    // the one pipelined after it is never answered.
    const std::string turned_away = raw_exchange(endpoint.port, "GET /nope HTTP/1.1\r\n\r\nGET /c/Tok3n HTTP/1.1\r\n\r\n");
    EXPECT_TRUE(turned_away.starts_with("HTTP/1.1 404 ")) << turned_away;
    EXPECT_NE(turned_away.find("\r\nConnection: close\r\n"), std::string::npos) << turned_away;
    EXPECT_TRUE(turned_away.ends_with("\r\n\r\nnot found")) << turned_away;
}

}  // namespace
}  // namespace quibbet::testing
