#include "platform/gtk_application.hpp"
#include "platform/services.hpp"

namespace quibbet::platform {

void register_http_service(GtkApplication&, ServiceTable&) {}

}  // namespace quibbet::platform
