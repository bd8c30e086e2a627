#pragma once
// The one key handler of a top-level window. It sees every key before the
// web view does and takes the keys whose chord names an enabled menu item;
// every other key goes on to the page unchanged.
#include <functional>

#include <gtk/gtk.h>

#include "platform/key_chord.hpp"

namespace quibbet::platform {

// `take` answers true when it took the chord (and acted on it).
void install_key_handler(GtkWidget* window, std::function<bool(const KeyChord&)> take);

}  // namespace quibbet::platform
