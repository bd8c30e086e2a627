#pragma once
// The windows the shell opens itself: new and chosen document windows, the
// single settings window and the single help window, and the open-file
// dialog. Every window is built on the event loop, after the menu handler
// that asked for it has returned; a window that cannot be built is one line
// on standard error and nothing more.
#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "document_registry/document_registry.hpp"
#include "platform/application.hpp"
#include "shell/menu_routing.hpp"

namespace quibbet {

enum class HelpLinkClass { InApp = 0, External = 1, Other = 2 };

// "quibbet-r", the Unix time in milliseconds, "-", the counter value.
std::string document_window_label(std::uint64_t unix_ms, std::uint64_t counter);
// "index.html", or "index.html?path=" and the path percent-encoded byte by
// byte (all but A-Z, a-z, 0-9, "-", ".", "_" and "~").
std::string document_window_url(const std::optional<std::string>& path);
// The current time in whole milliseconds since the Unix epoch; 0 before it.
std::uint64_t unix_time_ms();

// "Quibbet Help", or "About " and the product name for the about page.
std::string help_window_title(std::string_view page, std::string_view product_name);

HelpLinkClass classify_help_link(std::string_view url);

// The help window's navigation callback: app pages load; web and mail links
// go to the system browser and the window keeps its page; anything else is
// refused.
bool help_navigation_policy(platform::Application& app, std::string_view url);

// Each presents its window, focused, and returns normally on success; throws std::runtime_error with the
// desktop's error text on failure. Main thread only.
void open_document_window(platform::Application& app, const std::optional<std::string>& path,
                          const std::optional<std::string>& parent);
void open_settings_window(platform::Application& app);
void open_help_window(platform::Application& app, std::string_view page, std::string_view product_name);

class ShellWindowOpener final : public ShellWindows {
public:
    ShellWindowOpener(platform::Application& app, DocumentRegistry& documents, std::string product_name)
        : app_(app), documents_(documents), product_name_(std::move(product_name)) {}

    void open_settings() override;
    void open_help(std::string_view page) override;
    void open_new_document(std::optional<std::string> parent) override;
    void show_open_dialog(std::optional<std::string> parent) override;

    // The dialog's answer: nothing for a cancel; the window that holds the
    // file comes to the front; otherwise a new window cascaded from `parent`.
    void open_file_dialog_callback(const std::optional<std::string>& parent, const std::optional<std::string>& choice);

private:
    void open_document_later(std::optional<std::string> path, std::optional<std::string> parent);

    platform::Application& app_;
    DocumentRegistry& documents_;
    std::string product_name_;
};

}  // namespace quibbet
