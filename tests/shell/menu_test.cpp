/*
 * Checks the menu from its table of entries to the effect of choosing one: where an id goes and
 * which items are enabled for the focused window. The fixture tests share one menu model, one map
 * of scopes and one fake application through a context. A test sets the focus, registers ids under
 * a window label, and then either sends an id or applies the scope. Results are read back from the
 * events emitted to windows, the recorded window requests and the items' enabled flags. The
 * command tests at the end reach the same menu through JSON calls and the dispatcher.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "shell/dispatch.hpp"
#include "shell/menu_bar.hpp"
#include "shell/menu_routing.hpp"
#include "support/fake_application.hpp"
#include "support/recording_responder.hpp"

namespace quibbet {
namespace {

using platform::Json;
using platform::MenuEntry;

// Turns a menu tree into text so that a whole bar can be compared at once. Each entry becomes one
// line, and a submenu calls back in here with two more spaces of indent, so "export-viz" inside
// File and then Export ends up four spaces in.
std::string render(const std::vector<MenuEntry>& entries, const std::string& indent) {
    // Indexed by the numeric value of the entry's standard kind, so the names must stay in the
    // enum's order, and a new kind needs its name at the matching position.
    static const char* const standard[] = {"<Close Window>", "<Cut>", "<Copy>", "<Paste>", "<Select All>"};
    std::ostringstream out;
    for (const auto& e : entries) {
        switch (e.kind) {
            case MenuEntry::Kind::Item:
                out << indent << e.id << " \"" << e.label << "\"";
                // The accelerator is optional; an item without one ends after its label, as
                // "file-open-pdf" does in the expected text.
                if (e.accelerator) out << " " << *e.accelerator;
                out << "\n";
                break;
            case MenuEntry::Kind::Separator:
                out << indent << "---\n";
                break;
            case MenuEntry::Kind::Standard:
                out << indent << standard[static_cast<int>(e.standard)] << "\n";
                break;
            case MenuEntry::Kind::Submenu:
                out << indent << "[" << e.label << "]\n" << render(e.entries, indent + "  ");
                break;
        }
    }
    return out.str();
}

TEST(BuildAppMenu, MatchesTheMenuTableEntryForEntry) {
    const auto bar = build_app_menu("Quibbet");
    // The comparison covers order, separators and nesting, down to the newline after the last
    // line. Labels are printed as stored, which is why the doubled ampersands appear in the
    // expected text.
    EXPECT_EQ(render(bar.menus, ""), R"([File]
  file-new "New" CmdOrCtrl+N
  file-open "Open…" CmdOrCtrl+O
  file-save "Save" CmdOrCtrl+S
  file-save-as "Save As…" CmdOrCtrl+Shift+S
  ---
  file-open-image-folder "Open Image Folder…" CmdOrCtrl+Shift+O
  file-open-pdf "Open PDF…"
  file-camera-import "Camera Import…"
  file-generate-script "Lay Out Script from Pages"
  ---
  file-open-series-bible "Open Series Bible…"
  ---
  [Export]
    export-viz "Viz docx…"
    export-kodansha "Kodansha docx…"
    export-yen-press "Yen Press docx…"
    export-seven-seas "Seven Seas docx…"
    export-one-peace "One Peace docx…"
  ---
  <Close Window>
[Edit]
  edit-undo "Undo" CmdOrCtrl+Z
  edit-redo "Redo" CmdOrCtrl+Shift+Z
  ---
  <Cut>
  <Copy>
  <Paste>
  <Select All>
  ---
  edit-find "Find…" CmdOrCtrl+F
  edit-prime-completions "Prime Completions from Series"
  ---
  edit-educate-quotes "Educate Quotes"
  edit-straighten-quotes "Straighten Quotes"
  ---
  app-settings "Settings…" CmdOrCtrl+Comma
[Format]
  format-insert-page "Insert Page" CmdOrCtrl+Shift+Enter
  format-insert-panel "Insert Panel" CmdOrCtrl+Enter
  format-insert-note "Insert Note" CmdOrCtrl+Shift+N
  ---
  format-italic "Italic" CmdOrCtrl+I
  format-bold "Bold" CmdOrCtrl+B
  format-bold-italic "Bold Italic" CmdOrCtrl+Shift+B
  ---
  format-insert-numbers "Insert Page && Panel Numbers"
  format-remove-numbers "Remove Page && Panel Numbers"
  format-document "Format Document" CmdOrCtrl+Shift+F
[View]
  view-toggle-source "Show Source Panel" CmdOrCtrl+1
  view-toggle-sidebar "Show Sidebar" CmdOrCtrl+2
  ---
  view-font-size-increase "Increase Font Size" CmdOrCtrl+Equal
  view-font-size-decrease "Decrease Font Size" CmdOrCtrl+Minus
  view-font-size-reset "Actual Size" CmdOrCtrl+0
[Help]
  help-manual "Quibbet Help" CmdOrCtrl+Shift+Slash
  help-syntax "Quibbet Syntax Reference"
  ---
  help-about "About Quibbet"
)");
}

TEST(BuildAppMenu, HasThirtyEightUniqueItemsOfWhichTwentyTwoHaveTheirTableAccelerator) {
    const auto bar = build_app_menu("Quibbet");
    // Flattens the tree to its items, those in the Export submenu included: 14 in File, 7 in Edit,
    // 9 in Format, 5 in View and 3 in Help make 38. Separators, submenus and standard entries are
    // not counted.
    const auto items = platform::collect_menu_items(bar.menus);
    ASSERT_EQ(items.size(), 38u);
    std::set<std::string> ids;
    int with_accelerator = 0;
    for (const auto* item : items) {
        // The insertion reports false when the id is already in the set, so a duplicate fails here
        // with its name.
        EXPECT_TRUE(ids.insert(item->id).second) << item->id << " twice";
        EXPECT_TRUE(item->enabled) << item->id;
        // Both sides are optional, so an item without an accelerator passes when the table has no
        // row for its id either.
        EXPECT_EQ(item->accelerator, accelerator_for_menu_id(item->id)) << item->id;
        if (item->accelerator) ++with_accelerator;
    }
    EXPECT_EQ(with_accelerator, 22);
    // The loop above goes from items to table rows; this one goes back, so a row whose id has no
    // menu item fails too.
    for (const auto& row : DEFAULT_ACCELERATORS) EXPECT_TRUE(ids.contains(std::string(row.id))) << row.id;
    // The ellipsis is U+2026 (three bytes), never three full stops.
    for (const auto* item : items) EXPECT_EQ(item->label.find("..."), std::string::npos) << item->label;
    // Menu 4 is Help, and its entry 3 follows the manual, the syntax page and a separator. The
    // application name passed in must reach that label.
    EXPECT_EQ(build_app_menu("Other").menus[4].entries[3].label, "About Other");
}

TEST(AcceleratorForMenuId, ComparesIdsByteForByte) {
    EXPECT_EQ(accelerator_for_menu_id("file-save-as"), "CmdOrCtrl+Shift+S");
    EXPECT_EQ(accelerator_for_menu_id("app-settings"), "CmdOrCtrl+Comma");
    // The first four differ from a real id by case or a space, or are empty. The last two are real
    // menu ids that have no accelerator, and they give the same empty result.
    for (const char* id : {"File-New", "file-new ", " file-new", "", "help-about", "export-viz"})
        EXPECT_EQ(accelerator_for_menu_id(id), std::nullopt) << "'" << id << "'";
}

TEST(RouteMenuId, FollowsTheFocusedWindowsScope) {
    // Three kinds of entry: a set with some ids, an empty set, and a set for the help window that
    // must have no effect. Labels left out of the map, such as "fresh", stand for windows that
    // never registered.
    MenuScopes::Map scopes{{"doc", {"file-save", "edit-undo"}}, {"empty", {}}, {"help", {"file-save"}}};
    struct Case {
        const char* why;
        std::optional<std::string> label;
        const char* id;
        MenuRoute route;
    };
    // The cases fix the precedence. Without a focused window, or with the help window, a scope is
    // not consulted. A label with no entry takes every id tried here, and a label with an entry
    // takes the ids in its set. What is left is ignored, except that new and open fall back to the
    // shell: "doc" lacks "file-new", so the result is NewWindow.
    const Case cases[] = {
        {"no window has the focus: save is ignored", std::nullopt, "file-save", MenuRoute::Ignore},
        {"no window has the focus: new opens a window", std::nullopt, "file-new", MenuRoute::NewWindow},
        {"no window has the focus: open shows the dialog", std::nullopt, "file-open", MenuRoute::OpenDialog},
        {"a window that never registered gets everything", std::string("fresh"), "file-save", MenuRoute::Window},
        {"... new and open included", std::string("fresh"), "file-new", MenuRoute::Window},
        {"a registered id goes to the window", std::string("doc"), "edit-undo", MenuRoute::Window},
        {"an id it did not register is ignored", std::string("doc"), "format-bold", MenuRoute::Ignore},
        {"new falls back to a new window", std::string("doc"), "file-new", MenuRoute::NewWindow},
        {"open falls back to the dialog", std::string("doc"), "file-open", MenuRoute::OpenDialog},
        {"an empty set is not the same as no entry", std::string("empty"), "file-save", MenuRoute::Ignore},
        {"the help window never gets menu actions, scope or not", std::string("help"), "file-save",
         MenuRoute::Ignore},
        {"help and new", std::string("help"), "file-new", MenuRoute::NewWindow},
        {"ids compare byte for byte", std::string("doc"), "File-Save", MenuRoute::Ignore},
    };
    for (const auto& c : cases) EXPECT_EQ(route_menu_id(scopes, c.label, c.id), c.route) << c.why;
}

// Stands in for the shell's windows and opens nothing. Each request becomes one string with its
// argument, so a test can compare both the order and the content of the calls.
class RecordingWindows : public ShellWindows {
public:
    std::vector<std::string> calls;
    void open_settings() override { calls.push_back("settings"); }
    void open_help(std::string_view page) override { calls.push_back("help " + std::string(page)); }
    void open_new_document(std::optional<std::string> parent) override {
        // A missing parent is written as "none", which keeps the case without a focused window
        // visible in the record.
        calls.push_back("new after " + parent.value_or("none"));
    }
    void show_open_dialog(std::optional<std::string> parent) override {
        calls.push_back("open over " + parent.value_or("none"));
    }
};

class MenuRoutingTest : public ::testing::Test {
protected:
    // Reads the model anew on each call, so it shows the state after the latest scope change. The
    // ids come in the order in which the items are collected, which lets tests compare whole
    // lists.
    std::vector<std::string> enabled_ids() const {
        std::vector<std::string> out;
        for (const auto* item : platform::collect_menu_items(menu.bar().menus))
            if (item->enabled) out.push_back(item->id);
        return out;
    }

    testing::FakeApplication app;
    platform::MenuModel menu{build_app_menu("Quibbet")};
    MenuScopes scopes;
    // Must stay below the three members it is built from, because members are initialised in the
    // order of their declaration. Changes made through it show up in the fixture's own menu and
    // scopes.
    MenuContext context{app, menu, scopes};
    RecordingWindows windows;
};

// The order matters: the expected calls in the next test follow it one for one.
const std::vector<std::string> app_level{"app-settings", "help-manual", "help-syntax", "help-about"};

TEST_F(MenuRoutingTest, ApplicationLevelIdsAreTheShellsWhateverHasTheFocus) {
    for (auto focus : {std::optional<std::string>(), std::optional<std::string>("help"),
                       std::optional<std::string>("main")}) {
        app.focus = focus;
        // An empty set would make "main" refuse every id, so the shell can handle these four only
        // if they are decided before the scope is looked at.
        register_scope(scopes, "main", {});
        windows.calls.clear();
        for (const auto& id : app_level) handle_menu_event(context, windows, id);
        EXPECT_EQ(windows.calls, (std::vector<std::string>{"settings", "help help/manual.html", "help help/syntax.html",
                                                           "help help/about.html"}));
    }
    // The ids were handled by the shell alone; none was also sent to a window as an event.
    EXPECT_TRUE(app.emitted_events().empty());
}

TEST_F(MenuRoutingTest, MenuActionGoesOnlyToTheFocusedWindow) {
    // Two windows are open and neither has registered a scope, so the focused one takes any
    // action. Exactly one event with its label shows that the other window hears nothing.
    app.windows = {"main", "quibbet-r1-0"};
    app.focus = "quibbet-r1-0";
    handle_menu_event(context, windows, "format-insert-panel");
    const auto events = app.emitted_events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].label, "quibbet-r1-0");
    EXPECT_EQ(events[0].event, "menu-action");
    EXPECT_EQ(events[0].payload, Json("format-insert-panel"));
}

TEST_F(MenuRoutingTest, FallbacksOpenWindowsAfterTheFocusedOne) {
    app.focus = "main";
    // The set holds none of the three ids sent below. New and open therefore take their fallbacks
    // and save is dropped, which leaves two calls from each round of three and four in all.
    register_scope(scopes, "main", {"edit-undo", "edit-redo"});
    for (const char* id : {"file-new", "file-open", "file-save"}) handle_menu_event(context, windows, id);
    app.focus.reset();
    for (const char* id : {"file-new", "file-open", "file-save"}) handle_menu_event(context, windows, id);
    EXPECT_EQ(windows.calls,
              (std::vector<std::string>{"new after main", "open over main", "new after none", "open over none"}));
    EXPECT_TRUE(app.emitted_events().empty());
}

TEST_F(MenuRoutingTest, ApplyMenuScopeEnablesWhatTheRoutingWouldNotIgnore) {
    // Taken before any scope is applied, while each item is still enabled. It serves both as the
    // full list and as the reference for order.
    const auto all = enabled_ids();
    ASSERT_EQ(all.size(), 38u);
    // Builds an expected list by filtering the full one, so the result keeps menu order whatever
    // order the ids are given in. Application-level ids are added because no scope turns them off.
    auto with_app_level = [&](std::vector<std::string> ids) {
        std::vector<std::string> out;
        for (const auto& id : all)
            if (std::find(ids.begin(), ids.end(), id) != ids.end() || is_app_level_menu_id(id)) out.push_back(id);
        return out;
    };
    register_scope(scopes, "empty", {});
    // The last id has no menu item. It may be registered, and applying the scope must pass over
    // it.
    register_scope(scopes, "doc", {"file-save", "export-viz", "not-in-the-menu"});
    register_scope(scopes, "help", {"file-save"});

    apply_menu_scope(context, std::nullopt);
    EXPECT_EQ(enabled_ids(), with_app_level({"file-new", "file-open"})) << "no window";
    apply_menu_scope(context, "help");
    EXPECT_EQ(enabled_ids(), with_app_level({"file-new", "file-open"})) << "the help window";
    // The step before left most items disabled, so this also shows that applying a scope turns
    // items back on and does not merely switch more of them off.
    apply_menu_scope(context, "never-registered");
    EXPECT_EQ(enabled_ids(), all) << "a window without an entry";
    apply_menu_scope(context, "empty");
    EXPECT_EQ(enabled_ids(), with_app_level({"file-new", "file-open"})) << "an empty set";
    apply_menu_scope(context, "doc");
    EXPECT_EQ(enabled_ids(), with_app_level({"file-new", "file-open", "file-save", "export-viz"})) << "a set";
}

TEST_F(MenuRoutingTest, RegisteringChangesTheMenuOnlyForTheFocusedWindow) {
    app.focus = "main";
    menu_register(context, "other", {});
    EXPECT_EQ(enabled_ids().size(), 38u) << "a window in the background changes only the scopes";
    EXPECT_TRUE(scopes.scopes.contains("other"));
    // The repeated id collapses because a scope is a set. As "main" has the focus, the menu
    // follows at once without a separate call to apply the scope.
    menu_register(context, "main", {"edit-undo", "edit-undo"});
    EXPECT_EQ(scopes.scopes.at("main"), (std::set<std::string, std::less<>>{"edit-undo"}));
    EXPECT_EQ(menu.item_enabled("edit-undo"), true);
    EXPECT_EQ(menu.item_enabled("edit-redo"), false);
    // Not registered, yet enabled, because new has a fallback in the shell.
    EXPECT_EQ(menu.item_enabled("file-new"), true);
    // Removing the entry is given the scopes but no menu, so the items change with the next call.
    // From then on "main" counts as never registered, which differs from having an empty set.
    remove_scope(scopes, "main");
    apply_menu_scope(context, "main");
    EXPECT_EQ(enabled_ids().size(), 38u) << "a reopened window without an entry gets every item";
}

// Sends the menu commands as a page would, by name and JSON arguments. The dispatch context gets
// the shared states and not the fixture's own scopes, so these tests judge the outcome by the menu
// items.
class MenuCommandsTest : public MenuRoutingTest {
protected:
    // Runs one command from the given window and waits for its answer. The dispatcher must accept
    // the name. If no answer comes, a failed one with the text "no answer" is returned, so the
    // caller's check fails without reading an empty optional.
    testing::RecordingResponder::Answer call(std::string name, Json args, std::string window = "main") {
        auto [c, responder] = testing::make_call(std::move(name), std::move(args), std::move(window));
        EXPECT_TRUE(dispatch_command(dispatch, std::move(c)));
        return responder->wait().value_or(testing::RecordingResponder::Answer{false, "no answer"});
    }
    SharedStates states;
    platform::BlockingPool pool;
    DispatchContext dispatch{app, states, pool, &menu};
};

TEST_F(MenuCommandsTest, MenuRegisterReplacesTheCallersSetAndAppliesItWhenFocused) {
    app.focus = "main";
    // Success is answered with a JSON null. The item left out of the list is disabled at once
    // because the calling window has the focus.
    auto answer = call("menu_register", {{"ids", {"file-save"}}});
    EXPECT_TRUE(answer.ok);
    EXPECT_EQ(answer.value, Json(nullptr));
    EXPECT_EQ(menu.item_enabled("file-save"), true);
    EXPECT_EQ(menu.item_enabled("file-save-as"), false);
    EXPECT_FALSE(call("menu_register", {{"ids", "file-save"}}).ok) << "ids must be a list of texts";
}

TEST_F(MenuCommandsTest, SetMenuLabelsRelabelsDirectItemsAndIgnoresTheRest) {
    std::vector<std::string> heard;
    // The listener collects the label of each changed item, so an entry that was passed over
    // leaves no trace in the list.
    menu.add_listener([&](const MenuEntry& item, platform::MenuModel::Change) { heard.push_back(item.label); });
    // Of the three, one sits directly in a top-level menu. "export-viz" is one level deeper, in
    // the Export submenu, and the last id has no item; both are skipped and the command still
    // succeeds.
    auto answer = call("set_menu_labels", {{"labels",
                                            {{"view-toggle-source", "Hide Source Panel"},
                                             {"export-viz", "Changed"},
                                             {"no-such-id", "Changed"}}}});
    EXPECT_TRUE(answer.ok);
    EXPECT_EQ(answer.value, Json(nullptr));
    EXPECT_EQ(heard, (std::vector<std::string>{"Hide Source Panel"}));
    EXPECT_TRUE(call("set_menu_labels", {{"labels", Json::object()}}).ok);
    // A label must be text: the number makes the command fail, while the empty object just above
    // is accepted.
    EXPECT_FALSE(call("set_menu_labels", {{"labels", {{"view-toggle-source", 3}}}}).ok);
}

}  // namespace
}  // namespace quibbet
