// The page-image scheme: quibbet-asset://localhost/<percent-encoded path>
// lets any page load a local file (a page image) by its path, within the
// home folder like the file-system service: a path outside answers 403, a
// missing file (or anything that is not a regular file) 404. The file is
// opened on a worker thread and streamed to the page, never read on the
// main thread.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <gio/gunixinputstream.h>
#include <webkit2/webkit2.h>

#include "platform/g_ref.hpp"
#include "platform/gtk_application.hpp"
#include "platform/permissions.hpp"
#include "platform/services.hpp"

namespace quibbet::platform {

namespace {

constexpr const char* page_image_scheme = "quibbet-asset";

// Any page may load from the scheme, and read its answers, errors included.
void allow_any_origin(WebKitURISchemeResponse* response) {
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Access-Control-Allow-Origin", "*");
    webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
}

void finish_with_status(WebKitURISchemeRequest* request, guint status, const char* reason) {
    GRef<GInputStream> empty(g_memory_input_stream_new());
    GRef<WebKitURISchemeResponse> response(webkit_uri_scheme_response_new(empty.get(), 0));
    webkit_uri_scheme_response_set_status(response.get(), status, reason);
    webkit_uri_scheme_response_set_content_type(response.get(), "text/plain");
    allow_any_origin(response.get());
    webkit_uri_scheme_request_finish_with_response(request, response.get());
}

void finish_with_file(WebKitURISchemeRequest* request, int fd, gint64 size, const std::string& path) {
    GRef<GInputStream> stream(g_unix_input_stream_new(fd, TRUE));
    GRef<WebKitURISchemeResponse> response(webkit_uri_scheme_response_new(stream.get(), size));
    g_autofree char* type = g_content_type_guess(path.c_str(), nullptr, 0, nullptr);
    g_autofree char* mime = type ? g_content_type_get_mime_type(type) : nullptr;
    webkit_uri_scheme_response_set_content_type(response.get(), mime ? mime : "application/octet-stream");
    allow_any_origin(response.get());
    webkit_uri_scheme_request_finish_with_response(request, response.get());
}

void serve_page_image(WebKitURISchemeRequest* raw, gpointer data) {
    auto& app = *static_cast<GtkApplication*>(data);
    auto request = GRef<WebKitURISchemeRequest>::ref(raw);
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
    auto shared = std::make_shared<GRef<WebKitURISchemeRequest>>(std::move(request));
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
    webkit_web_context_register_uri_scheme(context, page_image_scheme, serve_page_image, &app, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, page_image_scheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, page_image_scheme);
}

}  // namespace quibbet::platform
