/*
 * Answers the web view's requests for the app's own scheme from files held in memory in compressed
 * form. The constructor indexes the files by path and registers the scheme with `this` as its
 * data, so the object must stay alive as long as the context can send requests. Each request comes
 * through serve_request to serve, which finds the file, decompresses it and finishes the request
 * with either a response or a not-found error.
 */
#include "platform/app_scheme.hpp"

#include <brotli/decode.h>
#include <webkit2/webkit2.h>

#include "platform/g_ref.hpp"

namespace quibbet::platform {

namespace {

void serve_request(WebKitURISchemeRequest* request, gpointer data) { static_cast<AppScheme*>(data)->serve(request); }

void unref_bytes(gpointer bytes) { g_bytes_unref(static_cast<GBytes*>(bytes)); }

}  // namespace

// `written` goes in as the room available and comes back as the bytes produced. Too much output
// fails in the decoder, too little fails the comparison with asset.size.
std::vector<unsigned char> decompress_asset(const EmbeddedAsset& asset) {
    std::vector<unsigned char> out(asset.size);
    std::size_t written = out.size();
    const auto result = BrotliDecoderDecompress(asset.compressed.size(), asset.compressed.data(), &written, out.data());
    if (result != BROTLI_DECODER_RESULT_SUCCESS || written != asset.size) return {};
    return out;
}

AppScheme::AppScheme(WebKitWebContext* context, std::vector<EmbeddedAsset> assets, bool frame_policy)
    : assets_(std::move(assets)), frame_policy_(frame_policy) {
    // The index points into assets_, so that vector must not change after this. Of two files with
    // the same path the first stays.
    for (const auto& asset : assets_) index_.emplace(std::string(asset.path), &asset);
    webkit_web_context_register_uri_scheme(context, app_scheme_name, serve_request, this, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, app_scheme_name);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, app_scheme_name);
}

const EmbeddedAsset* AppScheme::find(std::string_view path) const {
    auto it = index_.find(path);
    return it == index_.end() ? nullptr : it->second;
}

void AppScheme::serve(WebKitURISchemeRequest* request) const {
    std::string path = webkit_uri_scheme_request_get_path(request);
    // Index keys start with a slash, as the requested path does; the bare root stands for the
    // start page.
    if (path.empty() || path == "/") path = "/index.html";
    const EmbeddedAsset* asset = find(path);
    std::vector<unsigned char> bytes;
    if (asset) bytes = decompress_asset(*asset);
    // An empty result means damage only if the file should have had bytes; a file that is truly
    // empty is served as such.
    if (!asset || (bytes.empty() && asset->size != 0)) {
        g_autoptr(GError) error =
            g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no such file in the app: %s", path.c_str());
        webkit_uri_scheme_request_finish_error(request, error);
        return;
    }
    const auto size = static_cast<gint64>(bytes.size());
    // g_bytes_new copies, because the stream may still be read after `bytes` is gone.
    GRef<GBytes, unref_bytes> data(g_bytes_new(bytes.data(), bytes.size()));
    GRef<GInputStream> stream(g_memory_input_stream_new_from_bytes(data.get()));
    GRef<WebKitURISchemeResponse> response(webkit_uri_scheme_response_new(stream.get(), size));
    const std::string mime(asset->mime);
    webkit_uri_scheme_response_set_content_type(response.get(), mime.c_str());
    // The type must match exactly; scripts, styles and images get no policy header, as it governs
    // documents.
    if (frame_policy_ && mime == "text/html") {
        // The response takes over the headers.
        SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
        soup_message_headers_append(headers, "Content-Security-Policy", app_content_policy);
        webkit_uri_scheme_response_set_http_headers(response.get(), headers);
    }
    webkit_uri_scheme_request_finish_with_response(request, response.get());
}

}  // namespace quibbet::platform
