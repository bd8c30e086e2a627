// "platform:http.request" and "platform:http.cancel": a small HTTP client
// for the local inference service only. Every URL, the first and each
// redirect's, must fall within the HTTP scope (permissions.hpp); redirects
// are followed here, one by one, so none leaves it. Requests run on the main
// loop without blocking it and stop when cancelled by their request id. A
// reply body is read a block at a time and may not pass `max_reply_bytes`.
#include <libsoup/soup.h>

#include <map>

#include "base/utf8.hpp"
#include "platform/app_window.hpp"
#include "platform/g_ref.hpp"
#include "platform/gtk_application.hpp"
#include "platform/permissions.hpp"
#include "platform/services.hpp"

namespace quibbet::platform {

namespace {

// The count is raised before it is compared, so ten redirects are followed and the eleventh fails
// the request.
constexpr int max_redirects = 10;
// The local inference service's largest replies (the boxes of a page, the
// texts of its balloons) are tens of kilobytes: a reply past 16 MiB is no
// reply of it, and one that never ends must not fill the memory.
constexpr gsize max_reply_bytes = 16 * 1024 * 1024;
// The most one read asks for, and so the most that is held beyond `received` when a reply turns
// out too large.
constexpr gsize read_block_bytes = 64 * 1024;
// Shared by the check of the declared length and the count of bytes received, so the page sees one
// text for both.
const std::string too_large_text = "the request failed: the reply is larger than 16 MiB";
// The first URL and each redirect target are parsed with the same flags. The cast is needed
// because C++ does not turn the combined flags back into the enum by itself.
const auto http_uri_flags = static_cast<GUriFlags>(SOUP_HTTP_URI_FLAGS);

// GUri and GBytes are not GObjects, so GRef needs their own unref functions, wrapped to take a
// gpointer. GRef::ref calls g_object_ref and must not be used with these two.
void unref_uri(gpointer uri) { g_uri_unref(static_cast<GUri*>(uri)); }
void unref_bytes(gpointer bytes) { g_bytes_unref(static_cast<GBytes*>(bytes)); }
using UriRef = GRef<GUri, unref_uri>;
using BytesRef = GRef<GBytes, unref_bytes>;

// Shared by both services and by each request in flight, so the session outlives the last reply
// still on its way.
struct HttpClient {
    GRef<SoupSession> session;
    // Requests that may still be cancelled, by window and request id.
    std::map<std::pair<std::string, std::string>, GRef<GCancellable>> cancellable;
};

// Accepts only the characters HTTP allows in a method or header name. A space, colon, line break
// or non-ASCII byte fails, so such text cannot change the shape of the request: "GET" passes, "GET
// /x" does not.
bool is_token(std::string_view text) {
    if (text.empty()) return false;
    for (char c : text)
        if (!(g_ascii_isalnum(c) || std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos))
            return false;
    return true;
}

// One request through all its redirects and reads. It has one owner at a time: a unique_ptr in the
// running function, or GLib's user data while an operation is pending, which the callback takes
// back first. Each path ends in one resolve or reject, after which the request is destroyed and
// its stream and message with it.
struct Request {
    std::shared_ptr<HttpClient> client;
    std::shared_ptr<Responder> responder;
    // The window label is part of the key, so two windows may both use the id "1" without
    // cancelling each other's requests.
    std::pair<std::string, std::string> key;  // empty id: not cancellable by id
    GRef<GCancellable> cancel;
    std::string method;
    std::vector<std::pair<std::string, std::string>> headers;
    std::optional<std::string> body;
    int redirects = 0;
    UriRef uri;
    GRef<SoupMessage> message;
    GRef<GInputStream> body_stream;
    // Raw bytes, turned into text only once complete, because a block may end in the middle of a
    // UTF-8 character.
    std::string received;

    // Takes the request off the cancel list before it is answered. The pointer comparison matters
    // when a page reuses an id: the older request then finds the newer one's entry under its key
    // and must leave it there.
    void done() {
        if (!key.second.empty()) {
            auto it = client->cancellable.find(key);
            if (it != client->cancellable.end() && it->second.get() == cancel.get()) client->cancellable.erase(it);
        }
    }
};

void send(std::unique_ptr<Request> request);

Json response_headers(SoupMessage* message) {
    Json headers = Json::object();
    SoupMessageHeadersIter iter;
    soup_message_headers_iter_init(&iter, soup_message_get_response_headers(message));
    const char* name = nullptr;
    const char* value = nullptr;
    while (soup_message_headers_iter_next(&iter, &name, &value)) {
        // Names are lowered so that spellings differing only in case meet under one key. A
        // repeated header is joined: "Vary: a" and "vary: b" become "vary" with "a, b".
        g_autofree char* lower = g_ascii_strdown(name, -1);
        const std::string text = utf8_lossy(value);
        if (headers.contains(lower))
            headers[lower] = headers[lower].get<std::string>() + ", " + text;
        else
            headers[lower] = text;
    }
    return headers;
}

// Serves failures of both sending and reading, so a cancelled request gives the same text at
// either stage. `error` must be set.
void reject_failure(Request& request, const GError* error) {
    request.done();
    if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED))
        request.responder->reject("the request was cancelled");
    else
        request.responder->reject(std::string("the request failed: ") + error->message);
}

void read_next_block(std::unique_ptr<Request> request);

void on_block_read(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<Request> request(static_cast<Request*>(data));
    g_autoptr(GError) error = nullptr;
    BytesRef block(g_input_stream_read_bytes_finish(G_INPUT_STREAM(source), result, &error));
    if (!block) {
        reject_failure(*request, error);
        return;
    }
    gsize size = 0;
    const auto* bytes = static_cast<const char*>(g_bytes_get_data(block.get(), &size));
    // An empty block is the end of the stream, and the only place a request resolves. The HTTP
    // status does not matter here: a 404 resolves too, with its status for the page to judge.
    if (size == 0) {
        request->done();
        SoupMessage* message = request->message.get();
        request->responder->resolve(Json{{"status", soup_message_get_status(message)},
                                         {"headers", response_headers(message)},
                                         {"body", utf8_lossy(request->received)}});
        return;
    }
    // Tested before the block is appended, so `received` never grows past the limit: exactly
    // 16777216 bytes pass, one more is refused.
    if (request->received.size() + size > max_reply_bytes) {
        // Dropping the request closes the stream and gives the memory back.
        request->done();
        request->responder->reject(too_large_text);
        return;
    }
    request->received.append(bytes, size);
    read_next_block(std::move(request));
}

void read_next_block(std::unique_ptr<Request> request) {
    // The raw pointers are read first because request.release() in the call below empties the
    // unique_ptr, and arguments have no fixed order of evaluation.
    GInputStream* stream = request->body_stream.get();
    GCancellable* cancel = request->cancel.get();
    g_input_stream_read_bytes_async(stream, read_block_bytes, G_PRIORITY_DEFAULT, cancel, on_block_read,
                                    request.release());
}

// Runs when the reply's headers are in and its body is still unread, so redirects and oversized
// replies are settled before any of the body is collected.
void on_sent(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<Request> request(static_cast<Request*>(data));
    g_autoptr(GError) error = nullptr;
    GRef<GInputStream> stream(soup_session_send_finish(SOUP_SESSION(source), result, &error));
    if (!stream) {
        reject_failure(*request, error);
        return;
    }
    SoupMessage* message = request->message.get();
    const guint status = soup_message_get_status(message);
    SoupMessageHeaders* reply_headers = soup_message_get_response_headers(message);
    const char* location = soup_message_headers_get_one(reply_headers, "Location");
    // 304 lies in the 3xx range but sends the client nowhere. It, and a redirect without a
    // Location, is delivered as an ordinary reply.
    if (SOUP_STATUS_IS_REDIRECTION(status) && status != SOUP_STATUS_NOT_MODIFIED && location) {
        // A relative target is resolved against the URL of this hop, not the first one: from /a/b,
        // "c" leads to /a/c. The scope check needs this full form, and a target that cannot be
        // resolved is refused as well.
        UriRef next(g_uri_parse_relative(request->uri.get(), location, http_uri_flags, nullptr));
        g_autofree char* next_text = next ? g_uri_to_string(next.get()) : nullptr;
        if (!next_text || !url_in_http_scope(next_text)) {
            request->done();
            request->responder->reject(url_refusal(next_text ? next_text : location));
            return;
        }
        if (++request->redirects > max_redirects) {
            request->done();
            request->responder->reject("the request failed: too many redirects");
            return;
        }
        // As browsers do: 303, and 301 or 302 after a POST, become a GET.
        if (status == SOUP_STATUS_SEE_OTHER ||
            ((status == SOUP_STATUS_MOVED_PERMANENTLY || status == SOUP_STATUS_FOUND) && request->method == "POST")) {
            // Other redirects, 307 and 308 among them, keep method and body and send both again.
            request->method = "GET";
            request->body.reset();
        }
        request->uri = std::move(next);
        send(std::move(request));
        return;
    }
    // Spares reading a body already declared too large. A reply without a declared length, such as
    // a chunked one, passes here and is caught by the count in on_block_read.
    if (soup_message_headers_get_encoding(reply_headers) == SOUP_ENCODING_CONTENT_LENGTH &&
        soup_message_headers_get_content_length(reply_headers) > static_cast<goffset>(max_reply_bytes)) {
        request->done();
        request->responder->reject(too_large_text);
        return;
    }
    request->body_stream = std::move(stream);
    read_next_block(std::move(request));
}

// Used for the first URL and again for each redirect, with a new message each time built from the
// request's current method, URL and body.
void send(std::unique_ptr<Request> request) {
    request->message.reset(soup_message_new_from_uri(request->method.c_str(), request->uri.get()));
    SoupMessage* message = request->message.get();
    // Without this flag libsoup would follow redirects by itself, before their targets could be
    // checked against the scope.
    soup_message_add_flags(message, SOUP_MESSAGE_NO_REDIRECT);
    SoupMessageHeaders* headers = soup_message_get_request_headers(message);
    for (const auto& [name, value] : request->headers) soup_message_headers_append(headers, name.c_str(), value.c_str());
    if (request->body) {
        // g_bytes_new copies the body, so the request keeps its own for a redirect that must send
        // it again.
        BytesRef bytes(g_bytes_new(request->body->data(), request->body->size()));
        soup_message_set_request_body_from_bytes(message, nullptr, bytes.get());
    }
    SoupSession* session = request->client->session.get();
    GCancellable* cancel = request->cancel.get();
    soup_session_send_async(session, message, G_PRIORITY_DEFAULT, cancel, on_sent, request.release());
}

}  // namespace

void register_http_service(GtkApplication&, ServiceTable& table) {
    auto client = std::make_shared<HttpClient>();
    client->session.reset(soup_session_new());
    // The service is on this machine: no proxy between.
    soup_session_set_proxy_resolver(client->session.get(), nullptr);

    table.add("platform:http.request", [client](ServiceCall& call) {
        const std::string url = call.args.text("url");
        if (!url_in_http_scope(url)) throw std::runtime_error(url_refusal(url));
        auto request = std::make_unique<Request>();
        request->client = client;
        request->responder = call.responder;
        request->method = call.args.optional_text("method").value_or("GET");
        if (!is_token(request->method)) call.args.fail("method", "expected an HTTP method");
        if (const Json* headers = call.args.optional("headers")) {
            if (!headers->is_object()) call.args.fail("headers", "expected an object of texts");
            for (const auto& [name, value] : headers->items()) {
                if (!value.is_string() || !is_token(name)) call.args.fail("headers", "expected an object of texts");
                const auto text = value.get<std::string>();
                // The explicit length 3 makes the zero byte part of the search set. A line break
                // would end the header early and start another, and a zero byte would cut the
                // value short at c_str().
                if (text.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos)
                    call.args.fail("headers", "a header value holds a line break");
                request->headers.emplace_back(name, text);
            }
        }
        request->body = call.args.optional_text("body");
        request->uri.reset(g_uri_parse(url.c_str(), http_uri_flags, nullptr));
        request->cancel.reset(g_cancellable_new());
        // The list takes a second reference to the same cancellable. Reusing an id still in flight
        // replaces the entry, and the older request runs on but can no longer be cancelled by id.
        if (auto id = call.args.optional_text("requestId")) {
            request->key = {call.window.label, *id};
            client->cancellable.insert_or_assign(request->key, GRef<GCancellable>::ref(request->cancel.get()));
        }
        send(std::move(request));
    });
    table.add("platform:http.cancel", [client](ServiceCall& call) {
        // An id that is unknown or already finished is no failure; the call resolves either way.
        // The cancelled request answers its own caller through reject_failure once its pending
        // operation ends.
        auto it = client->cancellable.find({call.window.label, call.args.text("requestId")});
        if (it != client->cancellable.end()) {
            g_cancellable_cancel(it->second.get());
            client->cancellable.erase(it);
        }
        call.responder->resolve(nullptr);
    });
}

}  // namespace quibbet::platform
