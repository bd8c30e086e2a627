/*
 * Decides what a window may do from its label, and whether a path or URL lies in scope. A label
 * picks the first permission set with a matching pattern, and the operation is then looked up in
 * the lists that set grants. Paths are first compared as written; when that fails, links are
 * resolved and the real places compared by the same component test. The tables are constant and no
 * state is kept between calls, so the checks can run in any order.
 */
#include "platform/permissions.hpp"

#include <array>
#include <climits>
#include <cstdlib>
#include <filesystem>

#include <glib.h>

namespace quibbet::platform {

namespace {

struct PermissionSet {
    std::string_view name;
    std::array<std::string_view, 3> patterns;  // empty entries unused
    bool document_operations;                 // besides the shared core
};

constexpr std::array<PermissionSet, 2> permission_sets{{
    {"document-windows", {"main", "quibbet-*", "bible-*"}, true},
    {"settings-window", {"settings", "", ""}, false},
}};

// What both sets grant: the path queries, the window queries and the app
// theme.
constexpr std::array<std::string_view, 7> core_operations{
    "platform:path.appDataDir",    "platform:path.appCacheDir",     "platform:window.exists",
    "platform:window.label",       "platform:window.scaleFactor",   "platform:window.outerPosition",
    "platform:app.setTheme",
};

// What only document windows have: dialogs, the file system, HTTP, and
// making, focusing, retitling, closing and destroying windows.
constexpr std::array<std::string_view, 18> document_operations{
    "platform:dialog.message",  "platform:dialog.open",        "platform:dialog.save",
    "platform:fs.readFile",     "platform:fs.readTextFile",    "platform:fs.writeFile",
    "platform:fs.writeTextFile", "platform:fs.exists",         "platform:fs.mkdir",
    "platform:fs.remove",       "platform:fs.readDir",         "platform:http.request",
    "platform:http.cancel",     "platform:window.create",      "platform:window.focus",
    "platform:window.setTitle", "platform:window.close",       "platform:window.destroy",
};

// The first matching row wins, so table order matters if patterns ever overlap. The pointer leads
// into the constant table and stays valid.
const PermissionSet* set_of(std::string_view label) {
    for (const auto& set : permission_sets)
        for (auto pattern : set.patterns)
            if (!pattern.empty() && label_matches(pattern, label)) return &set;
    return nullptr;
}

template <std::size_t N>
bool listed(const std::array<std::string_view, N>& list, std::string_view operation) {
    for (auto entry : list)
        if (entry == operation) return true;
    return false;
}

}  // namespace

// With "quibbet-*" and "quibbet-12", the text up to the dash matches one to one, the star first
// takes nothing, then grows over "1" and "2" until the label ends.
bool label_matches(std::string_view pattern, std::string_view label) {
    // Greedy glob with backtracking to the last "*".
    std::size_t p = 0, l = 0, star = std::string_view::npos, resume = 0;
    while (l < label.size()) {
        if (p < pattern.size() && pattern[p] == '*') {
            // Remember the star and where its run begins; it starts as an empty run.
            star = p++;
            resume = l;
        } else if (p < pattern.size() && pattern[p] == label[l]) {
            ++p;
            ++l;
        } else if (star != std::string_view::npos) {
            // Mismatch after a star: let its run take one more character and try the rest of the
            // pattern again from there. Going back to the last star is enough, since an earlier
            // one could gain nothing by growing.
            p = star + 1;
            l = ++resume;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    return p == pattern.size();
}

std::optional<std::string_view> permission_set_of(std::string_view label) {
    const PermissionSet* set = set_of(label);
    if (!set) return std::nullopt;
    return set->name;
}

// A label without a set is refused even the core operations. "settings" may call
// "platform:app.setTheme" but not "platform:fs.readFile", which is in the document list.
bool operation_allowed(std::string_view label, std::string_view operation) {
    const PermissionSet* set = set_of(label);
    if (!set) return false;
    return listed(core_operations, operation) || (set->document_operations && listed(document_operations, operation));
}

std::string operation_refusal(std::string_view operation, std::string_view label) {
    return std::string(operation) + " not allowed in the window \"" + std::string(label) + "\"";
}

std::optional<std::string> path_in_home_scope(std::string_view path, std::string_view home) {
    namespace fs = std::filesystem;
    if (path.empty() || home.empty()) return std::nullopt;
    // File-system calls end a path at the first NUL, so the path checked and the path opened could
    // differ.
    if (path.find('\0') != std::string_view::npos || home.find('\0') != std::string_view::npos) return std::nullopt;
    std::error_code error;
    fs::path absolute = fs::absolute(fs::path(path), error);
    if (error) return std::nullopt;
    // Normalising before the comparison folds "..": "/home/a/../b" becomes "/home/b" and falls
    // outside "/home/a".
    const fs::path target = absolute.lexically_normal();
    const fs::path base = fs::path(home).lexically_normal();
    if (!base.is_absolute()) return std::nullopt;

    // Compare whole components; an empty last component is a trailing "/".
    auto t = target.begin();
    for (auto b = base.begin(); b != base.end(); ++b) {
        if (b->empty()) continue;
        while (t != target.end() && t->empty()) ++t;
        // Whole components must agree, so "/home/ab" is not below "/home/a", as a plain prefix
        // test would have it. A base of "/" has the root as its sole component and accepts any
        // absolute path, which path_in_scope relies on.
        if (t == target.end() || *t != *b) return std::nullopt;
        ++t;
    }
    std::string normal = target.string();
    // "/home/a/" and "/home/a" are the same folder; keep the root's "/".
    while (normal.size() > 1 && normal.back() == '/') normal.pop_back();
    return normal;
}

// Cuts names off the end until the remainder resolves. If "/home/a" links to "/disk/a" and holds
// no "new", then "/home/a/new/x" gives head "/home/a" and tail "new/x", and the answer is
// "/disk/a/new/x".
std::optional<std::string> real_place(const std::string& path) {
    // Longer than the system takes: it could not name a file anyway.
    if (path.empty() || path.front() != '/' || path.size() >= PATH_MAX) return std::nullopt;
    std::string head = path;
    std::string tail;  // the names below `head`, as written
    for (;;) {
        // Given a null buffer, realpath allocates the result, which must be freed here.
        if (char* resolved = ::realpath(head.c_str(), nullptr)) {
            std::string real(resolved);
            std::free(resolved);
            if (!tail.empty()) {
                // The root already ends in a slash.
                if (real.back() != '/') real += '/';
                real += tail;
            }
            return real;
        }
        // Each round shortens head, so the loop ends here at the latest.
        if (head == "/") return std::nullopt;
        const auto slash = head.rfind('/');
        const std::string name = head.substr(slash + 1);
        tail = tail.empty() ? name : name + "/" + tail;
        // Cutting "/x" must leave "/", not an empty text.
        head = slash == 0 ? "/" : head.substr(0, slash);
    }
}

std::optional<std::string> path_in_scope(std::string_view path, const FileScope& scope) {
    // A path written below a scope folder is answered here without a look at the disk, its links
    // unresolved.
    if (auto inside = path_in_home_scope(path, scope.home)) return inside;
    for (const auto& own : scope.own_folders)
        if (auto inside = path_in_home_scope(path, own)) return inside;
    // Not written below them: where it really lies decides. The normalised
    // path of a text that holds no NUL and is not empty.
    auto written = path_in_home_scope(path, "/");
    if (!written) return std::nullopt;
    const auto real = real_place(*written);
    if (!real) return std::nullopt;
    auto below = [&](const std::string& folder) {
        // The folder is resolved as well, so both sides are compared in real form. An empty
        // folder, or one holding a NUL, becomes "" here, which real_place refuses, so it matches
        // nothing.
        const auto real_folder = real_place(path_in_home_scope(folder, "/").value_or(""));
        return real_folder && path_in_home_scope(*real, *real_folder).has_value();
    };
    // The real path is answered, not the written one, so the caller works on the place that was
    // judged.
    if (below(scope.home)) return real;
    for (const auto& own : scope.own_folders)
        if (below(own)) return real;
    return std::nullopt;
}

std::string path_refusal(std::string_view path) {
    // A NUL would cut the text short where it is shown.
    std::string shown(path);
    for (char& c : shown)
        if (c == '\0') c = '?';
    return "forbidden path: " + shown;
}

bool page_image_request_allowed(std::string_view page_url, std::optional<std::string_view> origin) {
    const std::string page_prefix = std::string(app_page_origin) + "/";
    return page_url.substr(0, page_prefix.size()) == page_prefix && (!origin || *origin == app_page_origin);
}

bool url_in_http_scope(std::string_view url) {
    const std::string text(url);
    // The parser reads a C string and would see just the part before a NUL.
    if (text.find('\0') != std::string::npos) return false;
    // The flags that the HTTP client itself parses with, so the check and
    // the request read the same host and port.
    const auto flags = static_cast<GUriFlags>(G_URI_FLAGS_HAS_PASSWORD | G_URI_FLAGS_ENCODED_PATH |
                                              G_URI_FLAGS_ENCODED_QUERY | G_URI_FLAGS_ENCODED_FRAGMENT |
                                              G_URI_FLAGS_SCHEME_NORMALIZE);
    g_autoptr(GUri) uri = g_uri_parse(text.c_str(), flags, nullptr);
    if (!uri) return false;
    const char* scheme = g_uri_get_scheme(uri);
    const char* host = g_uri_get_host(uri);
    return scheme && g_ascii_strcasecmp(scheme, "http") == 0 && host &&
                    (g_strcmp0(host, "127.0.0.1") == 0 || g_ascii_strcasecmp(host, "localhost") == 0) &&
                    g_uri_get_port(uri) == 8807 && g_uri_get_userinfo(uri) == nullptr;
}

std::string url_refusal(std::string_view url) {
    return "url not allowed by the scope: " + std::string(url);
}

}  // namespace quibbet::platform
