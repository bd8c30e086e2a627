/*
 * Turns a typed key chord into a menu action by comparing it with the accelerator table.
 * take_menu_shortcut drives the lookup: each row's text is parsed afresh into a chord, the first
 * match gives an id, and the menu model decides whether the handler runs. No state is kept between
 * calls.
 */
#include "shell/shortcuts.hpp"

#include "shell/menu_bar.hpp"

namespace quibbet {
namespace {

std::optional<std::uint32_t> key_name_code(std::string_view name) {
    if (name.size() == 1) {
        const char c = name[0];
        if (c >= '0' && c <= '9') return static_cast<std::uint32_t>(c);
        if (c >= 'A' && c <= 'Z') return static_cast<std::uint32_t>(c);
        // Letters share the code of their capital, so "c" gives 99 - 97 + 65 = 67, the same as
        // "C".
        if (c >= 'a' && c <= 'z') return static_cast<std::uint32_t>(c - 'a' + 'A');
        return std::nullopt;
    }
    if (name == "Enter") return platform::vk_enter;
    if (name == "Equal") return platform::vk_oem_plus;
    if (name == "Minus") return platform::vk_oem_minus;
    if (name == "Slash") return platform::vk_oem_2;
    if (name == "Comma") return platform::vk_oem_comma;
    return std::nullopt;
}

}  // namespace

std::optional<KeyChord> parse_accelerator(std::string_view text) {
    KeyChord chord;
    // "Ctrl+Shift+S" sets two flags, then "S", with no plus after it, ends the loop as the key. A
    // trailing "+" leaves an empty token, which fails.
    while (true) {
        const auto plus = text.find('+');
        const std::string_view token = text.substr(0, plus);
        if (plus == std::string_view::npos) {
            auto code = key_name_code(token);
            if (!code) return std::nullopt;
            chord.virtual_key = *code;
            return chord;
        }
        if (token == "CmdOrCtrl" || token == "CommandOrControl" || token == "Ctrl" || token == "Control")
            chord.ctrl = true;
        else if (token == "Shift")
            chord.shift = true;
        else if (token == "Alt" || token == "Option")
            chord.alt = true;
        else
            return std::nullopt;
        text.remove_prefix(plus + 1);
    }
}

std::optional<std::string> menu_id_for_accelerator(const KeyChord& chord) {
    for (const auto& row : DEFAULT_ACCELERATORS) {
        auto parsed = parse_accelerator(row.accelerator);
        // A row that does not parse is skipped, not treated as an error.
        if (parsed && *parsed == chord) return std::string(row.id);
    }
    return std::nullopt;
}

bool menu_item_enabled(const platform::MenuModel& menu, std::string_view id) {
    // An id the menu gives no answer for counts as disabled.
    return menu.item_enabled(id).value_or(false);
}

bool take_menu_shortcut(const platform::MenuModel& menu, const KeyChord& chord,
                        const std::function<void(const std::string&)>& menu_handler) {
    const auto id = menu_id_for_accelerator(chord);
    if (!id || !menu_item_enabled(menu, *id)) return false;
    // The handler runs before this returns, so its work delays the answer about the key.
    menu_handler(*id);
    return true;
}

}  // namespace quibbet
