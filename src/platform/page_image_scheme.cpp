// The page-image scheme: quibbet-asset://localhost/<percent-encoded path>
// lets the app's own pages load a local file (a page image) by its path,
// within the home folder like the file-system service: a path outside, or
// a request from a page of another origin, answers 403, a missing file (or
// anything that is not a regular file) 404. Two queries give the page as
// the screen shows it, since a scan is far larger than the stage it is
// drawn on:
//   ?info       {"width", "height", "version"}: the page turned upright at
//               its whole size, and a version that changes with the file
//   ?reduce=N   the page turned upright at 1/N of its size (N = 2, 4 or 8)
//               as a JPEG, kept in the per-user cache (DisplayCache)
// The page asks ?info before each copy, so ?info also starts the copy at
// the reduction last asked, which the copy's request then finds under way.
// A file the codec cannot read (or whose decode would pass the decoding
// memory limit) answers these with 415; the page then shows the file
// itself; any other failure answers 500. Files are read on worker threads,
// never on the main one.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <memory>

#include <gio/gunixinputstream.h>
#include <webkit2/webkit2.h>

#include "page_images/display_cache.hpp"
#include "platform/g_ref.hpp"
#include "platform/gtk_application.hpp"
#include "platform/permissions.hpp"
#include "platform/services.hpp"

namespace quibbet::platform {

namespace {

constexpr const char* page_image_scheme = "quibbet-asset";

struct SchemeState {
    GtkApplication& app;
    std::shared_ptr<DisplayCache> cache;
    // The reduction last asked for: the next page's copy is made at it while
    // the page, told the page's size, comes to ask for it.
    std::shared_ptr<std::atomic<unsigned>> last_reduce = std::make_shared<std::atomic<unsigned>>(0);
};

void delete_state(gpointer data) { delete static_cast<SchemeState*>(data); }

// The answer's type, and the app's pages may read the answers, errors
// included; no other origin. A reduced copy is not kept by the web view
// once no element shows it: the pane keeps the few it needs, and a web
// view that kept every page shown would grow with every page turned.
void set_headers(WebKitURISchemeResponse* response, const char* type, bool keep = true) {
    webkit_uri_scheme_response_set_content_type(response, type);
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", type);
    soup_message_headers_append(headers, "Access-Control-Allow-Origin", std::string(app_page_origin).c_str());
    soup_message_headers_append(headers, "Vary", "Origin");
    if (!keep) soup_message_headers_append(headers, "Cache-Control", "no-store");
    webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
}

void finish(WebKitURISchemeRequest* request, GInputStream* stream, gint64 size, const char* type, bool keep = true) {
    GRef<WebKitURISchemeResponse> response(webkit_uri_scheme_response_new(stream, size));
    set_headers(response.get(), type, keep);
    webkit_uri_scheme_request_finish_with_response(request, response.get());
}

void finish_with_status(WebKitURISchemeRequest* request, guint status, const char* reason) {
    GRef<GInputStream> empty(g_memory_input_stream_new());
    GRef<WebKitURISchemeResponse> response(webkit_uri_scheme_response_new(empty.get(), 0));
    webkit_uri_scheme_response_set_status(response.get(), status, reason);
    set_headers(response.get(), "text/plain");
    webkit_uri_scheme_request_finish_with_response(request, response.get());
}

void finish_with_file(WebKitURISchemeRequest* request, int fd, gint64 size, const std::string& path) {
    GRef<GInputStream> stream(g_unix_input_stream_new(fd, TRUE));
    g_autofree char* type = g_content_type_guess(path.c_str(), nullptr, 0, nullptr);
    g_autofree char* mime = type ? g_content_type_get_mime_type(type) : nullptr;
    finish(request, stream.get(), size, mime ? mime : "application/octet-stream");
}

void release_view(gpointer view) { delete static_cast<std::shared_ptr<PageView>*>(view); }

void unref_bytes(gpointer bytes) { g_bytes_unref(static_cast<GBytes*>(bytes)); }

void finish_with_view(WebKitURISchemeRequest* request, const std::shared_ptr<PageView>& view, bool info) {
    switch (view->status) {
        case ViewStatus::ok:
            break;
        case ViewStatus::missing:
            return finish_with_status(request, 404, "Not Found");
        case ViewStatus::forbidden:
            return finish_with_status(request, 403, "Forbidden");
        case ViewStatus::unreadable:
            return finish_with_status(request, 415, "Unsupported Media Type");
    }
    if (info) {
        const std::string json = "{\"width\":" + std::to_string(view->width) + ",\"height\":" +
                                 std::to_string(view->height) + ",\"version\":\"" + view->version + "\"}";
        GRef<GInputStream> stream(g_memory_input_stream_new_from_data(g_strdup(json.c_str()),
                                                                       static_cast<gssize>(json.size()), g_free));
        return finish(request, stream.get(), static_cast<gint64>(json.size()), "application/json");
    }
    // The bytes stay in the view until the page has read them.
    GRef<GBytes, unref_bytes> bytes(g_bytes_new_with_free_func(view->jpeg.data(), view->jpeg.size(), release_view,
                                                                  new std::shared_ptr<PageView>(view)));
    GRef<GInputStream> stream(g_memory_input_stream_new_from_bytes(bytes.get()));
    finish(request, stream.get(), static_cast<gint64>(view->jpeg.size()), "image/jpeg", false);
}

// What the query asks for: the file (no query, or one not known here), the
// info, a reduced copy, or nothing sensible.
struct Query {
    enum Kind { file, info, reduced, bad } kind = file;
    unsigned reduce = 0;
};

Query read_query(const char* uri_text) {
    g_autoptr(GUri) uri = g_uri_parse(uri_text, G_URI_FLAGS_ENCODED, nullptr);
    const char* query = uri ? g_uri_get_query(uri) : nullptr;
    if (!query) return {};
    Query out;
    std::string_view rest = query;
    while (!rest.empty()) {
        const auto amp = rest.find('&');
        const std::string_view part = rest.substr(0, amp);
        rest = amp == std::string_view::npos ? std::string_view{} : rest.substr(amp + 1);
        if (part == "info") {
            out.kind = Query::info;
        } else if (part.starts_with("reduce=")) {
            const std::string_view number = part.substr(7);
            const auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), out.reduce);
            if (error != std::errc{} || end != number.data() + number.size() || !is_display_reduction(out.reduce))
                return {Query::bad};
            out.kind = Query::reduced;
        }
        // "v=": the version the page asked for, only there so that a
        // changed file has another address; the answer is always the file
        // as it is now.
    }
    return out;
}

void serve_page_image(WebKitURISchemeRequest* raw, gpointer data) {
    auto& state = *static_cast<SchemeState*>(data);
    auto request = GRef<WebKitURISchemeRequest>::ref(raw);

    WebKitWebView* view = webkit_uri_scheme_request_get_web_view(raw);
    const char* page = view ? webkit_web_view_get_uri(view) : nullptr;
    SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(raw);
    const char* origin = headers ? soup_message_headers_get_one(headers, "Origin") : nullptr;
    if (!page || !page_image_request_allowed(page, origin ? std::optional<std::string_view>(origin) : std::nullopt)) {
        finish_with_status(raw, 403, "Forbidden");
        return;
    }

    const char* encoded = webkit_uri_scheme_request_get_path(raw);
    std::string_view text = encoded ? encoded : "";
    if (!text.empty() && text.front() == '/') text.remove_prefix(1);
    // A NUL byte or a broken escape gives no path at all.
    g_autofree char* decoded = g_uri_unescape_string(std::string(text).c_str(), nullptr);
    const char* home = g_getenv("HOME");
    auto path = decoded ? path_in_home_scope(decoded, home && *home ? home : g_get_home_dir()) : std::nullopt;
    if (!path) {
        finish_with_status(raw, 403, "Forbidden");
        return;
    }
    const Query query = read_query(webkit_uri_scheme_request_get_uri(raw));
    if (query.kind == Query::bad) {
        finish_with_status(raw, 400, "Bad Request");
        return;
    }
    auto shared = std::make_shared<GRef<WebKitURISchemeRequest>>(std::move(request));
    GtkApplication& app = state.app;
    if (query.kind != Query::file) {
        if (query.kind == Query::reduced) state.last_reduce->store(query.reduce);
        run_in_worker([&app, cache = state.cache, last_reduce = state.last_reduce, shared, query, path = *path] {
            const bool info = query.kind == Query::info;
            std::shared_ptr<PageView> view;
            try {
                view = std::make_shared<PageView>(info ? cache->info(path) : cache->reduced(path, query.reduce));
            } catch (...) {
                // Whatever failed (memory ran short, say) fails this answer,
                // never the program.
                app.run_on_main([shared] { finish_with_status(shared->get(), 500, "Internal Server Error"); });
                return;
            }
            app.run_on_main([shared, view, info] { finish_with_view(shared->get(), view, info); });
            // After the answer is on its way: the page need not wait for the disk.
            try {
                if (!info)
                    cache->store(path, query.reduce, *view);
                else if (const unsigned reduce = last_reduce->load(); view->status == ViewStatus::ok && reduce != 0)
                    cache->prepare(path, reduce);
            } catch (...) {
                // Only a copy kept ahead: it is made again when it is asked for.
            }
        });
        return;
    }
    run_in_worker([&app, shared, path = *path] {
        // Never waits on a FIFO; only regular files are served.
        int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
        const int error = fd < 0 ? errno : 0;
        struct stat info {};
        if (fd >= 0 && (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode))) {
            ::close(fd);
            fd = -1;
        }
        const auto size = static_cast<gint64>(info.st_size);
        app.run_on_main([shared, fd, error, size, path] {
            WebKitURISchemeRequest* request = shared->get();
            if (fd >= 0)
                finish_with_file(request, fd, size, path);
            else if (error == EACCES)
                finish_with_status(request, 403, "Forbidden");
            else
                finish_with_status(request, 404, "Not Found");
        });
    });
}

}  // namespace

void register_page_image_scheme(GtkApplication& app) {
    WebKitWebContext* context = app.web_context();
    auto* state = new SchemeState{app, std::make_shared<DisplayCache>(app.options().cache_dir / "page-views")};
    webkit_web_context_register_uri_scheme(context, page_image_scheme, serve_page_image, state, delete_state);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, page_image_scheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, page_image_scheme);
}

}  // namespace quibbet::platform
