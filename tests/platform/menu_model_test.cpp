#include <gtest/gtest.h>

#include "platform/menu_model.hpp"

namespace quibbet::platform {
namespace {

TEST(MenuLabelDisplay, ShowsDoubledAmpersandsAsOneAndKeepsEverythingElse) {
    struct Case {
        const char* why;
        const char* label;
        const char* shown;
    };
    const Case cases[] = {
        {"a doubled ampersand is one literal ampersand", "Insert Page && Panel Numbers", "Insert Page & Panel Numbers"},
        {"a lone ampersand would be a mnemonic: dropped", "Cu&t", "Cut"},
        {"three in a row: one literal, one mnemonic mark", "a&&&b", "a&b"},
        {"a trailing lone ampersand", "End&", "End"},
        {"the ellipsis stays one character", "Open\u2026", "Open\u2026"},
        {"an underscore is never a mnemonic", "snake_case name", "snake_case name"},
        {"empty", "", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(menu_label_display(c.label), c.shown) << c.why;
}

MenuBar small_bar() {
    MenuBar bar;
    bar.menus.push_back(MenuEntry::submenu(
        "File", {MenuEntry::item("a", "A"), MenuEntry::separator(),
                 MenuEntry::submenu("Nested", {MenuEntry::item("n", "N")}),
                 MenuEntry::standard_item(StandardItem::CloseWindow)}));
    bar.menus.push_back(MenuEntry::submenu("View", {MenuEntry::item("v", "V", "CmdOrCtrl+1")}));
    return bar;
}

TEST(MenuModel, CollectsPlainItemsDepthFirstInMenuOrder) {
    MenuModel model(small_bar());
    std::vector<std::string> ids;
    for (const auto* item : collect_menu_items(model.bar().menus)) ids.push_back(item->id);
    EXPECT_EQ(ids, (std::vector<std::string>{"a", "n", "v"}));
}

TEST(MenuModel, TellsListenersOfEveryChangeAndStopsAfterRemoval) {
    MenuModel model(small_bar());
    std::vector<std::string> heard;
    const auto token = model.add_listener([&](const MenuEntry& item, MenuModel::Change change) {
        heard.push_back(item.id + (change == MenuModel::Change::Enabled ? (item.enabled ? ":on" : ":off")
                                                                        : ":" + item.label));
    });
    EXPECT_TRUE(model.set_enabled("n", false));
    EXPECT_TRUE(model.set_enabled("n", false));  // unchanged, still told
    EXPECT_TRUE(model.set_direct_label("v", "Hide"));
    EXPECT_FALSE(model.set_enabled("missing", true));
    model.remove_listener(token);
    model.set_enabled("a", false);
    EXPECT_EQ(heard, (std::vector<std::string>{"n:off", "n:off", "v:Hide"}));
    EXPECT_EQ(model.item_enabled("n"), false);
    EXPECT_EQ(model.item_enabled("a"), false);
    EXPECT_EQ(model.item_enabled("missing"), std::nullopt);
}

TEST(MenuModel, RelabelsOnlyDirectItemsOfTopLevelMenus) {
    MenuModel model(small_bar());
    EXPECT_FALSE(model.set_direct_label("n", "Changed")) << "an item of a nested submenu";
    EXPECT_FALSE(model.set_direct_label("File", "Changed")) << "a submenu is no item";
    EXPECT_FALSE(model.set_direct_label("", "Changed"));
    EXPECT_TRUE(model.set_direct_label("a", "Changed"));
    EXPECT_EQ(model.bar().menus[0].entries[2].entries[0].label, "N");
    EXPECT_EQ(model.bar().menus[0].entries[0].label, "Changed");
}

}  // namespace
}  // namespace quibbet::platform
