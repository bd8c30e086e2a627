// The page-image scheme (page_image_scheme.hpp): the WebKit side. The
// file itself is streamed from here; the queries are the source's.
#include "platform/page_image_scheme.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <gio/gunixinputstream.h>
#include <webkit2/webkit2.h>

#include "platform/g_ref.hpp"
#include "platform/gtk_application.hpp"
#include "platform/permissions.hpp"
#include "platform/services.hpp"

namespace quibbet::platform {

namespace {

constexpr const char* page_image_scheme = "quibbet-asset";

struct SchemeState {
    GtkApplication& app;
    std::shared_ptr<PageImageSource> source;
};

void delete_state(gpointer data) { delete static_cast<SchemeState*>(data); }

// The answer's type, and the app's pages may read the answers, errors
// included; no other origin.
void set_headers(WebKitURISchemeResponse* response, const char* type, bool keep = true,
                 std::optional<std::uint64_t> length = std::nullopt) {
    webkit_uri_scheme_response_set_content_type(response, type);
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", type);
    if (length) soup_message_headers_set_content_length(headers, static_cast<goffset>(*length));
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

const char* reason_of(unsigned status) {
    switch (status) {
        case 400: return "Bad Request";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 415: return "Unsupported Media Type";
        default: return "Internal Server Error";
    }
}

void finish_with_status(WebKitURISchemeRequest* request, guint status) {
    GRef<GInputStream> empty(g_memory_input_stream_new());
    GRef<WebKitURISchemeResponse> response(webkit_uri_scheme_response_new(empty.get(), 0));
    webkit_uri_scheme_response_set_status(response.get(), status, reason_of(status));
    set_headers(response.get(), "text/plain");
    webkit_uri_scheme_request_finish_with_response(request, response.get());
}

// The type a page file is served as, from its name.
std::string mime_type_of(const std::string& path) {
    g_autofree char* type = g_content_type_guess(path.c_str(), nullptr, 0, nullptr);
    g_autofree char* mime = type ? g_content_type_get_mime_type(type) : nullptr;
    return mime ? mime : "application/octet-stream";
}

void finish_with_file(WebKitURISchemeRequest* request, int fd, gint64 size, const std::string& path, bool keep) {
    GRef<GInputStream> stream(g_unix_input_stream_new(fd, TRUE));
    finish(request, stream.get(), size, mime_type_of(path).c_str(), keep);
}

// ---- A query's body, streamed once its answer is there ----
//
// A query is taken at once with this stream as its body: the web view
// starts reading it, and its first read waits until the answer is there
// (the answer's status and headers are set before that read completes,
// which is when the web view takes them). A read the web view cancels
// while it waits means the page let go of the request: the request is
// marked dropped, so its work leaves the queue.

// The body, once the answer is there: bytes in memory (read straight from
// where they lie), or a stream of a file.
struct Body {
    std::shared_ptr<const void> owner;  // keeps the bytes
    const std::uint8_t* data = nullptr;
    std::size_t size = 0;
    std::size_t offset = 0;
    GRef<GInputStream> file;
};

struct StreamState {
    std::optional<Body> body;
    GTask* waiting = nullptr;  // a read waiting for the body (a reference)
    void* buffer = nullptr;
    gsize count = 0;
    int priority = G_PRIORITY_DEFAULT;
    GSource* watch = nullptr;  // on the waiting read's cancellable (a reference)
    std::shared_ptr<std::atomic<bool>> dropped = std::make_shared<std::atomic<bool>>(false);
};

struct QuibbetAnswerStream {
    GInputStream parent;
    StreamState* state;
};

struct QuibbetAnswerStreamClass {
    GInputStreamClass parent_class;
};

G_DEFINE_TYPE(QuibbetAnswerStream, answer_stream, G_TYPE_INPUT_STREAM)

StreamState& state_of(gpointer stream) { return *reinterpret_cast<QuibbetAnswerStream*>(stream)->state; }

void file_read(GObject* file, GAsyncResult* result, gpointer data) {
    GTask* task = static_cast<GTask*>(data);
    GError* error = nullptr;
    const gssize read = g_input_stream_read_finish(G_INPUT_STREAM(file), result, &error);
    if (read < 0)
        g_task_return_error(task, error);
    else
        g_task_return_int(task, read);
    g_object_unref(task);
}

// The next bytes of a body in memory, up to `count`; none at its end.
gssize read_memory(Body& body, void* buffer, gsize count) {
    const std::size_t n = std::min<std::size_t>(count, body.size - body.offset);
    if (n > 0) std::memcpy(buffer, body.data + body.offset, n);
    body.offset += n;
    return static_cast<gssize>(n);
}

// Reads the body for `task`, which it takes over.
void read_body(Body& body, GTask* task, void* buffer, gsize count, int priority) {
    if (body.file) {
        g_input_stream_read_async(body.file.get(), buffer, count, priority, g_task_get_cancellable(task), file_read,
                                  task);
        return;
    }
    g_task_return_int(task, read_memory(body, buffer, count));
    g_object_unref(task);
}

gboolean on_cancelled(GCancellable*, gpointer stream) {
    StreamState& state = state_of(stream);
    state.dropped->store(true);
    if (GSource* watch = std::exchange(state.watch, nullptr)) g_source_unref(watch);
    if (GTask* task = std::exchange(state.waiting, nullptr)) {
        g_task_return_new_error(task, G_IO_ERROR, G_IO_ERROR_CANCELLED, "the page let go of the request");
        g_object_unref(task);  // the stream may go with it: nothing of it is used after
    }
    return G_SOURCE_REMOVE;
}

void answer_stream_read_async(GInputStream* stream, void* buffer, gsize count, int priority,
                              GCancellable* cancellable, GAsyncReadyCallback callback, gpointer data) {
    StreamState& state = state_of(stream);
    GTask* task = g_task_new(stream, cancellable, callback, data);
    if (state.body) return read_body(*state.body, task, buffer, count, priority);
    if (g_task_return_error_if_cancelled(task)) {
        state.dropped->store(true);
        g_object_unref(task);
        return;
    }
    state.waiting = task;
    state.buffer = buffer;
    state.count = count;
    state.priority = priority;
    if (cancellable) {
        state.watch = g_cancellable_source_new(cancellable);
        g_source_set_callback(state.watch, G_SOURCE_FUNC(on_cancelled), stream, nullptr);
        g_source_attach(state.watch, g_main_context_get_thread_default());
    }
}

gssize answer_stream_read_finish(GInputStream*, GAsyncResult* result, GError** error) {
    return g_task_propagate_int(G_TASK(result), error);
}

gssize answer_stream_read(GInputStream* stream, void* buffer, gsize count, GCancellable* cancellable,
                          GError** error) {
    StreamState& state = state_of(stream);
    if (!state.body) {
        g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_WOULD_BLOCK, "the answer is not there yet");
        return -1;
    }
    Body& body = *state.body;
    if (body.file) return g_input_stream_read(body.file.get(), buffer, count, cancellable, error);
    return read_memory(body, buffer, count);
}

gboolean answer_stream_close(GInputStream* stream, GCancellable* cancellable, GError** error) {
    StreamState& state = state_of(stream);
    // Closed before its answer came: nobody reads it any more.
    if (!state.body) state.dropped->store(true);
    return state.body && state.body->file ? g_input_stream_close(state.body->file.get(), cancellable, error) : TRUE;
}

void answer_stream_finalize(GObject* object) {
    StreamState& state = state_of(object);
    state.dropped->store(true);
    delete &state;
    G_OBJECT_CLASS(answer_stream_parent_class)->finalize(object);
}

void answer_stream_class_init(QuibbetAnswerStreamClass* klass) {
    G_OBJECT_CLASS(klass)->finalize = answer_stream_finalize;
    GInputStreamClass* stream = G_INPUT_STREAM_CLASS(klass);
    stream->read_fn = answer_stream_read;
    stream->read_async = answer_stream_read_async;
    stream->read_finish = answer_stream_read_finish;
    stream->close_fn = answer_stream_close;
}

void answer_stream_init(QuibbetAnswerStream* stream) { stream->state = new StreamState; }

// The body is there: a read waiting for it goes on.
void deliver_body(GInputStream* stream, Body body) {
    StreamState& state = state_of(stream);
    state.body = std::move(body);
    GTask* task = std::exchange(state.waiting, nullptr);
    if (!task) return;
    if (GSource* watch = std::exchange(state.watch, nullptr)) {
        g_source_destroy(watch);
        g_source_unref(watch);
    }
    read_body(*state.body, task, state.buffer, state.count, state.priority);
}

// One query taken by the scheme, answered through its stream.
class SchemeRequest final : public PageImageRequest, public std::enable_shared_from_this<SchemeRequest> {
public:
    SchemeRequest(GtkApplication& app, GRef<WebKitURISchemeResponse> response, GRef<GInputStream> stream,
                  std::string path)
        : app_(app),
          dropped_(state_of(stream.get()).dropped),
          held_(std::make_shared<Held>(std::move(response), std::move(stream))),
          path_(std::move(path)) {}

    ~SchemeRequest() override {
        // The web view's objects go on the main thread.
        app_.run_on_main([held = std::move(held_)] {});
    }

    void reply(PageImageAnswer answer) override {
        if (answered_.exchange(true)) return;
        auto given = std::make_shared<PageImageAnswer>(std::move(answer));
        app_.run_on_main([self = shared_from_this(), given] { self->deliver(*given); });
    }

    bool dropped() const override { return dropped_->load(); }

private:
    struct Held {
        GRef<WebKitURISchemeResponse> response;
        GRef<GInputStream> stream;
        Held(GRef<WebKitURISchemeResponse> r, GRef<GInputStream> s) : response(std::move(r)), stream(std::move(s)) {}
    };

    // On the main thread.
    void deliver(PageImageAnswer& answer) {
        WebKitURISchemeResponse* response = held_->response.get();
        Body body;
        if (answer.status_code != 200) {
            webkit_uri_scheme_response_set_status(response, answer.status_code, reason_of(answer.status_code));
            set_headers(response, "text/plain", true, 0);
        } else if (answer.fd >= 0) {
            set_headers(response, mime_type_of(path_).c_str(), answer.keep, answer.size);
            body.file = GRef<GInputStream>(g_unix_input_stream_new(std::exchange(answer.fd, -1), TRUE));
        } else {
            set_headers(response, answer.content_type.c_str(), answer.keep, answer.size);
            // The bytes stay with their owner until the page has read them.
            body.owner = answer.owner;
            body.data = static_cast<const std::uint8_t*>(answer.data);
            body.size = answer.size;
        }
        deliver_body(held_->stream.get(), std::move(body));
    }

    GtkApplication& app_;
    std::shared_ptr<std::atomic<bool>> dropped_;
    std::shared_ptr<Held> held_;
    std::string path_;
    std::atomic<bool> answered_{false};
};

// What the query asks for: the file (no query, or one not known here), the
// info, a reduced copy, or nothing sensible.
struct Query {
    enum Kind { file, info, reduced, bad } kind = file;
    unsigned reduce = 0;
};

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
    if (!text.empty() && text.front() == '/') text.remove_prefix(1);
    // A NUL byte or a broken escape gives no path at all.
    g_autofree char* decoded = g_uri_unescape_string(std::string(text).c_str(), nullptr);
    const char* home = g_getenv("HOME");
    auto path = decoded ? path_in_home_scope(decoded, home && *home ? home : g_get_home_dir()) : std::nullopt;
    if (!path) {
        finish_with_status(raw, 403);
        return;
    }
    const Query query = read_query(webkit_uri_scheme_request_get_uri(raw), *state.source);
    if (query.kind == Query::bad) {
        finish_with_status(raw, 400);
        return;
    }
    if (query.kind != Query::file) {
        // Taken now, answered when the source has the answer.
        GRef<GInputStream> stream(G_INPUT_STREAM(g_object_new(answer_stream_get_type(), nullptr)));
        GRef<WebKitURISchemeResponse> response(webkit_uri_scheme_response_new(stream.get(), -1));
        webkit_uri_scheme_request_finish_with_response(raw, response.get());
        auto asked = std::make_shared<SchemeRequest>(state.app, std::move(response), std::move(stream), *path);
        if (query.kind == Query::info)
            state.source->info(*path, std::move(asked));
        else
            state.source->reduced(*path, query.reduce, std::move(asked));
        return;
    }
    auto shared = std::make_shared<GRef<WebKitURISchemeRequest>>(std::move(request));
    GtkApplication& app = state.app;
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
                finish_with_file(request, fd, size, path, true);
            else
                finish_with_status(request, error == EACCES ? 403 : 404);
        });
    });
}

}  // namespace

void register_page_image_scheme(GtkApplication& app, std::shared_ptr<PageImageSource> source) {
    WebKitWebContext* context = app.web_context();
    run_in_worker([source] { source->start(); });
    auto* state = new SchemeState{app, std::move(source)};
    webkit_web_context_register_uri_scheme(context, page_image_scheme, serve_page_image, state, delete_state);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, page_image_scheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, page_image_scheme);
}

}  // namespace quibbet::platform
