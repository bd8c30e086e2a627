#pragma once
// Key chords for the program's shortcuts, made from the facts of one X key
// event. A chord names a key the way the shortcut table does, by the Windows
// virtual-key code, so that one table serves every keyboard layout; the
// codes are given as Windows gives them for the layout:
// - the digit row is known by the key's position (AZERTY's "&" key is 1),
//   except that a digit-row key typing a punctuation key's character that
//   no other key of the layout types stands for that key (AZERTY's "-" on
//   its 6 key is the minus key, which Windows would leave out);
// - letters and the punctuation keys by what the layout gives for them
//   without modifiers (QWERTZ's Z is Z; its "+" key is the "=/+" key, as
//   Windows' VK_OEM_PLUS is "the + key" of any layout);
// - the "/" key (VK_OEM_2) of a layout whose "/" needs Shift is the key
//   that types it with Shift (AZERTY's ":/"), or, where "/" sits on the
//   digit row, the key beside Enter (QWERTZ's "#'"), as Windows has them;
// - in a layout group of a non-Latin script every key is known by the same
//   key in a group that gives Latin letters, or else by its place on a US
//   keyboard (a Russian layout's "ы" key is S, its "." key the "/" key).
// Keypad digits have codes of their own and never name a digit-row key.
// No GTK here: the window's key handler fills in the facts.
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>

namespace quibbet::platform {

struct KeyChord {
    std::uint32_t virtual_key = 0;
    bool ctrl = false;
    bool shift = false;
    bool alt = false;
    friend bool operator==(const KeyChord&, const KeyChord&) = default;
};

// One key event as the X server reported it.
struct KeyPress {
    bool press = true;             // false for a key release
    std::uint16_t keycode = 0;     // hardware keycode (evdev code + 8)
    std::uint32_t time = 0;        // the server's timestamp
    int group = 0;                 // the active layout group
    bool ctrl = false;
    bool shift = false;
    bool alt = false;    // Mod1
    bool altgr = false;  // the third-level shift (Mod5)
    bool super = false;  // Super / Mod4
    friend bool operator==(const KeyPress&, const KeyPress&) = default;
};

// What the active keyboard layout gives for a key.
class Keymap {
public:
    virtual ~Keymap() = default;
    // The keysym of the key with no modifier held in that group; none when
    // the key has no symbol there.
    virtual std::optional<std::uint32_t> unshifted_keysym(std::uint16_t keycode, int group) const = 0;
    // The keysym of the key with Shift held in that group.
    virtual std::optional<std::uint32_t> shifted_keysym(std::uint16_t keycode, int group) const = 0;
    virtual int group_count() const = 0;
};

// Windows virtual-key codes the shortcut table uses.
inline constexpr std::uint32_t vk_enter = 13;
inline constexpr std::uint32_t vk_oem_plus = 0xBB;   // the + key (=/+ on a US keyboard)
inline constexpr std::uint32_t vk_oem_comma = 0xBC;
inline constexpr std::uint32_t vk_oem_minus = 0xBD;
inline constexpr std::uint32_t vk_oem_2 = 0xBF;      // the / key of a US keyboard

// The virtual key a keysym names (letters, digits, Enter and the four
// punctuation keys of the table, "+" and "=" both the plus key); none for
// every other keysym, keypad digits included.
std::optional<std::uint32_t> virtual_key_for_keysym(std::uint32_t keysym);

// The chord of a key-down; none for a key release, while Super is held, or
// for a key that names no virtual key. AltGr counts as Alt, so a chord typed
// with it matches no Ctrl shortcut. CapsLock and NumLock play no part.
std::optional<KeyChord> chord_for_key_press(const KeyPress& press, const Keymap& keymap);

// The window's key handler, before the web view sees the key. A key it
// passes on and the page leaves unhandled comes back to the window a second
// time as the same event; that second delivery is passed on again without
// a look, so it never acts. The page answers after a while, so several
// passed keys (a key-down and its key-up) may be out at once.
class ShortcutKeys {
public:
    // Answers true when the chord's shortcut was taken (and acted on).
    using Taker = std::function<bool(const KeyChord&)>;

    // True when the key is taken: the web view must not see it.
    bool on_key(const KeyPress& press, const Keymap& keymap, const Taker& take);

private:
    std::deque<KeyPress> passed_;  // the latest first
};

}  // namespace quibbet::platform
