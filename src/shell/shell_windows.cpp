/*
 * Opens the document, settings and help windows and decides where links in the help window lead.
 * Most ShellWindowOpener methods queue a job with run_on_main; the job calls the matching free
 * function and reports an exception on standard error instead of letting it reach the event loop.
 * A document window gets a fresh label each time, while settings and help have fixed labels, so a
 * second request reuses the open window. The open-file dialog answers through a callback, which
 * first tries a window that already holds the chosen document.
 */
#include "shell/shell_windows.hpp"

#include <cctype>
#include <chrono>
#include <iostream>
#include <stdexcept>


namespace quibbet {
namespace {

std::atomic<std::uint64_t> document_window_counter{0};

// The app's own pages under the desktop layer's scheme.
constexpr std::string_view app_scheme = "quibbet";
constexpr std::string_view app_host = "localhost";

struct UrlParts {
    std::string scheme;  // lower case
    std::optional<std::string> host;  // lower case
};

// The scheme and host of an absolute URL; none without a scheme.
std::optional<UrlParts> url_parts(std::string_view url) {
    // The scheme is the text before the first colon, so "help/manual.html" has none and yields
    // nothing.
    const auto colon = url.find(':');
    if (colon == std::string_view::npos || colon == 0) return std::nullopt;
    UrlParts parts;
    for (std::size_t i = 0; i < colon; ++i) {
        const char c = url[i];
        // A letter anywhere; digits, plus, minus and dot only after the first character. "a1:x"
        // passes, "1a:x" does not.
        const bool ok = std::isalpha(static_cast<unsigned char>(c)) ||
                        (i > 0 && (std::isdigit(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.'));
        if (!ok) return std::nullopt;
        parts.scheme += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    std::string_view rest = url.substr(colon + 1);
    // Without the two slashes there is no host: "mailto:a@b" yields the scheme alone.
    if (rest.substr(0, 2) == "//") {
        rest.remove_prefix(2);
        std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
        if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
        std::string_view host = authority;
        if (!host.empty() && host.front() == '[') {
            // An IPv6 host keeps its brackets, since its own colons must not be taken for the
            // port: "[::1]:80" gives "[::1]". With no closing bracket, npos + 1 wraps to 0 and the
            // host is empty.
            host = host.substr(0, host.find(']') + 1);
        } else if (const auto port = host.find(':'); port != std::string_view::npos) {
            host = host.substr(0, port);
        }
        if (!host.empty()) {
            std::string lower;
            for (char c : host) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            parts.host = lower;
        }
    }
    return parts;
}

void report(const std::string& line) { std::cerr << line << std::endl; }

}  // namespace

// The counter alone keeps labels apart within one process, even for two windows opened in the same
// millisecond; the time sets them apart from those of earlier runs. For 1000 and 2 the label is
// "quibbet-r1000-2".
std::string document_window_label(std::uint64_t unix_ms, std::uint64_t counter) {
    return "quibbet-r" + std::to_string(unix_ms) + "-" + std::to_string(counter);
}

// Works on bytes, not characters, so a path in any encoding survives: "/a b.txt" becomes
// "index.html?path=%2Fa%20b.txt".
std::string document_window_url(const std::optional<std::string>& path) {
    if (!path) return "index.html";
    static const char hex[] = "0123456789ABCDEF";
    std::string url = "index.html?path=";
    for (unsigned char c : *path) {
        // isalnum depends on the locale; the second test keeps bytes above ASCII escaped whatever
        // the locale says.
        if (std::isalnum(c) && c < 0x80) {
            url += static_cast<char>(c);
        } else if (c == '-' || c == '.' || c == '_' || c == '~') {
            url += static_cast<char>(c);
        } else {
            url += '%';
            // High four bits first, then the low four: 0x2F gives "2F".
            url += hex[c >> 4];
            url += hex[c & 0xF];
        }
    }
    return url;
}

std::uint64_t unix_time_ms() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
    // A clock set before 1970 gives 0; the plain cast would turn the negative value into a huge
    // one.
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

std::string help_window_title(std::string_view page, std::string_view product_name) {
    if (page == "help/about.html") return "About " + std::string(product_name);
    return "Quibbet Help";
}

HelpLinkClass classify_help_link(std::string_view url) {
    const auto parts = url_parts(url);
    if (!parts) return HelpLinkClass::Other;
    if (parts->scheme == app_scheme) return HelpLinkClass::InApp;
    if (parts->scheme == "http" || parts->scheme == "https") {
        if (!parts->host) return HelpLinkClass::External;
        if (*parts->host == app_host || *parts->host == "127.0.0.1") return HelpLinkClass::InApp;
        return HelpLinkClass::External;
    }
    if (parts->scheme == "mailto") return HelpLinkClass::External;
    return HelpLinkClass::Other;
}

// True lets the help window follow the link. An external link is opened by the system and still
// answered with false, so the window stays on its page; a failure to open it is only reported.
bool help_navigation_policy(platform::Application& app, std::string_view url) {
    switch (classify_help_link(url)) {
        case HelpLinkClass::InApp:
            return true;
        case HelpLinkClass::External:
            if (auto error = app.open_with_system(url))
                report("help: couldn't open " + std::string(url) + " in the browser: " + *error);
            return false;
        case HelpLinkClass::Other:
            return false;
    }
    return false;
}

void open_document_window(platform::Application& app, const std::optional<std::string>& path,
                          const std::optional<std::string>& parent) {
    platform::WindowOptions options;
    options.label = document_window_label(unix_time_ms(), document_window_counter.fetch_add(1));
    options.url = document_window_url(path);
    options.title = "Quibbet";
    options.width = 1024;
    options.height = 768;
    // The parent may have closed between the request and this job. Without it, or without a known
    // scale and position, x and y stay unset.
    if (parent && app.window_exists(*parent)) {
        const auto scale = app.window_scale_factor(*parent);
        const auto position = scale ? app.window_outer_position(*parent) : std::nullopt;
        if (scale && position && *scale > 0) {
            // The parent's position is divided by its scale before the offset is added: (200, 100)
            // at scale 2 places the new window at (130, 80).
            options.x = position->first / *scale + 30;
            options.y = position->second / *scale + 30;
        }
    }
    app.create_window(options);
    app.focus_window(options.label);
}

void open_settings_window(platform::Application& app) {
    // The fixed label allows one settings window at a time; asking again only brings it to the
    // front.
    if (app.window_exists("settings")) {
        app.focus_window("settings");
        return;
    }
    platform::WindowOptions options;
    options.label = "settings";
    options.url = "index.html?settings";
    options.title = "Settings";
    options.width = 600;
    options.height = 340;
    options.min_width = 480;
    options.min_height = 280;
    app.create_window(options);
    app.focus_window(options.label);
}

void open_help_window(platform::Application& app, std::string_view page, std::string_view product_name) {
    const std::string title = help_window_title(page, product_name);
    if (app.window_exists("help")) {
        // Always the app's own page, never resolved against the window's
        // current address, which an in-app link may have moved to a local
        // server.
        if (!app.navigate_window("help", page)) throw std::runtime_error("the help window is gone");
        // The same window shows the manual, the syntax page and the about page, so its title has
        // to follow the page.
        app.set_window_title("help", title);
        app.focus_window("help");
        return;
    }
    platform::WindowOptions options;
    options.label = "help";
    options.url = std::string(page);
    options.title = title;
    options.width = 760;
    options.height = 820;
    // Set once, when the window is made, and not again on reuse. It holds the application by
    // reference.
    options.navigation_policy = [&app](std::string_view url) { return help_navigation_policy(app, url); };
    app.create_window(options);
    app.focus_window(options.label);
}

void ShellWindowOpener::open_settings() {
    // The job captures the application rather than this object, so it does not depend on the
    // opener still being there.
    app_.run_on_main([&app = app_] {
        try {
            open_settings_window(app);
        } catch (const std::exception& e) {
            report(std::string("settings: couldn't open the window: ") + e.what());
        }
    });
}

void ShellWindowOpener::open_help(std::string_view page) {
    // The page is copied into a string because the caller's view may no longer be valid when the
    // job runs.
    app_.run_on_main([&app = app_, page = std::string(page), product = product_name_] {
        try {
            open_help_window(app, page, product);
        } catch (const std::exception& e) {
            report("help: couldn't open " + page + ": " + e.what());
        }
    });
}

void ShellWindowOpener::open_new_document(std::optional<std::string> parent) {
    app_.run_on_main([&app = app_, parent = std::move(parent)] {
        try {
            // No path gives the plain "index.html" address, that is, an empty document.
            open_document_window(app, std::nullopt, parent);
        } catch (const std::exception& e) {
            report(std::string("new window: ") + e.what());
        }
    });
}

void ShellWindowOpener::open_document_later(std::optional<std::string> path, std::optional<std::string> parent) {
    app_.run_on_main([&app = app_, path = std::move(path), parent = std::move(parent)] {
        try {
            open_document_window(app, path, parent);
        } catch (const std::exception& e) {
            report("open: couldn't open a window for " + path.value_or("") + ": " + e.what());
        }
    });
}

void ShellWindowOpener::show_open_dialog(std::optional<std::string> parent) {
    platform::OpenFileRequest request;
    request.parent = parent;
    request.filter_name = "Quibbet Script";
    request.extensions = {"quibbet", "txt"};
    // The answer comes later and uses this object, so the opener must outlive an open dialog.
    app_.show_open_file_dialog(request, [this, parent](std::optional<std::string> choice) {
        open_file_dialog_callback(parent, choice);
    });
}

void ShellWindowOpener::open_file_dialog_callback(const std::optional<std::string>& parent,
                                                  const std::optional<std::string>& choice) {
    // A name that is not UTF-8 (made under another encoding) is opened like
    // any other: the window's address carries its bytes.
    if (!choice) return;
    // When a window already holding the file was focused, no second one is opened for it.
    if (focus_document_holder(app_, documents_, *choice)) return;
    // Queued like the other windows, so that a failure is reported there and does not escape into
    // the dialog's callback.
    open_document_later(*choice, parent);
}

}  // namespace quibbet
