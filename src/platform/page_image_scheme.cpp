#include "platform/gtk_application.hpp"
#include "platform/services.hpp"

namespace quibbet::platform {

void register_page_image_scheme(GtkApplication&) {}

}  // namespace quibbet::platform
