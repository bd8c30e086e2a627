#include "camera_server/camera_server.hpp"

#include <cstring>
#include <system_error>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "base/atomic_write.hpp"
#include "base/os_error.hpp"
#include "base/utf8.hpp"
#include "camera_server/camera_log.hpp"
#include "camera_server/camera_requests.hpp"
#include "camera_server/http_server.hpp"
#include "platform/command_args.hpp"

namespace quibbet {
namespace {

// A public name server, then a typical home router: connecting a UDP socket
// to either sends nothing but makes the system pick the interface it would
// use to reach it.
constexpr Ipv4Address public_probe_target{8, 8, 8, 8};
constexpr Ipv4Address private_probe_target{192, 168, 0, 1};
constexpr std::uint16_t probe_port = 53;

std::optional<Ipv4Address> local_address_towards(const Ipv4Address& target) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::nullopt;
    std::optional<Ipv4Address> found;
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_addr.s_addr = htonl(INADDR_ANY);
    sockaddr_in remote{};
    remote.sin_family = AF_INET;
    remote.sin_port = htons(probe_port);
    std::memcpy(&remote.sin_addr.s_addr, target.data(), 4);
    sockaddr_in local{};
    socklen_t size = sizeof local;
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&any), sizeof any) == 0 &&
        ::connect(fd, reinterpret_cast<const sockaddr*>(&remote), sizeof remote) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &size) == 0 && local.sin_family == AF_INET) {
        Ipv4Address address;
        std::memcpy(address.data(), &local.sin_addr.s_addr, 4);
        found = address;
    }
    ::close(fd);
    return found;
}

class CameraServer final : public RunningCameraServer {
public:
    CameraServer(std::shared_ptr<http::Server> server, std::vector<std::thread> workers)
        : server_(std::move(server)), workers_(std::move(workers)) {}

    ~CameraServer() override { stop(); }

    // Wakes every worker, closes the listening socket and cuts the
    // connections, so that none waits on a silent phone.
    void close() override {
        if (!server_ || closed_) return;
        closed_ = true;
        for (std::size_t i = 0; i < workers_.size(); ++i) server_->unblock();
        server_->shut_down();
    }

    // Closes the server, joins the workers in start order and lets go of it.
    void stop() override {
        if (!server_) return;
        close();
        for (auto& worker : workers_) {
            if (worker.joinable()) worker.join();
        }
        workers_.clear();
        server_.reset();
        camera_log_flush();
    }

private:
    std::shared_ptr<http::Server> server_;
    std::vector<std::thread> workers_;
    bool closed_ = false;
};

bool valid_token(std::string_view token) {
    if (token.empty()) return false;
    for (char c : token) {
        const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        const bool digit = c >= '0' && c <= '9';
        if (!letter && !digit) return false;
    }
    return true;
}

}  // namespace

platform::Json to_json(const CameraEndpoint& endpoint) {
    platform::Json json;
    json["url"] = endpoint.url;
    json["host"] = endpoint.host;
    json["port"] = endpoint.port;
    return json;
}

platform::Json to_json(const CameraPhoto& photo) {
    platform::Json json;
    json["path"] = photo.path;
    json["seq"] = photo.seq;
    return json;
}

std::string dotted(const Ipv4Address& address) {
    return std::to_string(address[0]) + "." + std::to_string(address[1]) + "." + std::to_string(address[2]) + "." +
           std::to_string(address[3]);
}

bool acceptable_lan_address(const Ipv4Address& address) {
    const Ipv4Address unspecified{0, 0, 0, 0};
    const Ipv4Address broadcast{255, 255, 255, 255};
    return address != unspecified && address != broadcast && address[0] != 127;
}

std::optional<Ipv4Address> find_lan_ipv4() {
    for (const auto& target : {public_probe_target, private_probe_target}) {
        if (auto address = local_address_towards(target); address && acceptable_lan_address(*address)) return address;
    }
    return std::nullopt;
}

void emit_camera_photo(platform::Application& app, std::string_view window, const CameraPhoto& photo) {
    try {
        app.emit_to(window, "camera-photo", to_json(photo));
    } catch (...) {
        // The window may be gone; the photo is saved either way.
    }
}

void camera_request_loop(std::shared_ptr<http::Server> server, std::shared_ptr<const CameraContext> context) {
    while (auto request = server->next_request()) {
        try {
            handle_camera_request(*context, *request);
        } catch (const std::exception& e) {
            // Out of memory, most likely: this request goes unanswered (its
            // connection is closed) and the worker takes the next one.
            camera_log_line("camera: handling a request failed: " + std::string(e.what()));
        }
    }
}

void camera_thread_main(std::shared_ptr<RunningCameraServer> running) { stop_camera_server(running); }

void stop_camera_server_in_background(std::shared_ptr<RunningCameraServer> running) {
    if (!running) return;
    running->close();
    try {
        std::thread(camera_thread_main, running).detach();
    } catch (const std::system_error& e) {
        // Closed already, the server holds the caller only while its
        // workers finish what they are doing.
        camera_log_line("camera: couldn't start a thread to stop the capture server: " + std::string(e.what()));
        camera_thread_main(std::move(running));
    }
}

Result<CameraEndpoint> camera_start_server(platform::Application& app, std::string_view window,
                                                              CameraState& state,
                                                              const std::filesystem::path& out_dir,
                                                              std::string_view token,
                                                              const LanAddressFinder& find_address) {
    if (!valid_token(token)) return Error{"invalid session token"};

    // The system would cut a path short at a NUL byte and make another folder.
    if (out_dir.native().find('\0') != std::string::npos) {
        return Error{"couldn't create " + utf8_lossy(out_dir.native()) + ": " + nul_in_path_text};
    }
    std::error_code error;
    std::filesystem::create_directories(out_dir, error);
    if (error) {
        return Error{"couldn't create " + utf8_lossy(out_dir.native()) + ": " + os_error_text(error.value())};
    }

    const auto address = find_address();
    if (!address) {
        return Error{std::string(
            "This computer isn't on a network, so there's no address to send your phone to. "
            "Join the same Wi-Fi as your phone and try again.")};
    }

    // The server's own thread answers the page and unknown routes with it.
    auto context = std::make_shared<CameraContext>();
    context->token = std::string(token);
    context->out_dir = out_dir;
    context->on_photo = [&app, label = std::string(window)](const CameraPhoto& photo) {
        emit_camera_photo(app, label, photo);
    };

    http::Limits limits;
    limits.max_body_bytes = MAX_UPLOAD_BYTES;  // refused before the body is read
    // Bodies being received or waiting for a worker hold at most as much
    // memory as four of the largest uploads.
    limits.max_buffered_bytes = CAMERA_WORKER_THREADS * UPLOAD_READ_LIMIT;
    auto listened = http::Server::listen_ipv4_any(0, limits, camera_server_hooks(context));
    if (!listened.ok()) {
        return Error{"couldn't start the capture server: " + listened.error()};
    }
    auto server = std::move(listened).value();

    CameraEndpoint endpoint;
    endpoint.host = dotted(*address);
    endpoint.port = server->port();
    endpoint.url = "http://" + endpoint.host + ":" + std::to_string(endpoint.port) + "/c/" + std::string(token);

    std::vector<std::thread> workers;
    try {
        for (int i = 0; i < CAMERA_WORKER_THREADS; ++i) {
            workers.emplace_back(camera_request_loop, server, std::shared_ptr<const CameraContext>(context));
        }
    } catch (const std::system_error& e) {
        // Without its workers the server is of no use: take it down again.
        CameraServer partial(std::move(server), std::move(workers));
        partial.stop();
        return Error{"couldn't start the capture server: " + std::string(e.what())};
    }
    auto running = std::make_shared<CameraServer>(std::move(server), std::move(workers));

    std::shared_ptr<RunningCameraServer> replaced;
    {
        std::lock_guard lock(state.mutex);
        auto& slot = state.servers[std::string(window)];
        replaced = std::move(slot);
        slot = running;
    }
    stop_camera_server(replaced);
    return endpoint;
}

void camera_start(platform::Application& app, CameraState& state, platform::CommandCall& call) {
    const CommandArgs args(call.name, call.args);
    const std::string out_dir = args.text("outDir");
    const std::string token = args.text("token");
    auto started = camera_start_server(app, call.window, state, out_dir, token);
    if (!started.ok())
        call.responder->reject(started.error());
    else
        call.responder->resolve(to_json(started.value()));
}

void camera_stop(CameraState& state, platform::CommandCall& call) {
    stop_camera_server_in_background(take_camera_server(state, call.window));
    call.responder->resolve(nullptr);
}

}  // namespace quibbet
