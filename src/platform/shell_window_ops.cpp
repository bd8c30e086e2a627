// What the shell asks of the windows it opens itself: their menu bar and key
// handler, placement, the help window's page and title, the open-file
// dialog and links for the system's own handler.
#include <algorithm>
#include <cctype>
#include <set>

#include "platform/app_window.hpp"
#include "platform/g_ref.hpp"
#include "platform/gtk_application.hpp"
#include "platform/key_handler.hpp"
#include "platform/link_opener.hpp"
#include "platform/menu_bar.hpp"

namespace quibbet::platform {
namespace {

void set_accessible_id(GtkWidget* widget, const std::string& id) {
    if (AtkObject* accessible = gtk_widget_get_accessible(widget)) atk_object_set_accessible_id(accessible, id.c_str());
}

void run_editing_command(WebKitWebView* view, StandardItem item) {
    const char* command = nullptr;
    switch (item) {
        case StandardItem::Cut:
            command = WEBKIT_EDITING_COMMAND_CUT;
            break;
        case StandardItem::Copy:
            command = WEBKIT_EDITING_COMMAND_COPY;
            break;
        case StandardItem::Paste:
            command = WEBKIT_EDITING_COMMAND_PASTE;
            break;
        case StandardItem::SelectAll:
            command = WEBKIT_EDITING_COMMAND_SELECT_ALL;
            break;
        case StandardItem::CloseWindow:
            return;
    }
    webkit_web_view_execute_editing_command(view, command);
}

// The extensions a file dialog's filter shows, in any letter case.
struct ExtensionFilter {
    std::set<std::string> extensions;  // lower case, without the dot

    bool accepts(std::string_view name) const {
        const auto dot = name.rfind('.');
        if (dot == std::string_view::npos) return false;
        std::string extension;
        for (char c : name.substr(dot + 1)) extension += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return extensions.contains(extension);
    }
};

// Holds the menu bar so that it is cut off at the window's edge rather than
// making the window's content wider than the window: with large text its
// menus need more than a window at its minimum width has. It shows whole
// wherever there is room.
GtkWidget* clip_to_window_width(GtkWidget* menu_bar) {
    GtkWidget* holder = gtk_scrolled_window_new(nullptr, nullptr);
    gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(holder), GTK_POLICY_EXTERNAL, GTK_POLICY_NEVER);
    gtk_scrolled_window_set_propagate_natural_width(GTK_SCROLLED_WINDOW(holder), TRUE);
    gtk_scrolled_window_set_shadow_type(GTK_SCROLLED_WINDOW(holder), GTK_SHADOW_NONE);
    // Never in the way of the keyboard focus, which belongs to the web view.
    gtk_widget_set_can_focus(holder, FALSE);
    GtkWidget* viewport = gtk_viewport_new(nullptr, nullptr);
    gtk_viewport_set_shadow_type(GTK_VIEWPORT(viewport), GTK_SHADOW_NONE);
    gtk_container_add(GTK_CONTAINER(viewport), menu_bar);
    gtk_container_add(GTK_CONTAINER(holder), viewport);
    return holder;
}

}  // namespace

void GtkApplication::set_menu(MenuModel& menu, std::function<void(const std::string& id)> item_chosen,
                              std::function<bool(const KeyChord&)> take_shortcut) {
    menu_ = &menu;
    menu_item_chosen_ = std::move(item_chosen);
    take_shortcut_ = std::move(take_shortcut);
}

void GtkApplication::dress_window(AppWindow& window) {
    // Assistive technology and tests tell the windows apart by label.
    gtk_window_set_role(GTK_WINDOW(window.window), window.label.c_str());
    set_accessible_id(window.window, window.label);
    if (menu_) {
        MenuBarActions actions;
        actions.item_chosen = [this](const std::string& id) {
            if (menu_item_chosen_) menu_item_chosen_(id);
        };
        actions.standard_chosen = [this, label = window.label](StandardItem item) {
            AppWindow* target = find_window(label);
            if (!target) return;
            if (item == StandardItem::CloseWindow)
                begin_close(*target);
            else
                run_editing_command(target->view, item);
        };
        gtk_box_pack_start(GTK_BOX(window.box), clip_to_window_width(build_menu_bar_widget(*menu_, std::move(actions))),
                           FALSE, FALSE, 0);
    }
    install_key_handler(window.window, [this](const KeyChord& chord) { return take_shortcut_ && take_shortcut_(chord); });
}

void GtkApplication::show_open_file_dialog(const OpenFileRequest& request,
                                           std::function<void(std::optional<std::string>)> chosen) {
    GtkWindow* owner = nullptr;
    if (request.parent)
        if (AppWindow* parent = find_window(*request.parent)) owner = GTK_WINDOW(parent->window);
    GtkWidget* dialog = gtk_file_chooser_dialog_new(nullptr, owner, GTK_FILE_CHOOSER_ACTION_OPEN, "_Cancel",
                                                    GTK_RESPONSE_CANCEL, "_Open", GTK_RESPONSE_ACCEPT, nullptr);
    gtk_window_set_role(GTK_WINDOW(dialog), "open-file");
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, request.filter_name.c_str());
    auto* extensions = new ExtensionFilter;
    for (const auto& extension : request.extensions) {
        std::string lower;
        for (char c : extension) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        extensions->extensions.insert(lower);
    }
    gtk_file_filter_add_custom(
        filter, GTK_FILE_FILTER_DISPLAY_NAME,
        [](const GtkFileFilterInfo* info, gpointer data) -> gboolean {
            return info->display_name && static_cast<ExtensionFilter*>(data)->accepts(info->display_name);
        },
        extensions, [](gpointer data) { delete static_cast<ExtensionFilter*>(data); });
    gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(dialog), filter);

    auto* callback = new std::function<void(std::optional<std::string>)>(std::move(chosen));
    g_signal_connect_data(
        dialog, "response",
        G_CALLBACK(+[](GtkDialog* dialog, gint response, gpointer data) {
            auto* callback = static_cast<std::function<void(std::optional<std::string>)>*>(data);
            std::optional<std::string> path;
            if (response == GTK_RESPONSE_ACCEPT) {
                g_autofree char* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog));
                if (name) path = name;
            }
            gtk_widget_destroy(GTK_WIDGET(dialog));
            // Answered once: the dialog is gone after its first answer.
            auto answer = std::move(*callback);
            *callback = nullptr;
            if (answer) answer(path);
        }),
        callback, [](gpointer data, GClosure*) { delete static_cast<std::function<void(std::optional<std::string>)>*>(data); },
        GConnectFlags(0));
    gtk_widget_show(dialog);
}

}  // namespace quibbet::platform
