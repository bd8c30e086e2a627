#include "platform/key_handler.hpp"

#include <memory>

namespace quibbet::platform {
namespace {

// The layout as GDK knows it. GDK wraps a group index past the layout's
// last group round to the first, so asking for all four X groups is safe.
class GdkKeymapView final : public Keymap {
public:
    explicit GdkKeymapView(GdkKeymap* keymap) : keymap_(keymap) {}
    std::optional<std::uint32_t> unshifted_keysym(std::uint16_t keycode, int group) const override {
        return keysym(keycode, group, GdkModifierType(0));
    }
    std::optional<std::uint32_t> shifted_keysym(std::uint16_t keycode, int group) const override {
        return keysym(keycode, group, GDK_SHIFT_MASK);
    }
    int group_count() const override { return 4; }

private:
    std::optional<std::uint32_t> keysym(std::uint16_t keycode, int group, GdkModifierType state) const {
        guint keyval = 0;
        if (!gdk_keymap_translate_keyboard_state(keymap_, keycode, state, group, &keyval, nullptr, nullptr, nullptr))
            return std::nullopt;
        return keyval;
    }

    GdkKeymap* keymap_;
};

struct KeyHandler {
    ShortcutKeys keys;
    std::function<bool(const KeyChord&)> take;
};

KeyPress key_press_of(const GdkEventKey& event) {
    const auto state = event.state;
    KeyPress press;
    press.press = event.type == GDK_KEY_PRESS;
    press.keycode = event.hardware_keycode;
    press.time = event.time;
    press.group = event.group;
    press.ctrl = state & GDK_CONTROL_MASK;
    press.shift = state & GDK_SHIFT_MASK;
    press.alt = state & GDK_MOD1_MASK;
    press.altgr = state & GDK_MOD5_MASK;
    press.super = state & (GDK_SUPER_MASK | GDK_MOD4_MASK);
    return press;
}

gboolean on_key(GtkWidget* widget, GdkEventKey* event, gpointer data) {
    auto* handler = static_cast<KeyHandler*>(data);
    GdkKeymapView keymap(gdk_keymap_get_for_display(gtk_widget_get_display(widget)));
    return handler->keys.on_key(key_press_of(*event), keymap, handler->take) ? TRUE : FALSE;
}

}  // namespace

void install_key_handler(GtkWidget* window, std::function<bool(const KeyChord&)> take) {
    auto handler = std::make_unique<KeyHandler>();
    handler->take = std::move(take);
    // Connected before the window's own handler, which hands the key to the
    // focused web view.
    g_signal_connect(window, "key-press-event", G_CALLBACK(on_key), handler.get());
    g_signal_connect(window, "key-release-event", G_CALLBACK(on_key), handler.get());
    g_object_set_data_full(G_OBJECT(window), "quibbet-key-handler", handler.release(),
                           [](gpointer data) { delete static_cast<KeyHandler*>(data); });
}

}  // namespace quibbet::platform
