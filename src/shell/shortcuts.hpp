#pragma once
// The menu's default accelerators typed while a web view has the keyboard
// focus: a key chord is looked up in DEFAULT_ACCELERATORS and, when it names
// an enabled item, taken from the page and handled as a click on the item.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/key_chord.hpp"
#include "platform/menu_model.hpp"

namespace quibbet {

using platform::KeyChord;

// Modifier names and one key name joined by "+"; none for any other token.
std::optional<KeyChord> parse_accelerator(std::string_view text);

// The id of the first DEFAULT_ACCELERATORS row whose text parses to `chord`.
std::optional<std::string> menu_id_for_accelerator(const KeyChord& chord);

// True when the bar holds a plain item with this id (the first in menu
// order) and it is enabled.
bool menu_item_enabled(const platform::MenuModel& menu, std::string_view id);

// Takes the chord when it names an enabled item: calls the menu handler
// with the item's id and answers true. Otherwise answers false and the key
// goes to the page.
bool take_menu_shortcut(const platform::MenuModel& menu, const KeyChord& chord,
                        const std::function<void(const std::string&)>& menu_handler);

}  // namespace quibbet
