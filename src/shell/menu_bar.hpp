#pragma once
// The program's menu bar, the vocabulary of menu item ids and the default
// keyboard accelerators. The one place where menu item ids are defined.
#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "platform/menu_model.hpp"

namespace quibbet {

struct AcceleratorRow {
    std::string_view id;
    std::string_view accelerator;
};

// In this order: a key press takes the first row that matches it.
inline constexpr std::array<AcceleratorRow, 22> DEFAULT_ACCELERATORS{{
    {"file-new", "CmdOrCtrl+N"},
    {"file-open", "CmdOrCtrl+O"},
    {"file-save", "CmdOrCtrl+S"},
    {"file-save-as", "CmdOrCtrl+Shift+S"},
    {"file-open-image-folder", "CmdOrCtrl+Shift+O"},
    {"edit-undo", "CmdOrCtrl+Z"},
    {"edit-redo", "CmdOrCtrl+Shift+Z"},
    {"edit-find", "CmdOrCtrl+F"},
    {"format-insert-page", "CmdOrCtrl+Shift+Enter"},
    {"format-insert-panel", "CmdOrCtrl+Enter"},
    {"format-insert-note", "CmdOrCtrl+Shift+N"},
    {"format-italic", "CmdOrCtrl+I"},
    {"format-bold", "CmdOrCtrl+B"},
    {"format-bold-italic", "CmdOrCtrl+Shift+B"},
    {"format-document", "CmdOrCtrl+Shift+F"},
    {"view-toggle-source", "CmdOrCtrl+1"},
    {"view-toggle-sidebar", "CmdOrCtrl+2"},
    {"view-font-size-increase", "CmdOrCtrl+Equal"},
    {"view-font-size-decrease", "CmdOrCtrl+Minus"},
    {"view-font-size-reset", "CmdOrCtrl+0"},
    {"help-manual", "CmdOrCtrl+Shift+Slash"},
    {"app-settings", "CmdOrCtrl+Comma"},
}};

struct ExportMenuItem {
    std::string_view id;
    std::string_view label;
};

// The Export submenu; the part after "export-" is the export format id.
inline constexpr std::array<ExportMenuItem, 5> EXPORT_MENU_ITEMS{{
    {"export-viz", "Viz docx…"},
    {"export-kodansha", "Kodansha docx…"},
    {"export-yen-press", "Yen Press docx…"},
    {"export-seven-seas", "Seven Seas docx…"},
    {"export-one-peace", "One Peace docx…"},
}};

struct HelpPage {
    std::string_view id;
    std::string_view label;
    std::string_view page;
};

inline constexpr std::array<HelpPage, 2> HELP_PAGES{{
    {"help-manual", "Quibbet Help", "help/manual.html"},
    {"help-syntax", "Quibbet Syntax Reference", "help/syntax.html"},
}};

inline constexpr std::string_view about_page = "help/about.html";

// The accelerator text of the row whose id equals `id` byte for byte.
std::optional<std::string> accelerator_for_menu_id(std::string_view id);

// An enabled plain item, with its accelerator when the table has one.
platform::MenuEntry make_menu_item(std::string_view id, std::string_view label);

// File, Edit, Format, View and Help; the about item is "About " and the
// product name.
platform::MenuBar build_app_menu(std::string_view product_name);

}  // namespace quibbet
