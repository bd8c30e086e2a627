// "platform:path.*": the program's standard folders.
#include "platform/gtk_application.hpp"
#include "platform/services.hpp"

namespace quibbet::platform {

// Both answer at once with a plain string and read no arguments. The names must match those in
// permissions.cpp's core list, or no window may call them.
void register_path_service(GtkApplication&, ServiceTable& table) {
    table.add("platform:path.appDataDir",
              [](ServiceCall& call) { call.responder->resolve(call.app.app_data_dir().string()); });
    table.add("platform:path.appCacheDir",
              [](ServiceCall& call) { call.responder->resolve(call.app.app_cache_dir().string()); });
}

}  // namespace quibbet::platform
