/*
 * Builds the menu bar from the tables in menu_bar.hpp and from item lists written out here.
 * build_app_menu fills one vector of entries per menu, and make_menu_item gives an item its
 * shortcut by looking its id up in DEFAULT_ACCELERATORS. The ids are what handle_menu_event later
 * receives, so an id changed here must also change in the tables and the routing rules.
 */
#include "shell/menu_bar.hpp"

#include <vector>

namespace quibbet {

using platform::MenuEntry;
using platform::StandardItem;

// Scans the table from the top. "file-new" gives "CmdOrCtrl+N"; "file-open-pdf" has no row and
// gives nothing, which leaves its item without a shortcut.
std::optional<std::string> accelerator_for_menu_id(std::string_view id) {
    for (const auto& row : DEFAULT_ACCELERATORS)
        if (row.id == id) return std::string(row.accelerator);
    return std::nullopt;
}

MenuEntry make_menu_item(std::string_view id, std::string_view label) {
    return MenuEntry::item(std::string(id), std::string(label), accelerator_for_menu_id(id));
}

platform::MenuBar build_app_menu(std::string_view product_name) {
    // Built before the File menu, which takes the finished list over as its Export submenu.
    std::vector<MenuEntry> exports;
    for (const auto& row : EXPORT_MENU_ITEMS) exports.push_back(make_menu_item(row.id, row.label));

    // "file-new" and "file-open" are the two ids that route_menu_id still acts on when no window
    // has the focus.
    std::vector<MenuEntry> file{
        make_menu_item("file-new", "New"),
        make_menu_item("file-open", "Open…"),
        make_menu_item("file-save", "Save"),
        make_menu_item("file-save-as", "Save As…"),
        MenuEntry::separator(),
        make_menu_item("file-open-image-folder", "Open Image Folder…"),
        make_menu_item("file-open-pdf", "Open PDF…"),
        make_menu_item("file-camera-import", "Camera Import…"),
        make_menu_item("file-generate-script", "Lay Out Script from Pages"),
        MenuEntry::separator(),
        make_menu_item("file-open-series-bible", "Open Series Bible…"),
        MenuEntry::separator(),
        MenuEntry::submenu("Export", std::move(exports)),
        MenuEntry::separator(),
        MenuEntry::standard_item(StandardItem::CloseWindow),
    };

    // The standard items are made without an id or label from here. "app-settings" sits in this
    // menu, but handle_menu_event opens it itself whatever window is in front.
    std::vector<MenuEntry> edit{
        make_menu_item("edit-undo", "Undo"),
        make_menu_item("edit-redo", "Redo"),
        MenuEntry::separator(),
        MenuEntry::standard_item(StandardItem::Cut),
        MenuEntry::standard_item(StandardItem::Copy),
        MenuEntry::standard_item(StandardItem::Paste),
        MenuEntry::standard_item(StandardItem::SelectAll),
        MenuEntry::separator(),
        make_menu_item("edit-find", "Find…"),
        make_menu_item("edit-prime-completions", "Prime Completions from Series"),
        MenuEntry::separator(),
        make_menu_item("edit-educate-quotes", "Educate Quotes"),
        make_menu_item("edit-straighten-quotes", "Straighten Quotes"),
        MenuEntry::separator(),
        make_menu_item("app-settings", "Settings…"),
    };

    std::vector<MenuEntry> format{
        make_menu_item("format-insert-page", "Insert Page"),
        make_menu_item("format-insert-panel", "Insert Panel"),
        make_menu_item("format-insert-note", "Insert Note"),
        MenuEntry::separator(),
        make_menu_item("format-italic", "Italic"),
        make_menu_item("format-bold", "Bold"),
        make_menu_item("format-bold-italic", "Bold Italic"),
        MenuEntry::separator(),
        make_menu_item("format-insert-numbers", "Insert Page && Panel Numbers"),
        make_menu_item("format-remove-numbers", "Remove Page && Panel Numbers"),
        make_menu_item("format-document", "Format Document"),
    };

    // These labels are the starting texts; set_menu_labels can replace them by id while the
    // program runs.
    std::vector<MenuEntry> view{
        make_menu_item("view-toggle-source", "Show Source Panel"),
        make_menu_item("view-toggle-sidebar", "Show Sidebar"),
        MenuEntry::separator(),
        make_menu_item("view-font-size-increase", "Increase Font Size"),
        make_menu_item("view-font-size-decrease", "Decrease Font Size"),
        make_menu_item("view-font-size-reset", "Actual Size"),
    };

    // handle_menu_event walks the same table, so a new row gives both an item and its action. Its
    // id must also go into is_app_level_menu_id, or the item would be enabled and disabled with
    // the focused window.
    std::vector<MenuEntry> help;
    for (const auto& row : HELP_PAGES) help.push_back(make_menu_item(row.id, row.label));
    help.push_back(MenuEntry::separator());
    help.push_back(make_menu_item("help-about", "About " + std::string(product_name)));

    platform::MenuBar bar;
    bar.menus.push_back(MenuEntry::submenu("File", std::move(file)));
    bar.menus.push_back(MenuEntry::submenu("Edit", std::move(edit)));
    bar.menus.push_back(MenuEntry::submenu("Format", std::move(format)));
    bar.menus.push_back(MenuEntry::submenu("View", std::move(view)));
    bar.menus.push_back(MenuEntry::submenu("Help", std::move(help)));
    return bar;
}

}  // namespace quibbet
