/*
 * Keeps the state of an application in plain members that a test fills in beforehand and inspects
 * afterwards. The methods that touch windows, focus or events share one mutex, so several threads
 * may call them. Direct access to the public members takes no lock and belongs where no other
 * thread is calling.
 */
#pragma once
// An Application without a display, for tests: windows are plain labels,
// events are recorded, tasks for the event loop run at once.
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/application.hpp"

namespace quibbet::testing {

class FakeApplication : public platform::Application {
public:
    struct Emitted {
        std::string label;
        std::string event;
        platform::Json payload;
    };

    std::set<std::string, std::less<>> windows;
    std::vector<std::string> focused;  // labels brought to the front, in order
    std::optional<std::string> focus;  // the window that has the keyboard focus
    std::vector<Emitted> emitted;
    std::filesystem::path resources;
    std::filesystem::path data;

    bool window_exists(std::string_view label) override {
        std::lock_guard lock(mutex_);
        return windows.contains(label);
    }
    std::vector<std::string> window_labels() override {
        std::lock_guard lock(mutex_);
        return {windows.begin(), windows.end()};
    }
    std::optional<std::string> focused_window_label() override {
        std::lock_guard lock(mutex_);
        return focus;
    }
    // Only records the label: `focus` stays as the test set it, so focused_window_label does not
    // follow this call.
    void focus_window(std::string_view label) override {
        std::lock_guard lock(mutex_);
        focused.emplace_back(label);
    }
    void request_close(std::string_view) override {}
    void create_window(const platform::WindowOptions& options) override {
        std::lock_guard lock(mutex_);
        windows.insert(options.label);
    }
    void emit_to(std::string_view label, std::string_view event, platform::Json payload) override {
        std::lock_guard lock(mutex_);
        emitted.push_back({std::string(label), std::string(event), std::move(payload)});
    }
    // The task has finished on return; no lock is held here, so it may call the other methods.
    void run_on_main(std::function<void()> task) override { task(); }
    std::optional<std::filesystem::path> resource_dir() override {
        // An empty path, the default, stands for having no resource folder.
        if (resources.empty()) return std::nullopt;
        return resources;
    }
    std::filesystem::path app_data_dir() override { return data; }

    // Copies under the lock, so the result can be read while other threads go on emitting.
    std::vector<Emitted> emitted_events() {
        std::lock_guard lock(mutex_);
        return emitted;
    }

private:
    std::mutex mutex_;
};

}  // namespace quibbet::testing
