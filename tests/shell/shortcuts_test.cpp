/*
 * Checks the path from a key press to a menu action. Accelerator texts are parsed into chords of a
 * key and modifiers, a key press is turned into such a chord with the help of the keyboard layout,
 * and the chord is looked up among the menu's enabled items. Fake keymaps for four layouts supply
 * the symbols, so the tests need no display. The last test covers the state kept between events,
 * which stops a press from acting again when the page hands it back.
 */
#include <gtest/gtest.h>

#include <map>

#include "shell/menu_bar.hpp"
#include "shell/shortcuts.hpp"

namespace quibbet {
namespace {

using platform::KeyPress;

TEST(ParseAccelerator, ReadsModifierAndKeyNames) {
    struct Case {
        const char* text;
        std::optional<KeyChord> chord;
    };
    // The chord's fields are the key, then Ctrl, Shift and Alt. Modifiers may repeat and come in
    // any order, and a lower-case letter gives the same key as its capital. Modifier names do
    // depend on case. An empty part, a space inside a part, an unknown modifier or an unknown key
    // name makes the whole text invalid, with no partial chord returned.
    const Case cases[] = {
        {"CmdOrCtrl+N", KeyChord{'N', true, false, false}},
        {"CommandOrControl+Shift+S", KeyChord{'S', true, true, false}},
        {"Shift+Ctrl+Control+Shift+s", KeyChord{'S', true, true, false}},
        {"Alt+Option+1", KeyChord{'1', false, false, true}},
        {"Enter", KeyChord{13, false, false, false}},
        {"CmdOrCtrl+Equal", KeyChord{0xBB, true, false, false}},
        {"CmdOrCtrl+Minus", KeyChord{0xBD, true, false, false}},
        {"CmdOrCtrl+Shift+Slash", KeyChord{0xBF, true, true, false}},
        {"CmdOrCtrl+Comma", KeyChord{0xBC, true, false, false}},
        {"CmdOrCtrl++N", std::nullopt},
        {"CmdOrCtrl+", std::nullopt},
        {"", std::nullopt},
        {"Super+N", std::nullopt},
        {"cmdorctrl+N", std::nullopt},
        {"CmdOrCtrl+F1", std::nullopt},
        {"CmdOrCtrl+Plus", std::nullopt},
        {"CmdOrCtrl+ N", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_accelerator(c.text), c.chord) << c.text;
}

TEST(ParseAccelerator, EveryTableRowParsesWithCtrlAndWithoutAlt) {
    for (const auto& row : DEFAULT_ACCELERATORS) {
        auto chord = parse_accelerator(row.accelerator);
        ASSERT_TRUE(chord) << row.accelerator;
        EXPECT_TRUE(chord->ctrl) << row.accelerator;
        EXPECT_FALSE(chord->alt) << row.accelerator;
        // Looks the parsed chord up again and expects the same row. Two rows that shared a chord
        // would fail here, since the lookup gives one id.
        EXPECT_EQ(menu_id_for_accelerator(*chord), std::string(row.id)) << row.accelerator;
    }
}

using KeyMap = std::map<std::uint16_t, std::uint32_t>;

// A keyboard layout as X gives it: the keysym of each key by hardware
// keycode without modifiers, and with Shift where a case needs it.
struct Layout {
    KeyMap unshifted;
    KeyMap shifted;
};

// Layout groups as an X keymap.
class FakeKeymap : public platform::Keymap {
public:
    explicit FakeKeymap(std::vector<Layout> groups) : groups_(std::move(groups)) {}
    // Reports the symbol printed by the key alone; a key the layout leaves out has none.
    std::optional<std::uint32_t> unshifted_keysym(std::uint16_t keycode, int group) const override {
        return find(group, &Layout::unshifted, keycode);
    }
    std::optional<std::uint32_t> shifted_keysym(std::uint16_t keycode, int group) const override {
        return find(group, &Layout::shifted, keycode);
    }
    int group_count() const override { return static_cast<int>(groups_.size()); }

private:
    // Shared lookup for both levels, with the member pointer choosing the map. A group out of
    // range and a key without an entry both give no value. A missing shifted symbol is not
    // replaced by the unshifted one, so a layout must list each shifted symbol its cases depend
    // on.
    std::optional<std::uint32_t> find(int group, KeyMap Layout::*level, std::uint16_t keycode) const {
        if (group < 0 || group >= static_cast<int>(groups_.size())) return std::nullopt;
        const KeyMap& keys = groups_[group].*level;
        auto it = keys.find(keycode);
        if (it == keys.end()) return std::nullopt;
        return it->second;
    }
    std::vector<Layout> groups_;
};

// Keycodes of the keys the cases press: the digit row, then the letter keys
// by their US letter, the punctuation keys by their US symbol.
enum : std::uint16_t {
    // The names give positions on a US keyboard, not what a layout prints there: kY carries "z" in
    // the German layout and kQ carries "a" in the French one.
    k1 = 10, k2 = 11, k6 = 15, k7 = 16, k0 = 19, kMinusKey = 20, kEqualKey = 21, kQ = 24, kW = 25, kY = 29,
    kI = 31, kO = 32, kRightBracket = 35, kA = 38, kS = 39, kF = 41, kBackslash = 51, kB = 56, kReturn = 36,
    kZ = 52, kN = 57, kM = 58, kComma = 59, kPeriod = 60, kSlash = 61, kKp1 = 87, kKpEnter = 104, kKpMinus = 82,
    kSuperL = 133,
};

// Returns its argument unchanged. It marks a value as one of X's older Cyrillic keysyms, which are
// not Unicode code points.
constexpr std::uint32_t cyr(std::uint32_t legacy) { return legacy; }

// The keypad's 1 is listed with the End symbol and its minus with a keysym of its own, so neither
// can be mistaken for the main key. The keypad's Enter also has its own value, yet the cases
// expect it to act as Enter.
const Layout us{
    {{k1, '1'}, {k2, '2'}, {k6, '6'}, {k7, '7'}, {k0, '0'}, {kMinusKey, '-'}, {kEqualKey, '='}, {kQ, 'q'},
     {kW, 'w'}, {kY, 'y'}, {kI, 'i'}, {kO, 'o'}, {kRightBracket, ']'}, {kA, 'a'}, {kS, 's'}, {kF, 'f'},
     {kBackslash, '\\'}, {kB, 'b'}, {kReturn, 0xff0d}, {kZ, 'z'}, {kN, 'n'}, {kM, 'm'}, {kComma, ','},
     {kPeriod, '.'}, {kSlash, '/'}, {kKp1, 0xff9c /* KP_End */}, {kKpEnter, 0xff8d}, {kKpMinus, 0xffad},
     {kSuperL, 0xffeb}},
    {{kEqualKey, '+'}, {kBackslash, '|'}, {kSlash, '?'}},
};
// The letters on the US Z and Y keys are swapped, and plus and minus sit on keys of their own.
// Shift with 7 or 0 gives a slash or an equals sign, which tests that a digit key isn't taken for
// a punctuation key.
const Layout german{
    {{k1, '1'}, {k2, '2'}, {k7, '7'}, {k0, '0'}, {kMinusKey, 0xdf /* ß */}, {kEqualKey, 0xfe51 /* dead acute */},
     {kQ, 'q'}, {kW, 'w'}, {kY, 'z'}, {kI, 'i'}, {kO, 'o'}, {kRightBracket, '+'}, {kA, 'a'}, {kS, 's'},
     {kF, 'f'}, {kBackslash, '#'}, {kB, 'b'}, {kReturn, 0xff0d}, {kZ, 'y'}, {kN, 'n'}, {kM, 'm'},
     {kComma, ','}, {kPeriod, '.'}, {kSlash, '-'}},
    {{k7, '/'}, {k0, '='}, {kRightBracket, '*'}, {kBackslash, '\''}, {kPeriod, ':'}, {kSlash, '_'}},
};
// The digit row gives symbols without Shift, so Ctrl+1 has to be recognised although the key
// prints "&". The 0 key has no shifted symbol listed here and must still count as 0, which leaves
// its position to decide.
const Layout french{
    {{k1, '&'}, {k2, 0xe9 /* é */}, {k6, '-'}, {k0, 0xe0 /* à */}, {kMinusKey, ')'}, {kEqualKey, '='},
     {kQ, 'a'}, {kW, 'z'}, {kI, 'i'}, {kO, 'o'}, {kRightBracket, '$'}, {kA, 'q'}, {kS, 's'}, {kF, 'f'},
     {kBackslash, '*'}, {kB, 'b'}, {kZ, 'w'}, {kN, 'n'}, {kM, ','}, {kComma, ';'}, {kPeriod, ':'},
     {kSlash, '!'}, {kReturn, 0xff0d}},
    {{k1, '1'}, {k6, '6'}, {kEqualKey, '+'}, {kM, '?'}, {kComma, '.'}, {kPeriod, '/'}, {kSlash, 0xa7 /* § */}},
};
// No key gives a Latin letter, so the letter shortcuts can be found only by position. Full stop
// and comma share the US slash key, and that key must still open the manual.
const Layout russian{
    {{k1, '1'}, {k2, '2'}, {k0, '0'}, {kMinusKey, '-'}, {kEqualKey, '='}, {kQ, cyr(0x6ca) /* й */},
     {kI, cyr(0x6db) /* ш */}, {kO, cyr(0x6dd) /* щ */}, {kA, cyr(0x6c6) /* ф */}, {kS, cyr(0x6d9) /* ы */},
     {kF, cyr(0x6c1) /* а */}, {kBackslash, '\\'}, {kB, cyr(0x6c9) /* и */}, {kZ, cyr(0x6d1) /* я */},
     {kN, cyr(0x6d4) /* т */}, {kComma, cyr(0x6c2) /* б */}, {kSlash, '.'}, {kReturn, 0xff0d}},
    {{kBackslash, '/'}, {kSlash, ','}},
};

// Builds a key-down with Ctrl held; the fields not named keep their defaults, which the tests then
// change one at a time.
KeyPress ctrl(std::uint16_t keycode) { return KeyPress{.keycode = keycode, .ctrl = true}; }
KeyPress ctrl_shift(std::uint16_t keycode) { return KeyPress{.keycode = keycode, .ctrl = true, .shift = true}; }

TEST(ShortcutFromKey, LayoutsModifiersAndKeypadAsTheTableMeansThem) {
    // The first four keymaps have one group each. The last has two, with US as group 0 and Russian
    // as group 1.
    const FakeKeymap us_map({us}), german_map({german}), french_map({french}), russian_map({russian}),
        us_russian({us, russian});
    // This press and the ones below copy Ctrl+S, which saves in the first case, and change one
    // field. A missing match can then be put down to that field alone.
    KeyPress key_up = ctrl(kS);
    key_up.press = false;
    KeyPress altgr = ctrl(kS);
    altgr.altgr = true;
    KeyPress alt = ctrl(kS);
    alt.alt = true;
    KeyPress super = ctrl(kS);
    super.super = true;
    KeyPress russian_group = ctrl(kS);
    russian_group.group = 1;
    // CapsLock and NumLock do not reach the facts: the unshifted symbol of
    // the key is what counts, so a CapsLocked Ctrl+S is still Ctrl+S.

    struct Case {
        const char* why;
        // A reference, so the keymaps above must outlive the table of cases.
        const FakeKeymap& keymap;
        KeyPress press;
        std::optional<std::string> id;
    };
    // Punctuation is matched by what the layout prints, letters by their symbol or else by
    // position. On the German layout the key printing "+" counts as the plus key and increases the
    // font size, while the US "=" position, a dead accent there, matches nothing. Digit keys keep
    // their digit even when Shift prints a slash. The French 6 key is the exception: it prints the
    // layout's one plain minus and so counts as the minus key.
    const Case cases[] = {
        {"US Ctrl+S saves", us_map, ctrl(kS), "file-save"},
        {"Shift must equal the row's: Ctrl+Shift+S is save as", us_map, ctrl_shift(kS), "file-save-as"},
        {"Ctrl+= is the =/+ key", us_map, ctrl(kEqualKey), "view-font-size-increase"},
        {"Ctrl+Shift+= (the plus sign) matches no row", us_map, ctrl_shift(kEqualKey), std::nullopt},
        {"Ctrl+- decreases", us_map, ctrl(kMinusKey), "view-font-size-decrease"},
        {"Ctrl+Shift+/ is the manual", us_map, ctrl_shift(kSlash), "help-manual"},
        {"Ctrl+/ without Shift matches nothing", us_map, ctrl(kSlash), std::nullopt},
        {"Ctrl+, is settings", us_map, ctrl(kComma), "app-settings"},
        {"Ctrl+1 on the digit row", us_map, ctrl(k1), "view-toggle-source"},
        {"Ctrl+0 on the digit row", us_map, ctrl(k0), "view-font-size-reset"},
        {"Ctrl and keypad 1 is another key", us_map, ctrl(kKp1), std::nullopt},
        {"keypad minus is not the minus key", us_map, ctrl(kKpMinus), std::nullopt},
        {"Ctrl+Enter inserts a panel", us_map, ctrl(kReturn), "format-insert-panel"},
        {"Ctrl+Shift+Enter inserts a page", us_map, ctrl_shift(kReturn), "format-insert-page"},
        {"the keypad's Enter works alike", us_map, ctrl(kKpEnter), "format-insert-panel"},
        {"AltGr never matches", us_map, altgr, std::nullopt},
        {"Alt never matches", us_map, alt, std::nullopt},
        {"nothing while Super is held", us_map, super, std::nullopt},
        {"key-ups never act", us_map, key_up, std::nullopt},
        {"Ctrl+C has no row", us_map, ctrl(54), std::nullopt},
        {"German Z is where US has Y", german_map, ctrl(kY), "edit-undo"},
        {"German Y key is no Z", german_map, ctrl(kZ), std::nullopt},
        {"German minus key", german_map, ctrl(kSlash), "view-font-size-decrease"},
        {"German dead acute on the US = key is not =", german_map, ctrl(kEqualKey), std::nullopt},
        {"German Ctrl+Shift+7 (a slash there) is still the 7 key", german_map, ctrl_shift(k7), std::nullopt},
        {"German + key is the plus key", german_map, ctrl(kRightBracket), "view-font-size-increase"},
        {"German Ctrl+Shift+0 (an = there) is still the 0 key, with Shift", german_map, ctrl_shift(k0), std::nullopt},
        {"German #' key is the slash key, as Windows has it", german_map, ctrl_shift(kBackslash), "help-manual"},
        {"US backslash key is no slash key", us_map, ctrl_shift(kBackslash), std::nullopt},
        {"French A is where US has Q", french_map, ctrl(kQ), std::nullopt},
        {"French & key is the 1 of the digit row", french_map, ctrl(k1), "view-toggle-source"},
        {"French à key is the 0 of the digit row", french_map, ctrl(k0), "view-font-size-reset"},
        {"French - on the 6 key is the minus key, the layout's only one", french_map, ctrl(k6),
         "view-font-size-decrease"},
        {"French comma key opens settings", french_map, ctrl(kM), "app-settings"},
        {"French = key", french_map, ctrl(kEqualKey), "view-font-size-increase"},
        {"French :/ key with Shift (a slash) is the manual", french_map, ctrl_shift(kPeriod), "help-manual"},
        {"French :/ key without Shift matches nothing", french_map, ctrl(kPeriod), std::nullopt},
        {"French N", french_map, ctrl(kN), "file-new"},
        {"Russian ы key is S by position", russian_map, ctrl(kS), "file-save"},
        {"Russian т key is N", russian_map, ctrl(kN), "file-new"},
        {"Russian б key is the US comma key", russian_map, ctrl(kComma), "app-settings"},
        {"Russian period key is the US slash key by position", russian_map, ctrl_shift(kSlash), "help-manual"},
        {"Russian minus key", russian_map, ctrl(kMinusKey), "view-font-size-decrease"},
        {"US and Russian groups, Russian active: the US group names the key", us_russian, russian_group,
         "file-save"},
    };
    const platform::MenuModel menu(build_app_menu("Quibbet"));
    for (const auto& c : cases) {
        std::optional<std::string> taken;
        // A press that gives no chord is replaced by a default one, which has to match no row.
        // Releases and presses with Alt, AltGr or Super can therefore share the same check as the
        // others.
        const bool took = take_menu_shortcut(
            menu, platform::chord_for_key_press(c.press, c.keymap).value_or(KeyChord{}),
            [&](const std::string& id) { taken = id; });
        EXPECT_EQ(taken, c.id) << c.why;
        // The return value and the handler must agree: true with one id passed on, or false with
        // the handler left alone.
        EXPECT_EQ(took, c.id.has_value()) << c.why;
    }
}

// Every shortcut of the table can be typed on each layout: some key, with
// Ctrl and with Shift as the row has it, gives the row's chord.
TEST(ShortcutFromKey, EveryShortcutCanBeTypedOnEachLayout) {
    const std::pair<const char*, const Layout&> layouts[] = {
        {"US", us}, {"German", german}, {"French", french}, {"Russian", russian}};
    for (const auto& [name, layout] : layouts) {
        const FakeKeymap keymap({layout});
        for (const auto& row : DEFAULT_ACCELERATORS) {
            const auto chord = parse_accelerator(row.accelerator);
            ASSERT_TRUE(chord);
            bool typed = false;
            // Tries each key that has an unshifted symbol, so the test doesn't need to know where
            // a layout puts the character.
            for (const auto& [keycode, keysym] : layout.unshifted) {
                // Shift is taken from the row and not from what the key needs to print a symbol.
                // French Ctrl+1 is thus tried without Shift, although that layout types the digit
                // with it.
                const KeyPress press{.keycode = keycode, .ctrl = true, .shift = chord->shift};
                // A press without a chord compares unequal to the row's chord, and once a key has
                // matched, the rest are not evaluated.
                typed = typed || platform::chord_for_key_press(press, keymap) == chord;
            }
            EXPECT_TRUE(typed) << name << " has no key for " << row.id;
        }
    }
}

TEST(ShortcutFromKey, ADisabledItemLeavesItsKeyToThePage) {
    platform::MenuModel menu(build_app_menu("Quibbet"));
    // The accelerator is still in the table, so the lookup has to consider the item's state as
    // well as the chord. The false result leaves the key to the page, and the handler is not
    // called.
    menu.set_enabled("file-save", false);
    std::vector<std::string> taken;
    auto handler = [&](const std::string& id) { taken.push_back(id); };
    EXPECT_FALSE(take_menu_shortcut(menu, {'S', true, false, false}, handler));
    EXPECT_TRUE(take_menu_shortcut(menu, {'N', true, false, false}, handler));
    EXPECT_EQ(taken, (std::vector<std::string>{"file-new"}));
}

TEST(ShortcutKeys, AKeyHandedBackByThePageNeverActsTwice) {
    const FakeKeymap keymap({us});
    platform::ShortcutKeys keys;
    bool enabled = false;
    int acted = 0;
    // Plays the part of the menu: it takes any chord while the item is enabled and counts how
    // often it acted. The flag is read on each call, so the test can switch the item on between
    // two events.
    auto take = [&](const KeyChord&) {
        if (!enabled) return false;
        ++acted;
        return true;
    };
    KeyPress down = ctrl(kS);
    down.time = 100;
    KeyPress up = down;
    up.press = false;
    // The release differs from the press in its time as well. Times matter here because an event
    // handed back keeps its original one, and that is how it can be told from a new press.
    up.time = 180;

    EXPECT_FALSE(keys.on_key(down, keymap, take)) << "disabled: to the page";
    EXPECT_FALSE(keys.on_key(up, keymap, take));
    enabled = true;  // the item turns on before the page answers
    // The item is enabled by now, so the key-down would act if it were taken as new. It has the
    // same time, 100, as the one already passed to the page and must be refused even though the
    // release at 180 came in between.
    EXPECT_FALSE(keys.on_key(down, keymap, take)) << "the same key-down handed back, after its key-up";
    EXPECT_FALSE(keys.on_key(up, keymap, take)) << "its key-up handed back";
    EXPECT_EQ(acted, 0);

    KeyPress repeat = down;
    // A time of 130 is earlier than the release at 180, and yet this press is new and must act.
    // Dropping whatever is older than the last event seen would therefore be wrong; the event
    // itself has to be recognised.
    repeat.time = 130;
    EXPECT_TRUE(keys.on_key(repeat, keymap, take)) << "a new key-down (auto-repeat) acts";
    repeat.time = 160;
    EXPECT_TRUE(keys.on_key(repeat, keymap, take));
    // The repeats at 130 and 160 each acted once, and the events handed back added nothing.
    EXPECT_EQ(acted, 2);
}

}  // namespace
}  // namespace quibbet
