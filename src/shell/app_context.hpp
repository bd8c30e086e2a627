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
inline constexpr const char* product_description = "Quibbet \u2014 a comic script editor";
// Names the per-user data and cache folders.
inline constexpr const char* application_identifier = "app.quibbet.quibbet";

// The bundle's icons in the resource folder, smallest first (rendered at
// build time from resources/icons/quibbet.svg); every window shows them.
inline constexpr const char* bundle_icons[] = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png"};

struct AppContext {
    std::string name;
    std::string version;
    std::string description;
    std::vector<std::string> icons;  // bundle_icons
    std::vector<platform::WindowOptions> windows;  // created at start-up
    std::vector<platform::EmbeddedAsset> assets;
};

// Throws when the embedded interface is unusable.
AppContext build_app_context();

}  // namespace quibbet
