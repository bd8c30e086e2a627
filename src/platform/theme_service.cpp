// "platform:app.setTheme": light, dark, or back to the desktop's own, for
// every window of the program at once. GTK's settings carry the choice: the
// native widgets follow them, and so does WebKit's `prefers-color-scheme` in
// every page. "light" must be light even where the desktop's theme is a
// dark one, so it also takes the light member of the theme's family; the
// desktop's own settings come back unchanged for null.
#include "platform/theme_rules.hpp"

#include <cstdlib>

#include <gtk/gtk.h>

#include "platform/gtk_application.hpp"
#include "platform/services.hpp"

namespace quibbet::platform {

namespace {

struct DesktopTheme {
    std::string name;
    bool prefer_dark = false;
};

DesktopTheme current_settings(GtkSettings* settings) {
    g_autofree char* name = nullptr;
    gboolean prefer_dark = FALSE;
    g_object_get(settings, "gtk-theme-name", &name, "gtk-application-prefer-dark-theme", &prefer_dark, nullptr);
    return {name ? name : "", prefer_dark != FALSE};
}

void apply(GtkSettings* settings, const std::string& name, bool prefer_dark) {
    g_object_set(settings, "gtk-theme-name", name.c_str(), "gtk-application-prefer-dark-theme",
                 prefer_dark ? TRUE : FALSE, nullptr);
}

}  // namespace

std::optional<std::string> take_over_environment_theme() {
    // GTK and WebKit would read the variable again on every change and keep
    // the forced theme; from here on GTK's settings carry it.
    const char* value = std::getenv("GTK_THEME");
    if (!value) return std::nullopt;
    std::string forced = value;
    g_unsetenv("GTK_THEME");
    return forced;
}

void register_theme_service(GtkApplication& app, ServiceTable& table) {
    GtkSettings* settings = gtk_settings_get_default();
    if (!settings) return;
    const auto environment_theme = parse_environment_theme(app.forced_theme().value_or(""));
    if (environment_theme) apply(settings, environment_theme->name, environment_theme->dark);
    // What "back to the desktop's own" returns to when the desktop's theme
    // came from the environment; otherwise GTK's own sources are asked again.
    auto desktop = std::make_shared<std::optional<DesktopTheme>>();
    if (environment_theme) *desktop = current_settings(settings);

    table.add("platform:app.setTheme", [settings, desktop](ServiceCall& call) {
        const auto theme = call.args.optional_text("theme");
        if (theme && *theme != "light" && *theme != "dark")
            call.args.fail("theme", "expected \"light\", \"dark\" or null");
        if (!theme) {
            if (*desktop) {
                apply(settings, (*desktop)->name, (*desktop)->prefer_dark);
            } else {
                gtk_settings_reset_property(settings, "gtk-theme-name");
                gtk_settings_reset_property(settings, "gtk-application-prefer-dark-theme");
            }
        } else {
            // The family is the desktop's, whatever was chosen before.
            std::string family;
            if (*desktop) {
                family = (*desktop)->name;
            } else {
                gtk_settings_reset_property(settings, "gtk-theme-name");
                family = current_settings(settings).name;
            }
            apply(settings, light_theme_name(family), *theme == "dark");
        }
        call.responder->resolve(nullptr);
    });
}

}  // namespace quibbet::platform
