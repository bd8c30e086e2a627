#pragma once
// What a command call from a page looks like once the platform layer has
// received it. Nothing here depends on GTK, so the dispatcher and every
// command body can be tested with plain fakes.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace quibbet::platform {

// Ordered, so replies keep their fields in the order they were built.
using Json = nlohmann::ordered_json;

// The one-shot reply path of a call. Either method may be called from any
// thread; only the first answer counts.
class Responder {
public:
    virtual ~Responder() = default;
    virtual void resolve(Json value) = 0;
    virtual void reject(Json value) = 0;
};

// A page-side channel passed as an argument (e.g. `onProgress`). Messages
// reach the page in the order they were sent; `send` may be called from any
// thread.
class Channel {
public:
    virtual ~Channel() = default;
    virtual void send(Json message) = 0;
};

struct CommandCall {
    std::string name;
    Json args;           // one JSON object of named arguments
    std::string window;  // label of the calling window
    std::shared_ptr<Responder> responder;
    // Binds a channel id found in the arguments to the calling window.
    std::function<std::shared_ptr<Channel>(std::uint64_t id)> open_channel;
};

// The one text for an argument that cannot be taken, for commands and
// desktop services alike: "invalid args `key` for command `name`: reason".
inline std::string argument_error_text(std::string_view command, std::string_view key, std::string_view reason) {
    return "invalid args `" + std::string(key) + "` for command `" + std::string(command) + "`: " +
           std::string(reason);
}

}  // namespace quibbet::platform
