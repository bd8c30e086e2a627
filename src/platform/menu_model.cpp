/*
 * Holds the menu tree and tells listeners when an entry's enabled state or label changes. Lookups
 * walk the tree by id each time, with no index to keep up to date. Both setters store the new
 * value first and then notify, so a listener reads the current state from the entry it is given.
 */
#include "platform/menu_model.hpp"

#include <algorithm>

namespace quibbet::platform {

MenuEntry MenuEntry::item(std::string id, std::string label, std::optional<std::string> accelerator) {
    MenuEntry entry;
    entry.kind = Kind::Item;
    entry.id = std::move(id);
    entry.label = std::move(label);
    entry.accelerator = std::move(accelerator);
    return entry;
}

MenuEntry MenuEntry::separator() {
    MenuEntry entry;
    entry.kind = Kind::Separator;
    return entry;
}

MenuEntry MenuEntry::standard_item(StandardItem which) {
    MenuEntry entry;
    entry.kind = Kind::Standard;
    entry.standard = which;
    return entry;
}

MenuEntry MenuEntry::submenu(std::string label, std::vector<MenuEntry> entries) {
    MenuEntry entry;
    entry.kind = Kind::Submenu;
    entry.label = std::move(label);
    entry.entries = std::move(entries);
    return entry;
}

namespace {

// Depth first, in menu order; separators and standard items are left out.
void collect_into(const std::vector<MenuEntry>& entries, std::vector<const MenuEntry*>& out) {
    for (const auto& entry : entries) {
        if (entry.kind == MenuEntry::Kind::Item)
            out.push_back(&entry);
        else if (entry.kind == MenuEntry::Kind::Submenu)
            collect_into(entry.entries, out);
    }
}

}  // namespace

// The pointers refer into `entries` itself, so they hold only while that vector and its nested
// ones are neither changed nor destroyed.
std::vector<const MenuEntry*> collect_menu_items(const std::vector<MenuEntry>& entries) {
    std::vector<const MenuEntry*> out;
    collect_into(entries, out);
    return out;
}

// Drops the "&" that marks a mnemonic and turns "&&" into one literal "&": "Save && E&xit" becomes
// "Save & Exit". A lone "&" at the end is dropped too.
std::string menu_label_display(std::string_view label) {
    std::string out;
    out.reserve(label.size());
    for (std::size_t i = 0; i < label.size(); ++i) {
        if (label[i] != '&') {
            out += label[i];
        } else if (i + 1 < label.size() && label[i + 1] == '&') {
            out += '&';
            ++i;
        }
    }
    return out;
}

MenuModel::MenuModel(MenuBar bar) : bar_(std::move(bar)) {}

// The first match in menu order wins. The const_cast is legal because the entries belong to the
// non-const `bar_`.
MenuEntry* MenuModel::find_item(std::string_view id) {
    for (const MenuEntry* item : collect_menu_items(bar_.menus))
        if (item->id == id) return const_cast<MenuEntry*>(item);
    return nullptr;
}

// None means an unknown id, as distinct from a disabled item.
std::optional<bool> MenuModel::item_enabled(std::string_view id) const {
    for (const MenuEntry* item : collect_menu_items(bar_.menus))
        if (item->id == id) return item->enabled;
    return std::nullopt;
}

// Listeners are told even when the value is unchanged.
bool MenuModel::set_enabled(std::string_view id, bool enabled) {
    MenuEntry* item = find_item(id);
    if (!item) return false;
    item->enabled = enabled;
    notify(*item, Change::Enabled);
    return true;
}

// Searches only the items directly inside a top-level menu; an id found deeper, in a nested
// submenu, gives false and changes nothing.
bool MenuModel::set_direct_label(std::string_view id, std::string label) {
    for (auto& menu : bar_.menus) {
        if (menu.kind != MenuEntry::Kind::Submenu) continue;
        for (auto& entry : menu.entries) {
            if (entry.kind == MenuEntry::Kind::Item && entry.id == id) {
                entry.label = std::move(label);
                notify(entry, Change::Label);
                return true;
            }
        }
    }
    return false;
}

std::size_t MenuModel::add_listener(Listener listener) {
    const std::size_t token = next_token_++;
    listeners_.emplace_back(token, std::move(listener));
    return token;
}

// An unknown token removes nothing.
void MenuModel::remove_listener(std::size_t token) {
    std::erase_if(listeners_, [token](const auto& entry) { return entry.first == token; });
}

void MenuModel::notify(const MenuEntry& item, Change change) {
    // A listener may remove itself (a window going away) while being told.
    const auto listeners = listeners_;
    for (const auto& [token, listener] : listeners) listener(item, change);
}

}  // namespace quibbet::platform
