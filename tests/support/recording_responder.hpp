#pragma once
// A Responder that records the one answer and lets a test wait for it.
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/command.hpp"

namespace quibbet::testing {

class RecordingResponder : public platform::Responder {
public:
    struct Answer {
        bool ok;
        platform::Json value;
    };

    void resolve(platform::Json value) override { set({true, std::move(value)}); }
    void reject(platform::Json value) override { set({false, std::move(value)}); }

    // Waits up to `timeout` for the answer.
    std::optional<Answer> wait(std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, timeout, [this] { return answer_.has_value(); });
        return answer_;
    }
    int answers() {
        std::lock_guard lock(mutex_);
        return count_;
    }

private:
    void set(Answer answer) {
        std::lock_guard lock(mutex_);
        ++count_;
        if (!answer_) answer_ = std::move(answer);
        changed_.notify_all();
    }
    std::mutex mutex_;
    std::condition_variable changed_;
    std::optional<Answer> answer_;
    int count_ = 0;
};

// Builds a call from the given window with a fresh recording responder.
inline std::pair<platform::CommandCall, std::shared_ptr<RecordingResponder>> make_call(
    std::string name, platform::Json args, std::string window = "main") {
    auto responder = std::make_shared<RecordingResponder>();
    platform::CommandCall call;
    call.name = std::move(name);
    call.args = std::move(args);
    call.window = std::move(window);
    call.responder = responder;
    return {std::move(call), responder};
}

}  // namespace quibbet::testing
