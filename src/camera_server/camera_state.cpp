#include "camera_server/camera_state.hpp"

namespace quibbet {

std::shared_ptr<RunningCameraServer> take_camera_server(CameraState& state, std::string_view label) {
    std::lock_guard lock(state.mutex);
    auto it = state.servers.find(std::string(label));
    if (it == state.servers.end()) return nullptr;
    auto server = std::move(it->second);
    state.servers.erase(it);
    return server;
}

void stop_camera_server(const std::shared_ptr<RunningCameraServer>& server) {
    if (!server) return;
    try {
        server->stop();
    } catch (...) {
        // A worker's failure is swallowed: the window is gone either way.
    }
}

}  // namespace quibbet
