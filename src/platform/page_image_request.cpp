// A page-image query from when it is taken to its answer
// (page_image_request.hpp).
#include "platform/page_image_request.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <gio/gunixinputstream.h>
#include <webkit2/webkit2.h>

#include "platform/g_ref.hpp"
#include "platform/gtk_application.hpp"
#include "platform/permissions.hpp"  // app_page_origin

namespace quibbet::platform {

void set_answer_headers(WebKitURISchemeResponse* response, const char* type, bool keep,
                        std::optional<std::uint64_t> length) {
    webkit_uri_scheme_response_set_content_type(response, type);
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", type);
    if (length) soup_message_headers_set_content_length(headers, static_cast<goffset>(*length));
    soup_message_headers_append(headers, "Access-Control-Allow-Origin", std::string(app_page_origin).c_str());
    soup_message_headers_append(headers, "Vary", "Origin");
    if (!keep) soup_message_headers_append(headers, "Cache-Control", "no-store");
    webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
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

std::string mime_type_of(const std::string& path) {
    g_autofree char* type = g_content_type_guess(path.c_str(), nullptr, 0, nullptr);
    g_autofree char* mime = type ? g_content_type_get_mime_type(type) : nullptr;
    return mime ? mime : "application/octet-stream";
}

namespace {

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
            set_answer_headers(response, "text/plain", true, 0);
        } else if (answer.fd >= 0) {
            set_answer_headers(response, mime_type_of(path_).c_str(), answer.keep, answer.size);
            body.file = GRef<GInputStream>(g_unix_input_stream_new(std::exchange(answer.fd, -1), TRUE));
        } else {
            set_answer_headers(response, answer.content_type.c_str(), answer.keep, answer.size);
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

}  // namespace

std::shared_ptr<PageImageRequest> take_query(GtkApplication& app, WebKitURISchemeRequest* request, std::string path) {
    GRef<GInputStream> stream(G_INPUT_STREAM(g_object_new(answer_stream_get_type(), nullptr)));
    GRef<WebKitURISchemeResponse> response(webkit_uri_scheme_response_new(stream.get(), -1));
    webkit_uri_scheme_request_finish_with_response(request, response.get());
    return std::make_shared<SchemeRequest>(app, std::move(response), std::move(stream), std::move(path));
}

}  // namespace quibbet::platform
