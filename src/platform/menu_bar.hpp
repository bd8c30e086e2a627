#pragma once
// The GTK side of the menu bar: each window gets its own GtkMenuBar mirrored
// from the one MenuModel, so enabling or relabelling an item changes it in
// every window at once. Accelerators are only shown beside the items; the
// window's key handler (key_handler.hpp) is the one place that matches them.
#include <functional>
#include <string>

#include <gtk/gtk.h>

#include "platform/menu_model.hpp"

namespace quibbet::platform {

struct MenuBarActions {
    std::function<void(const std::string& id)> item_chosen;    // a program item
    std::function<void(StandardItem item)> standard_chosen;    // Close Window, Cut, ...
};

// A new menu bar for one window, kept in step with `model` until the widget
// is destroyed. Each program item's accessible id is its menu id; program
// labels never have a mnemonic letter.
GtkWidget* build_menu_bar_widget(MenuModel& model, MenuBarActions actions);

}  // namespace quibbet::platform
