#include "platform/key_chord.hpp"

#include <array>
#include <utility>

namespace quibbet::platform {
namespace {

constexpr std::uint32_t keysym_return = 0xff0d;
constexpr std::uint32_t keysym_kp_enter = 0xff8d;
constexpr std::uint32_t unicode_keysym = 0x01000000;

// Hardware keycodes of the digit row, 1 to 9 then 0.
constexpr std::uint16_t digit_row_first = 10;
constexpr std::uint16_t digit_row_last = 19;
// The keys of A and of "\" (beside Enter) on a US keyboard.
constexpr std::uint16_t us_a_key = 38;
constexpr std::uint16_t us_backslash_key = 51;
// Every hardware keycode X can report.
constexpr std::uint16_t first_keycode = 8;
constexpr std::uint16_t last_keycode = 255;

// Keys of a US keyboard by hardware keycode, for layouts whose keys give no
// Latin symbol.
constexpr std::array<std::pair<std::uint16_t, std::uint32_t>, 33> us_positions{{
    {24, 'Q'}, {25, 'W'}, {26, 'E'}, {27, 'R'}, {28, 'T'}, {29, 'Y'}, {30, 'U'}, {31, 'I'}, {32, 'O'},
    {33, 'P'}, {38, 'A'}, {39, 'S'}, {40, 'D'}, {41, 'F'}, {42, 'G'}, {43, 'H'}, {44, 'J'}, {45, 'K'},
    {46, 'L'}, {52, 'Z'}, {53, 'X'}, {54, 'C'}, {55, 'V'}, {56, 'B'}, {57, 'N'}, {58, 'M'},
    {20, vk_oem_minus}, {21, vk_oem_plus}, {59, vk_oem_comma}, {61, vk_oem_2}, {36, vk_enter},
    {104, vk_enter}, {60, 0xBE},
}};

// A letter of a script other than Latin: the legacy keysym blocks from Kana
// to Hangul, or a Unicode keysym beyond the Latin blocks.
bool is_non_latin_letter(std::uint32_t keysym) {
    if (keysym >= 0x400 && keysym <= 0xeff) return true;
    if ((keysym & 0xff000000) == unicode_keysym) {
        const std::uint32_t code = keysym & 0x00ffffff;
        const bool latin_additional = code >= 0x1e00 && code <= 0x1eff;
        return code >= 0x370 && !latin_additional;
    }
    return false;
}

std::optional<std::uint32_t> us_position(std::uint16_t keycode) {
    for (const auto& [code, vk] : us_positions)
        if (code == keycode) return vk;
    return std::nullopt;
}

bool is_digit_row(std::uint16_t keycode) { return keycode >= digit_row_first && keycode <= digit_row_last; }

bool is_punctuation_key(std::uint32_t vk) {
    return vk == vk_oem_plus || vk == vk_oem_minus || vk == vk_oem_comma || vk == vk_oem_2;
}

// A group whose letters belong to another script than Latin (Russian, Greek).
bool group_is_non_latin(const Keymap& keymap, int group) {
    const auto a = keymap.unshifted_keysym(us_a_key, group);
    return a && is_non_latin_letter(*a);
}

// Whether a key off the digit row types `keysym` in the group, without
// Shift or, when `or_shifted`, with it.
bool layout_types(const Keymap& keymap, int group, std::uint32_t keysym, bool or_shifted) {
    for (std::uint16_t keycode = first_keycode;; ++keycode) {
        if (!is_digit_row(keycode)) {
            if (keymap.unshifted_keysym(keycode, group) == keysym) return true;
            if (or_shifted && keymap.shifted_keysym(keycode, group) == keysym) return true;
        }
        if (keycode == last_keycode) return false;
    }
}

// Whether a key off the digit row is the punctuation key `vk` by what it
// types without Shift.
bool layout_has_key(const Keymap& keymap, int group, std::uint32_t vk) {
    for (std::uint16_t keycode = first_keycode;; ++keycode) {
        if (!is_digit_row(keycode))
            if (auto keysym = keymap.unshifted_keysym(keycode, group); keysym && virtual_key_for_keysym(*keysym) == vk)
                return true;
        if (keycode == last_keycode) return false;
    }
}

std::uint32_t digit_row_key(const Keymap& keymap, std::uint16_t keycode, int group) {
    if (auto keysym = keymap.unshifted_keysym(keycode, group)) {
        const auto vk = virtual_key_for_keysym(*keysym);
        if (vk && is_punctuation_key(*vk) && !layout_has_key(keymap, group, *vk)) return *vk;
    }
    const std::uint32_t index = keycode - digit_row_first;  // 0 is the 1 key
    return index == 9 ? std::uint32_t{'0'} : '1' + index;
}

// A key of a group of Latin letters, by what it types.
std::optional<std::uint32_t> latin_key(const Keymap& keymap, std::uint16_t keycode, int group) {
    if (is_digit_row(keycode)) return digit_row_key(keymap, keycode, group);
    const auto keysym = keymap.unshifted_keysym(keycode, group);
    if (!keysym) return std::nullopt;
    if (auto vk = virtual_key_for_keysym(*keysym)) return vk;
    if (keymap.shifted_keysym(keycode, group) == std::uint32_t{'/'} && !layout_types(keymap, group, '/', false))
        return vk_oem_2;
    if (keycode == us_backslash_key && !layout_types(keymap, group, '/', true)) return vk_oem_2;
    return std::nullopt;
}

std::optional<std::uint32_t> virtual_key_of(const KeyPress& press, const Keymap& keymap) {
    if (is_digit_row(press.keycode)) return digit_row_key(keymap, press.keycode, press.group);
    const auto keysym = keymap.unshifted_keysym(press.keycode, press.group);
    if (!keysym) return std::nullopt;
    if (!is_non_latin_letter(*keysym) && !group_is_non_latin(keymap, press.group))
        return latin_key(keymap, press.keycode, press.group);
    for (int group = 0; group < keymap.group_count(); ++group) {
        if (group == press.group || group_is_non_latin(keymap, group)) continue;
        if (auto other = keymap.unshifted_keysym(press.keycode, group); other && !is_non_latin_letter(*other))
            if (auto vk = latin_key(keymap, press.keycode, group)) return vk;
    }
    return us_position(press.keycode);
}

}  // namespace

std::optional<std::uint32_t> virtual_key_for_keysym(std::uint32_t keysym) {
    if (keysym >= 'a' && keysym <= 'z') return keysym - 'a' + 'A';
    if ((keysym >= 'A' && keysym <= 'Z') || (keysym >= '0' && keysym <= '9')) return keysym;
    switch (keysym) {
        case keysym_return:
        case keysym_kp_enter:
            return vk_enter;
        case '=':
        case '+':
            return vk_oem_plus;
        case '-':
            return vk_oem_minus;
        case '/':
            return vk_oem_2;
        case ',':
            return vk_oem_comma;
        default:
            return std::nullopt;
    }
}

std::optional<KeyChord> chord_for_key_press(const KeyPress& press, const Keymap& keymap) {
    if (!press.press || press.super) return std::nullopt;
    const auto vk = virtual_key_of(press, keymap);
    if (!vk) return std::nullopt;
    return KeyChord{*vk, press.ctrl, press.shift, press.alt || press.altgr};
}

bool ShortcutKeys::on_key(const KeyPress& press, const Keymap& keymap, const Taker& take) {
    constexpr std::size_t remembered = 16;
    for (auto it = passed_.begin(); it != passed_.end(); ++it) {
        if (*it == press) {
            passed_.erase(it);
            return false;
        }
    }
    if (press.press) {
        if (auto chord = chord_for_key_press(press, keymap); chord && take(*chord)) return true;
    }
    passed_.push_front(press);
    if (passed_.size() > remembered) passed_.pop_back();
    return false;
}

}  // namespace quibbet::platform
