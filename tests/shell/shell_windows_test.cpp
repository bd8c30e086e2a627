/*
 * Checks how the shell names, places, reuses and fills its windows, and which links a help window
 * may follow. The first tests call pure functions for labels, addresses and link classes. The
 * later ones run against a fake desktop that records each window built, each page loaded and each
 * title set, and whose set of live labels decides whether a window is built or brought to the
 * front. The opener tests add an event loop that runs on demand and a registry of documents
 * already held by windows.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "shell/shell_windows.hpp"
#include "support/fake_application.hpp"

namespace quibbet {
namespace {

TEST(DocumentWindow, LabelAndUrlCarryTheTimeCounterAndEncodedPath) {
    // The label joins the time in milliseconds and a counter, so two windows made in the same
    // millisecond still get different labels.
    EXPECT_EQ(document_window_label(1700000000123, 0), "quibbet-r1700000000123-0");
    struct Case {
        const char* why;
        std::optional<std::string> path;
        const char* url;
    };
    // The path is encoded byte by byte. Letters, digits and "-", "_", ".", "~" stay, and other
    // bytes become a percent sign with two hex digits: "C:\" turns into "C%3A%5C". Even "/" is
    // encoded, and "&", "=" and "#" can't end the parameter early.
    const Case cases[] = {
        {"no path: an empty window", std::nullopt, "index.html"},
        {"backslashes, colon and space", std::string("C:\\Users\\me\\Vol 1.quibbet"),
         "index.html?path=C%3A%5CUsers%5Cme%5CVol%201.quibbet"},
        {"query characters never split the path", std::string("a+b&c=d#e.txt"), "index.html?path=a%2Bb%26c%3Dd%23e.txt"},
        {"unreserved characters stay", std::string("/x/A-z_0.9~"), "index.html?path=%2Fx%2FA-z_0.9~"},
        {"non-ASCII as its UTF-8 bytes", std::string("\xC3\xA9"), "index.html?path=%C3%A9"},
    };
    for (const auto& c : cases) EXPECT_EQ(document_window_url(c.path), c.url) << c.why;
}

TEST(HelpLinks, AreClassifiedBySchemeAndHost) {
    struct Case {
        const char* url;
        HelpLinkClass cls;
    };
    const Case cases[] = {
        {"quibbet://localhost/help/syntax.html", HelpLinkClass::InApp},
        {"QUIBBET://anything/at/all", HelpLinkClass::InApp},
        {"http://localhost:5173/help/manual.html", HelpLinkClass::InApp},
        {"https://127.0.0.1/x", HelpLinkClass::InApp},
        {"http://LocalHost/x", HelpLinkClass::InApp},
        {"http://127.0.0.2/x", HelpLinkClass::External},
        {"http://[::1]/x", HelpLinkClass::External},
        {"http://user@localhost.example.com/", HelpLinkClass::External},
        {"https://svelte.dev/", HelpLinkClass::External},
        {"https:no-host", HelpLinkClass::External},
        {"mailto:someone@example.com", HelpLinkClass::External},
        {"file:///etc/passwd", HelpLinkClass::Other},
        {"about:blank", HelpLinkClass::Other},
        {"data:text/html,hi", HelpLinkClass::Other},
        {"ftp://example.com/", HelpLinkClass::Other},
        {"help/manual.html", HelpLinkClass::Other},
        {"", HelpLinkClass::Other},
    };
    for (const auto& c : cases) EXPECT_EQ(classify_help_link(c.url), c.cls) << c.url;
}

// A desktop whose windows answer the shell's questions.
class Desk : public testing::FakeApplication {
public:
    std::vector<platform::WindowOptions> created;
    std::vector<std::string> opened_links;
    std::vector<std::pair<std::string, std::string>> navigations, titles;
    double scale = 1.5;
    std::pair<double, double> position{300, 200};
    std::optional<std::string> chosen_file;

    // Refuses a label already in use, so a test fails if the shell builds a second window where it
    // should have found the first. The options are recorded after the base class has taken the
    // window, which keeps failed builds out of the list.
    void create_window(const platform::WindowOptions& options) override {
        if (window_exists(options.label)) throw std::runtime_error("a window labelled " + options.label + " already exists");
        FakeApplication::create_window(options);
        created.push_back(options);
    }
    // An unknown label gives no value, here and for the position. That is how a parent that has
    // closed looks to the code that places a new window.
    std::optional<double> window_scale_factor(std::string_view label) override {
        if (!window_exists(label)) return std::nullopt;
        return scale;
    }
    std::optional<std::pair<double, double>> window_outer_position(std::string_view label) override {
        if (!window_exists(label)) return std::nullopt;
        return position;
    }
    bool navigate_window(std::string_view label, std::string_view page) override {
        // Recorded before the label is checked, so an attempt on a missing window would show in
        // the list as well; titles work the same way.
        navigations.emplace_back(label, page);
        return window_exists(label);
    }
    bool set_window_title(std::string_view label, std::string_view title) override {
        titles.emplace_back(label, title);
        return window_exists(label);
    }
    std::optional<std::string> open_with_system(std::string_view url) override {
        opened_links.emplace_back(url);
        return std::nullopt;
    }
    // Answers before returning, where a real dialog would let the user take time. An empty choice
    // stands for a cancelled dialog.
    void show_open_file_dialog(const platform::OpenFileRequest&,
                               std::function<void(std::optional<std::string>)> chosen) override {
        chosen(chosen_file);
    }
};

TEST(OpenDocumentWindow, CascadesFromALiveParentOnly) {
    Desk desk;
    // Put straight into the live labels, so the parent exists without counting among the created
    // windows.
    desk.windows.insert("main");
    open_document_window(desk, std::nullopt, std::string("main"));
    open_document_window(desk, std::string("/a b.quibbet"), std::string("gone"));
    ASSERT_EQ(desk.created.size(), 2u);
    const auto& first = desk.created[0];
    EXPECT_TRUE(first.label.starts_with("quibbet-r"));
    EXPECT_EQ(first.url, "index.html");
    EXPECT_EQ(first.title, "Quibbet");
    EXPECT_EQ(std::pair(first.width, first.height), std::pair(1024, 768));
    // The parent's position is in physical pixels and the new one in logical ones: 300 / 1.5 is
    // 200, and a step of 30 gives 230. Likewise 200 / 1.5 is 133.333, which gives 163.333.
    EXPECT_DOUBLE_EQ(*first.x, 230.0);
    EXPECT_NEAR(*first.y, 163.333, 0.001);
    const auto& second = desk.created[1];
    EXPECT_EQ(second.url, "index.html?path=%2Fa%20b.quibbet");
    EXPECT_FALSE(second.x.has_value()) << "a parent that is gone leaves the place to the system";
    // The counter goes up by one per window.
    const auto counter = [](const std::string& label) { return std::stoull(label.substr(label.rfind('-') + 1)); };
    EXPECT_EQ(counter(second.label), counter(first.label) + 1);
}

TEST(OpenSettingsWindow, BuildsOnceThenBringsItToTheFront) {
    Desk desk;
    open_settings_window(desk);
    // The label is live after the first call, so the second builds nothing and gives the focus to
    // the window already there.
    open_settings_window(desk);
    ASSERT_EQ(desk.created.size(), 1u);
    const auto& settings = desk.created[0];
    EXPECT_EQ(settings.label, "settings");
    EXPECT_EQ(settings.url, "index.html?settings");
    EXPECT_EQ(settings.title, "Settings");
    EXPECT_EQ(std::tuple(settings.width, settings.height, settings.min_width, settings.min_height),
              std::tuple(600, 340, 480, 280));
    EXPECT_EQ(desk.focused, (std::vector<std::string>{"settings", "settings"})) << "built, then found: both focused";
}

TEST(OpenHelpWindow, ReusesTheWindowAndAlwaysLoadsTheAppsOwnPage) {
    Desk desk;
    open_help_window(desk, "help/manual.html", "Quibbet");
    ASSERT_EQ(desk.created.size(), 1u);
    EXPECT_EQ(desk.created[0].url, "help/manual.html");
    EXPECT_EQ(desk.created[0].title, "Quibbet Help");
    EXPECT_EQ(std::pair(desk.created[0].width, desk.created[0].height), std::pair(760, 820));

    // The window exists by now, so it is sent to the new page, given that page's title and focused
    // again. The title follows the page: the manual is "Quibbet Help" and this one "About
    // Quibbet".
    open_help_window(desk, "help/about.html", "Quibbet");
    EXPECT_EQ(desk.created.size(), 1u);
    // The page itself, not resolved against wherever the window is now.
    EXPECT_EQ(desk.navigations, (std::vector<std::pair<std::string, std::string>>{{"help", "help/about.html"}}));
    EXPECT_EQ(desk.titles, (std::vector<std::pair<std::string, std::string>>{{"help", "About Quibbet"}}));
    EXPECT_EQ(desk.focused, (std::vector<std::string>{"help", "help"}));

    // Its navigation policy: app pages load, web links go to the browser.
    auto& policy = desk.created[0].navigation_policy;
    // Checked first, because calling an empty function object would throw.
    ASSERT_TRUE(policy);
    EXPECT_TRUE(policy("quibbet://localhost/help/syntax.html"));
    // False keeps the page from loading in the help window. The web link is handed to the system
    // as well, while the file link below is refused and goes nowhere, so one opened link is
    // expected.
    EXPECT_FALSE(policy("https://svelte.dev/"));
    EXPECT_FALSE(policy("file:///etc/passwd"));
    EXPECT_EQ(desk.opened_links, (std::vector<std::string>{"https://svelte.dev/"}));
}

TEST(ShellWindowOpener, BuildsWindowsOnTheEventLoopAndAFailedBuildIsOneLine) {
    // An event loop that runs its tasks only when told.
    class QueuedDesk : public Desk {
    public:
        std::vector<std::function<void()>> queue;
        bool fail_builds = false;
        void run_on_main(std::function<void()> task) override { queue.push_back(std::move(task)); }
        void create_window(const platform::WindowOptions& options) override {
            if (fail_builds) throw std::runtime_error("the display is gone");
            Desk::create_window(options);
        }
        void run_queue() {
            // The tasks are moved out before they run. One that queues another can't disturb the
            // loop, and the new task waits for the next run.
            auto tasks = std::move(queue);
            queue.clear();
            for (auto& task : tasks) task();
        }
    };
    QueuedDesk desk;
    DocumentRegistry documents;
    ShellWindowOpener opener(desk, documents, "Quibbet");
    opener.open_settings();
    opener.open_help("help/syntax.html");
    EXPECT_TRUE(desk.created.empty()) << "the menu handler returns before any window is built";
    desk.run_queue();
    ASSERT_EQ(desk.created.size(), 2u);

    desk.fail_builds = true;
    // Settings and help are live from the first half and would merely be focused. Forgetting them
    // makes the opener try to build both again and meet the failure.
    desk.windows.clear();
    ::testing::internal::CaptureStderr();
    opener.open_new_document(std::string("main"));
    opener.open_settings();
    opener.open_help("help/about.html");
    desk.run_queue();
    // Each failed build is reported as a single line in queue order. The exceptions stay inside
    // their tasks; one that got out would end the loop and lose the lines after it.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "new window: the display is gone\n"
              "settings: couldn't open the window: the display is gone\n"
              "help: couldn't open help/about.html: the display is gone\n");
}

TEST(ShellWindowOpener, OpenDialogChoices) {
    Desk desk;
    desk.windows = {"main", "quibbet-holder"};
    DocumentRegistry documents;
    const auto held = std::filesystem::temp_directory_path() / "quibbet-held.quibbet";
    // Records the second window as the holder of this path, so choosing the file must bring that
    // window forward and build nothing.
    documents.register_path("quibbet-holder", held.string());
    ShellWindowOpener opener(desk, documents, "Quibbet");

    opener.show_open_dialog(std::string("main"));  // cancelled
    desk.chosen_file = held.string();
    opener.show_open_dialog(std::string("main"));  // held by another window
    EXPECT_TRUE(desk.created.empty());
    EXPECT_EQ(desk.focused, (std::vector<std::string>{"quibbet-holder"})) << "the holder comes to the front";

    desk.chosen_file = "/scripts/not held.txt";
    opener.show_open_dialog(std::string("main"));
    ASSERT_EQ(desk.created.size(), 1u);
    EXPECT_EQ(desk.created[0].url, "index.html?path=%2Fscripts%2Fnot%20held.txt");
    EXPECT_TRUE(desk.created[0].x.has_value()) << "cascaded from the window that asked";

    // A name made under another encoding (Shift-JIS "生データ") opens too,
    // its bytes carried in the address.
    desk.chosen_file = "/raws/\x90\xB6\x83\x66\x81\x5B\x83\x5E/ch1.quibbet";
    ::testing::internal::CaptureStderr();
    opener.show_open_dialog(std::nullopt);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    ASSERT_EQ(desk.created.size(), 2u);
    // The bytes pass through without conversion to UTF-8. Those that happen to be unreserved ASCII
    // stay as they are: 0x83 0x66 becomes "%83f", while 0x5B, an opening bracket, becomes "%5B".
    EXPECT_EQ(desk.created[1].url, "index.html?path=%2Fraws%2F%90%B6%83f%81%5B%83%5E%2Fch1.quibbet");
}

}  // namespace
}  // namespace quibbet
