#include "platform/gtk_application.hpp"
#include "platform/services.hpp"

namespace quibbet::platform {

void register_theme_service(GtkApplication&, ServiceTable&) {}

}  // namespace quibbet::platform
namespace quibbet::platform {
void take_over_environment_theme() {}
}
