#pragma once
// The built web interface, compiled into the executable.
#include <span>
#include <string_view>
#include <vector>

namespace quibbet::platform {

struct EmbeddedAsset {
    std::string_view path;  // URL path, "/index.html", "/assets/index.js", ...
    std::string_view mime;
    std::span<const unsigned char> bytes;
};

std::vector<EmbeddedAsset> embedded_assets();

}  // namespace quibbet::platform
