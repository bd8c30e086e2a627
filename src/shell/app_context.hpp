#pragma once
// The configuration fixed at build time: product, version, the first window
// and the embedded web interface.
#include <string>
#include <vector>

#include "platform/application.hpp"
#include "platform/embedded_assets.hpp"

namespace quibbet {

inline constexpr const char* product_name = "Quibbet";
inline constexpr const char* product_version = "1.0.0-beta.3";
// Names the per-user data and cache folders.
inline constexpr const char* application_identifier = "app.quibbet.quibbet";

struct AppContext {
    std::string name;
    std::string version;
    std::vector<platform::WindowOptions> windows;  // created at start-up
    std::vector<platform::EmbeddedAsset> assets;
};

// Throws when the embedded interface is unusable.
AppContext build_app_context();

}  // namespace quibbet
