#pragma once
// The application's one menu bar as plain data: submenus, plain items with
// id, label, accelerator text and enabled flag, separators and the desktop's
// standard items. Every window shows a mirror of it; a change made here
// shows in every window through the model's listeners. No GTK here, so the
// shell and its tests use the model directly. Main thread only.
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quibbet::platform {

// Items the desktop layer provides with its own labels and actions.
enum class StandardItem { CloseWindow, Cut, Copy, Paste, SelectAll };

struct MenuEntry {
    enum class Kind { Item, Separator, Standard, Submenu };
    Kind kind = Kind::Item;
    std::string id;                          // Item
    std::string label;                       // Item and Submenu, as written ("&&" shows "&")
    std::optional<std::string> accelerator;  // Item, e.g. "CmdOrCtrl+Shift+S"
    bool enabled = true;                     // Item
    StandardItem standard = StandardItem::CloseWindow;  // Standard
    std::vector<MenuEntry> entries;          // Submenu

    static MenuEntry item(std::string id, std::string label, std::optional<std::string> accelerator = {});
    static MenuEntry separator();
    static MenuEntry standard_item(StandardItem which);
    static MenuEntry submenu(std::string label, std::vector<MenuEntry> entries);
};

// The top-level submenus, left to right.
struct MenuBar {
    std::vector<MenuEntry> menus;
};

// The plain items below `entries`, depth first in menu order; submenus are
// walked where they stand, every other kind of entry is skipped.
std::vector<const MenuEntry*> collect_menu_items(const std::vector<MenuEntry>& entries);

// The text a native menu shows for a label: "&&" is one literal "&"; a lone
// "&" would mark a mnemonic letter, which program items never have, so it is
// dropped. Everything else ("_" and "…" included) stays as it is.
std::string menu_label_display(std::string_view label);

class MenuModel {
public:
    enum class Change { Enabled, Label };
    // Told of every change of one plain item: the item as it now stands.
    using Listener = std::function<void(const MenuEntry& item, Change change)>;

    explicit MenuModel(MenuBar bar);

    const MenuBar& bar() const { return bar_; }

    // The enabled flag of the first plain item with this id in menu order;
    // none when no plain item has it.
    std::optional<bool> item_enabled(std::string_view id) const;
    // Sets the enabled flag of the first plain item with this id; false when
    // there is none. Listeners hear of it even when the flag did not change.
    bool set_enabled(std::string_view id, bool enabled);
    // Relabels the plain item with this id among the direct entries of one
    // top-level submenu; items of nested submenus cannot be relabelled this
    // way. False when no such item exists.
    bool set_direct_label(std::string_view id, std::string label);

    std::size_t add_listener(Listener listener);
    void remove_listener(std::size_t token);

private:
    MenuEntry* find_item(std::string_view id);
    void notify(const MenuEntry& item, Change change);

    MenuBar bar_;
    std::vector<std::pair<std::size_t, Listener>> listeners_;
    std::size_t next_token_ = 1;
};

}  // namespace quibbet::platform
