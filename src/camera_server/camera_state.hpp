#pragma once
// Each window's running phone-capture server, by window label.
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace quibbet {

// A started capture server. `close` stops it listening and cuts its
// connections at once; `stop` closes it and waits for its workers to finish
// the requests they hold.
class RunningCameraServer {
public:
    virtual ~RunningCameraServer() = default;
    virtual void close() = 0;
    virtual void stop() = 0;
};

struct CameraState {
    std::mutex mutex;
    std::unordered_map<std::string, std::shared_ptr<RunningCameraServer>> servers;
};

// Removes and returns the window's server, or null when it has none.
std::shared_ptr<RunningCameraServer> take_camera_server(CameraState& state, std::string_view label);

// Blocks until every worker of the server has finished.
void stop_camera_server(const std::shared_ptr<RunningCameraServer>& server);

}  // namespace quibbet
