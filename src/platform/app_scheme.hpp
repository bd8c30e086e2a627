#pragma once
// The app's own URI scheme: quibbet://localhost/<path> serves the embedded
// web interface, decompressing each file when it is asked for. Pages get a
// content policy that forbids frames, so no page of another origin can be
// loaded inside the app's pages.
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "platform/embedded_assets.hpp"

struct _WebKitWebContext;
struct _WebKitURISchemeRequest;

namespace quibbet::platform {

inline constexpr const char* app_scheme_name = "quibbet";

// The content policy header of the app's pages.
inline constexpr const char* app_content_policy = "frame-src 'none'; object-src 'none'";

// Decompresses one embedded file; empty when its bytes are damaged.
std::vector<unsigned char> decompress_asset(const EmbeddedAsset& asset);

class AppScheme {
public:
    // Registers the scheme on `context` (as secure and CORS-enabled, so
    // browser storage works). Without `frame_policy` the pages go without
    // the content policy (end-to-end tests of the bridge only).
    AppScheme(::_WebKitWebContext* context, std::vector<EmbeddedAsset> assets, bool frame_policy);
    AppScheme(const AppScheme&) = delete;
    AppScheme& operator=(const AppScheme&) = delete;

    const EmbeddedAsset* find(std::string_view path) const;
    void serve(::_WebKitURISchemeRequest* request) const;

private:
    std::vector<EmbeddedAsset> assets_;
    std::map<std::string, const EmbeddedAsset*, std::less<>> index_;
    bool frame_policy_;
};

}  // namespace quibbet::platform
