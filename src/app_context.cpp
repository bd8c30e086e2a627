/*
 * Fills one context with the product's name and version, a single window and the embedded assets,
 * and hands it back only if the start page is among them.
 */
#include "app_context.hpp"

#include <algorithm>
#include <stdexcept>

namespace quibbet {

AppContext build_app_context() {
    AppContext context;
    context.name = product_name;
    context.version = product_version;
    context.windows.push_back({"main", "index.html", product_name, 1024, 768});
    context.assets = platform::embedded_assets();
    // Paths are compared whole: an asset stored as "index.html", the window entry's spelling,
    // would not count.
    const bool has_index = std::any_of(context.assets.begin(), context.assets.end(),
                                       [](const platform::EmbeddedAsset& a) { return a.path == "/index.html"; });
    if (!has_index) throw std::runtime_error("the embedded web interface has no /index.html");
    return context;
}

}  // namespace quibbet
