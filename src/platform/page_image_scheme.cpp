// The page-image scheme (page_image_scheme.hpp): the WebKit side. The
// file itself is streamed from here; a query is taken by
// page_image_request and answered by the source.
#include "platform/page_image_scheme.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <gio/gunixinputstream.h>
#include <webkit2/webkit2.h>

#include "platform/g_ref.hpp"
#include "platform/gtk_application.hpp"
#include "platform/page_image_request.hpp"
#include "platform/permissions.hpp"
#include "platform/services.hpp"

namespace quibbet::platform {

namespace {

constexpr const char* page_image_scheme = "quibbet-asset";

// WebKit holds this as the user data of serve_page_image while the scheme is registered; `app` is
// a plain reference and has to outlive that.
struct SchemeState {
    GtkApplication& app;
    std::shared_ptr<PageImageSource> source;
};

void delete_state(gpointer data) { delete static_cast<SchemeState*>(data); }

void finish(WebKitURISchemeRequest* request, GInputStream* stream, gint64 size, const char* type, bool keep = true) {
    GRef<WebKitURISchemeResponse> response(webkit_uri_scheme_response_new(stream, size));
    set_answer_headers(response.get(), type, keep);
    webkit_uri_scheme_request_finish_with_response(request, response.get());
}

void finish_with_status(WebKitURISchemeRequest* request, guint status) {
    GRef<GInputStream> empty(g_memory_input_stream_new());
    GRef<WebKitURISchemeResponse> response(webkit_uri_scheme_response_new(empty.get(), 0));
    webkit_uri_scheme_response_set_status(response.get(), status, reason_of(status));
    set_answer_headers(response.get(), "text/plain");
    webkit_uri_scheme_request_finish_with_response(request, response.get());
}

// Takes over `fd`: TRUE makes the stream close it, so the caller must not.
void finish_with_file(WebKitURISchemeRequest* request, int fd, gint64 size, const std::string& path, bool keep) {
    GRef<GInputStream> stream(g_unix_input_stream_new(fd, TRUE));
    finish(request, stream.get(), size, mime_type_of(path).c_str(), keep);
}

// What the query asks for: the file (no query, or one not known here), the
// info, a reduced copy, or nothing sensible.
struct Query {
    enum Kind { file, info, reduced, bad } kind = file;
    unsigned reduce = 0;
};

// Goes through the parts between "&" from left to right, and the last one it knows settles the
// kind: with 2 on offer, "reduce=2&info" asks for the info. A reduction that cannot be read or is
// not offered ends the walk at once as bad.
Query read_query(const char* uri_text, const PageImageSource& source) {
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
            // For an unsigned target from_chars takes no sign and reports overflow, so "-1" and an
            // empty number fail. "4x" reads as 4 but stops at the x, which is why `end` has to be
            // the end of the part.
            const auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), out.reduce);
            if (error != std::errc{} || end != number.data() + number.size() || !source.offers_reduction(out.reduce))
                return {Query::bad};
            out.kind = Query::reduced;
        }
        // "v=": the version the page asked for, only there so that a
        // changed file has another address; the answer is always the file
        // as it is now.
    }
    return out;
}

// Settles who asks, then which file, then in what form, and refuses at the first step that fails.
// The request is finished once on each way out: here with a status, through take_query, or from
// the worker's result.
void serve_page_image(WebKitURISchemeRequest* raw, gpointer data) {
    auto& state = *static_cast<SchemeState*>(data);
    auto request = GRef<WebKitURISchemeRequest>::ref(raw);

    WebKitWebView* view = webkit_uri_scheme_request_get_web_view(raw);
    const char* page = view ? webkit_web_view_get_uri(view) : nullptr;
    SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(raw);
    const char* origin = headers ? soup_message_headers_get_one(headers, "Origin") : nullptr;
    if (!page || !page_image_request_allowed(page, origin ? std::optional<std::string_view>(origin) : std::nullopt)) {
        finish_with_status(raw, 403);
        return;
    }

    const char* encoded = webkit_uri_scheme_request_get_path(raw);
    std::string_view text = encoded ? encoded : "";
    // The slash that starts the URI's path goes, the file's own stays: "/%2Fhome%2Fa.png" becomes
    // "%2Fhome%2Fa.png" and then "/home/a.png".
    if (!text.empty() && text.front() == '/') text.remove_prefix(1);
    // A NUL byte or a broken escape gives no path at all.
    g_autofree char* decoded = g_uri_unescape_string(std::string(text).c_str(), nullptr);
    // The scope is checked after unescaping, since escapes could hide a slash or a "..".
    auto path = decoded ? path_in_scope(decoded, page_file_scope(state.app)) : std::nullopt;
    if (!path) {
        finish_with_status(raw, 403);
        return;
    }
    const Query query = read_query(webkit_uri_scheme_request_get_uri(raw), *state.source);
    if (query.kind == Query::bad) {
        finish_with_status(raw, 400);
        return;
    }
    // take_query finishes the WebKit request itself, so nothing below may finish it again; an
    // error from the source travels through `asked`.
    if (query.kind != Query::file) {
        // Taken now, answered when the source has the answer.
        auto asked = take_query(state.app, raw, *path);
        if (query.kind == Query::info)
            state.source->info(*path, std::move(asked));
        else
            state.source->reduced(*path, query.reduce, std::move(asked));
        return;
    }
    // The reference taken at the top moves in here and keeps the request alive after this function
    // returns, until the main thread has finished it.
    auto shared = std::make_shared<GRef<WebKitURISchemeRequest>>(std::move(request));
    GtkApplication& app = state.app;
    run_in_worker([&app, shared, path = *path] {
        // Never waits on a FIFO; only regular files are served.
        int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
        const int error = fd < 0 ? errno : 0;
        struct stat info {};
        // Opening a directory for reading succeeds too, so the type is asked of the open
        // descriptor. What is refused here leaves `error` at 0 and so ends as 404.
        if (fd >= 0 && (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode))) {
            ::close(fd);
            fd = -1;
        }
        const auto size = static_cast<gint64>(info.st_size);
        // WebKit is called on the main thread again. A descriptor that is still open goes along by
        // number, and finish_with_file takes it over.
        app.run_on_main([shared, fd, error, size, path] {
            WebKitURISchemeRequest* request = shared->get();
            if (fd >= 0)
                finish_with_file(request, fd, size, path, true);
            else
                finish_with_status(request, error == EACCES ? 403 : 404);
        });
    });
}

}  // namespace

void register_page_image_scheme(GtkApplication& app, std::shared_ptr<PageImageSource> source) {
    WebKitWebContext* context = app.web_context();
    // Copies `source` before the next line moves it away; the other way round the worker would get
    // an empty pointer.
    run_in_worker([source] { source->start(); });
    auto* state = new SchemeState{app, std::move(source)};
    webkit_web_context_register_uri_scheme(context, page_image_scheme, serve_page_image, state, delete_state);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    // Secure keeps the web view from treating these images as mixed content on a secure page;
    // CORS-enabled allows cross-origin requests to the scheme, and the headers from
    // set_answer_headers name who may read the answers.
    webkit_security_manager_register_uri_scheme_as_secure(security, page_image_scheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, page_image_scheme);
}

}  // namespace quibbet::platform
