#include "platform/gtk_application.hpp"
#include "platform/services.hpp"

namespace quibbet::platform {

void register_dialog_service(GtkApplication&, ServiceTable&) {}

}  // namespace quibbet::platform
