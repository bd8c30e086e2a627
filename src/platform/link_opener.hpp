#pragma once
// Which links a page may hand to the system browser. A clicked link that
// would open a new window goes to the browser instead; only web and mail
// links qualify, so a page can never make the desktop open a local file,
// run a custom handler or load the app's own pages outside the app.
#include <string_view>

namespace quibbet::platform {

// True when `uri` has the scheme http, https or mailto (in any case).
bool may_open_in_browser(std::string_view uri);

}  // namespace quibbet::platform
