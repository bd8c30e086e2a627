/*
 * Gathers the build-time constants, the first window and the embedded assets into one value for
 * start-up, and refuses to return it without a start page.
 */
#include "shell/app_context.hpp"

#include <algorithm>
#include <iterator>
#include <stdexcept>

namespace quibbet {

AppContext build_app_context() {
    AppContext context;
    context.name = product_name;
    context.version = product_version;
    context.description = product_description;
    context.icons.assign(std::begin(bundle_icons), std::end(bundle_icons));
    platform::WindowOptions main_window;
    main_window.label = "main";
    main_window.url = "index.html";
    main_window.title = product_name;
    main_window.width = 1024;
    main_window.height = 768;
    context.windows.push_back(std::move(main_window));
    context.assets = platform::embedded_assets();
    // Asset paths begin with a slash while the window's url does not, so the same page is
    // "/index.html" here and "index.html" above.
    const bool has_index = std::any_of(context.assets.begin(), context.assets.end(),
                                       [](const platform::EmbeddedAsset& a) { return a.path == "/index.html"; });
    if (!has_index) throw std::runtime_error("the embedded web interface has no /index.html");
    return context;
}

}  // namespace quibbet
