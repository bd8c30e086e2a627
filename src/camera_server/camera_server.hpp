#pragma once
// The phone capture server of a document window: an HTTP/1.1 server on every
// IPv4 interface that serves the capture page under a session-token path and
// saves the photos a phone uploads as the window's next page images.
#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "camera_server/camera_state.hpp"
#include "platform/application.hpp"
#include "platform/command.hpp"  // platform::Json

namespace quibbet {

namespace http {
class Server;
class Request;
}  // namespace http

inline constexpr int CAMERA_WORKER_THREADS = 4;

// Where a started server can be reached.
struct CameraEndpoint {
    std::string url;   // "http://" host ":" port "/c/" token
    std::string host;  // the LAN IPv4 address, dotted decimal
    std::uint16_t port = 0;
};
platform::Json to_json(const CameraEndpoint& endpoint);

// A photo saved into the window's page-image folder.
struct CameraPhoto {
    std::string path;
    std::uint32_t seq = 0;
};
platform::Json to_json(const CameraPhoto& photo);

// What the four workers of one server share, read-only.
struct CameraContext {
    std::string token;
    std::filesystem::path out_dir;
    std::function<void(const CameraPhoto&)> on_photo;
};

using Ipv4Address = std::array<std::uint8_t, 4>;
std::string dotted(const Ipv4Address& address);

// The address this computer would use on its local network: the local end
// of a UDP socket "connected" to a public name server, else to a private
// router address; nothing when neither gives an acceptable address.
std::optional<Ipv4Address> find_lan_ipv4();

// Loopback, 0.0.0.0 and 255.255.255.255 are no address a phone can reach.
bool acceptable_lan_address(const Ipv4Address& address);

using LanAddressFinder = std::function<std::optional<Ipv4Address>()>;

// Starts a capture server for the window (replacing and stopping the one it
// had) and answers where the phone must go, or the rejection text.
Result<CameraEndpoint> camera_start_server(platform::Application& app, std::string_view window,
                                                              CameraState& state,
                                                              const std::filesystem::path& out_dir,
                                                              std::string_view token,
                                                              const LanAddressFinder& find_address = find_lan_ipv4);

// Sends "camera-photo" to the window; a failure to deliver is ignored.
void emit_camera_photo(platform::Application& app, std::string_view window, const CameraPhoto& photo);

// The body of each worker thread: takes requests until the server is
// unblocked or fails.
void camera_request_loop(std::shared_ptr<http::Server> server, std::shared_ptr<const CameraContext> context);

// The body of the thread that stops a server in the background.
void camera_thread_main(std::shared_ptr<RunningCameraServer> running);

// Stops a server (none: nothing) without holding the caller: it stops
// listening and cuts its connections at once, and its workers finish the
// requests they hold, and are joined, on a detached thread of its own. For
// the event loop, which a large photo being turned must never hold.
void stop_camera_server_in_background(std::shared_ptr<RunningCameraServer> running);

// "camera_start": starts the calling window's server for `outDir` and
// `token`; answers its endpoint or rejects with the failure's text. Throws
// ArgumentError.
void camera_start(platform::Application& app, CameraState& state, platform::CommandCall& call);
// "camera_stop": the calling window's server is closed before the answer
// (null); its workers finish off the main thread.
void camera_stop(CameraState& state, platform::CommandCall& call);

}  // namespace quibbet
