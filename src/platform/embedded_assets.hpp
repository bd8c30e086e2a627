#pragma once
// The built web interface, compiled into the executable. Each file is kept
// brotli-compressed and decompressed when a page asks for it.
#include <cstddef>
#include <span>
#include <string_view>
#include <vector>

namespace quibbet::platform {

struct EmbeddedAsset {
    std::string_view path;  // URL path, "/index.html", "/assets/index-<hash>.js", ...
    std::string_view mime;
    std::span<const unsigned char> compressed;  // brotli
    std::size_t size = 0;                       // once decompressed
    // A script's SHA-256 digest as a content policy source ("'sha256-...'",
    // 53 characters), taken when the program was built; empty for other files.
    std::string_view digest;
};

std::vector<EmbeddedAsset> embedded_assets();

}  // namespace quibbet::platform
