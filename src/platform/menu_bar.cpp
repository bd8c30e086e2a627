/*
 * Builds a GTK menu bar from the menu model and keeps it in step afterwards. A mirror object
 * registers as a listener, creates the widgets recursively and records each program item's widget
 * under its id, so a later change in the model finds the widget to alter. Clicks travel the other
 * way: the activate handlers read an id or number stored on the widget and pass it to the caller's
 * actions. The bar owns its mirror, and its destroy signal ends the listening before the mirror is
 * freed. The model must outlive the mirror, which holds it by reference.
 */
#include "platform/menu_bar.hpp"

#include <map>
#include <memory>
#include <optional>

namespace quibbet::platform {
namespace {

struct ShownAccelerator {
    guint key = 0;
    GdkModifierType modifiers = GdkModifierType(0);
};

// The key and modifiers of an accelerator text, for display only.
std::optional<ShownAccelerator> shown_accelerator(std::string_view text) {
    ShownAccelerator shown;
    int modifiers = 0;
    // Each token ended by "+" must be a modifier, and the last token must be the key.
    // "Ctrl+Shift+S" collects the control and shift masks, then gives the key s. An empty text, an
    // unknown name or a literal "+" as the key ("Ctrl++" leaves an empty token) gives none.
    while (true) {
        const auto plus = text.find('+');
        const std::string_view token = text.substr(0, plus);
        if (plus == std::string_view::npos) {
            // The letter is lowered because Shift is carried by the mask, not by the keyval.
            if (token.size() == 1 && g_ascii_isalnum(token[0]))
                shown.key = gdk_unicode_to_keyval(static_cast<guint32>(g_ascii_tolower(token[0])));
            else if (token == "Enter")
                shown.key = GDK_KEY_Return;
            else if (token == "Equal")
                shown.key = GDK_KEY_equal;
            else if (token == "Minus")
                shown.key = GDK_KEY_minus;
            else if (token == "Slash")
                shown.key = GDK_KEY_slash;
            else if (token == "Comma")
                shown.key = GDK_KEY_comma;
            else
                return std::nullopt;
            shown.modifiers = GdkModifierType(modifiers);
            return shown;
        }
        if (token == "CmdOrCtrl" || token == "CommandOrControl" || token == "Ctrl" || token == "Control")
            modifiers |= GDK_CONTROL_MASK;
        else if (token == "Shift")
            modifiers |= GDK_SHIFT_MASK;
        else if (token == "Alt" || token == "Option")
            modifiers |= GDK_MOD1_MASK;
        else
            return std::nullopt;
        text.remove_prefix(plus + 1);
    }
}

void set_accessible_id(GtkWidget* widget, const std::string& id) {
    if (AtkObject* accessible = gtk_widget_get_accessible(widget)) atk_object_set_accessible_id(accessible, id.c_str());
}

// One window's mirror of the model; owned by its menu bar widget.
class Mirror {
public:
    // The listener captures `this`, so the mirror must stay at one address for as long as it is
    // registered.
    Mirror(MenuModel& model, MenuBarActions actions) : model_(model), actions_(std::move(actions)) {
        token_ = model_.add_listener([this](const MenuEntry& item, MenuModel::Change change) { update(item, change); });
    }
    ~Mirror() { detach(); }

    // Called as the bar is destroyed, before its items go.
    void detach() {
        // Token 0 stands for "not registered", so the destructor's call after the destroy signal
        // has nothing left to remove.
        if (token_) model_.remove_listener(token_);
        token_ = 0;
        // The map holds plain pointers that own nothing; they must not be used once the bar's
        // items are gone.
        items_.clear();
    }

    GtkWidget* build() {
        GtkWidget* bar = gtk_menu_bar_new();
        for (const auto& menu : model_.bar().menus) gtk_menu_shell_append(GTK_MENU_SHELL(bar), build_entry(menu));
        return bar;
    }

private:
    // Makes the widget for one entry and, for a submenu, recurses into its children. Only program
    // items reach the code after the switch, so only they are entered in `items_` and follow
    // changes in the model.
    GtkWidget* build_entry(const MenuEntry& entry) {
        switch (entry.kind) {
            case MenuEntry::Kind::Separator:
                return gtk_separator_menu_item_new();
            case MenuEntry::Kind::Submenu: {
                GtkWidget* item = gtk_menu_item_new_with_label(menu_label_display(entry.label).c_str());
                GtkWidget* menu = gtk_menu_new();
                for (const auto& child : entry.entries) gtk_menu_shell_append(GTK_MENU_SHELL(menu), build_entry(child));
                gtk_menu_item_set_submenu(GTK_MENU_ITEM(item), menu);
                return item;
            }
            case MenuEntry::Kind::Standard:
                return build_standard(entry.standard);
            case MenuEntry::Kind::Item:
                break;
        }
        GtkWidget* item = gtk_menu_item_new_with_label(menu_label_display(entry.label).c_str());
        if (entry.accelerator) {
            // An accelerator text that can't be parsed just leaves the shortcut off the label; the
            // item is built as usual.
            if (auto shown = shown_accelerator(*entry.accelerator))
                gtk_accel_label_set_accel(GTK_ACCEL_LABEL(gtk_bin_get_child(GTK_BIN(item))), shown->key,
                                          shown->modifiers);
        }
        gtk_widget_set_sensitive(item, entry.enabled);
        set_accessible_id(item, entry.id);
        // The item carries its own copy of the id, freed with the widget, so the activate handler
        // needs no pointer into the model's entries.
        auto* id = new std::string(entry.id);
        g_object_set_data_full(G_OBJECT(item), "quibbet-menu-id", id,
                               [](gpointer data) { delete static_cast<std::string*>(data); });
        g_signal_connect(item, "activate", G_CALLBACK(+[](GtkMenuItem* item, gpointer data) {
                             auto* self = static_cast<Mirror*>(data);
                             const auto* id = static_cast<std::string*>(
                                 g_object_get_data(G_OBJECT(item), "quibbet-menu-id"));
                             if (id && self->actions_.item_chosen) self->actions_.item_chosen(*id);
                         }),
                         this);
        // With a duplicate id, emplace keeps the first widget, and later changes reach only that
        // one.
        items_.emplace(entry.id, item);
        return item;
    }

    GtkWidget* build_standard(StandardItem which) {
        // The desktop's own labels, with their mnemonic letters and the
        // shortcuts the page itself answers; Close has none.
        struct Standard {
            const char* label;
            guint key;
        };
        // Indexed by the numeric value of StandardItem, so the rows must stay in the order of that
        // enum. A key of 0 means no shortcut is shown.
        static const Standard standard[] = {
            {"Close", 0}, {"Cu_t", GDK_KEY_x}, {"_Copy", GDK_KEY_c}, {"_Paste", GDK_KEY_v}, {"Select _All", GDK_KEY_a},
        };
        const auto& s = standard[static_cast<int>(which)];
        GtkWidget* item = gtk_menu_item_new_with_mnemonic(s.label);
        if (s.key)
            gtk_accel_label_set_accel(GTK_ACCEL_LABEL(gtk_bin_get_child(GTK_BIN(item))), s.key, GDK_CONTROL_MASK);
        // Stored plus one because g_object_get_data gives null, read as 0, when nothing is set.
        // Close, at index 0, is stored as 1 and turned back into 0 by the handler.
        g_object_set_data(G_OBJECT(item), "quibbet-standard", GINT_TO_POINTER(static_cast<int>(which) + 1));
        g_signal_connect(item, "activate", G_CALLBACK(+[](GtkMenuItem* item, gpointer data) {
                             auto* self = static_cast<Mirror*>(data);
                             const int which = GPOINTER_TO_INT(g_object_get_data(G_OBJECT(item), "quibbet-standard"));
                             if (which > 0 && self->actions_.standard_chosen)
                                 self->actions_.standard_chosen(static_cast<StandardItem>(which - 1));
                         }),
                         this);
        return item;
    }

    void update(const MenuEntry& entry, MenuModel::Change change) {
        // Runs for every change in the model. Ids without a widget here are ignored, and any
        // change other than Enabled is treated as a new label.
        auto it = items_.find(entry.id);
        if (it == items_.end()) return;
        if (change == MenuModel::Change::Enabled)
            gtk_widget_set_sensitive(it->second, entry.enabled);
        else
            gtk_menu_item_set_label(GTK_MENU_ITEM(it->second), menu_label_display(entry.label).c_str());
    }

    MenuModel& model_;
    MenuBarActions actions_;
    std::size_t token_ = 0;
    std::map<std::string, GtkWidget*, std::less<>> items_;
};

}  // namespace

GtkWidget* build_menu_bar_widget(MenuModel& model, MenuBarActions actions) {
    // On the heap because the signal handlers and the model's listener keep its address after this
    // function returns.
    auto mirror = std::make_unique<Mirror>(model, std::move(actions));
    GtkWidget* bar = mirror->build();
    // The mirror stops listening when the bar goes with its window.
    g_signal_connect(bar, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) { static_cast<Mirror*>(data)->detach(); }),
                     mirror.get());
    // Ownership passes to the bar here. GTK emits destroy before the object's data is released at
    // finalization, so detach runs first and the delete comes later.
    g_object_set_data_full(G_OBJECT(bar), "quibbet-menu-mirror", mirror.release(),
                           [](gpointer data) { delete static_cast<Mirror*>(data); });
    return bar;
}

}  // namespace quibbet::platform
