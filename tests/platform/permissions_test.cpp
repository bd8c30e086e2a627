#include "platform/permissions.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/dialog_rules.hpp"
#include "platform/theme_rules.hpp"

namespace {

using namespace quibbet::platform;

TEST(LabelPatterns, MatchTheWholeLabelWithStarForAnyRun) {
    struct Case {
        std::string_view why, pattern, label;
        bool matches;
    } cases[] = {
        {"exact", "main", "main", true},
        {"exact needs all of it", "main", "main2", false},
        {"exact needs all of it, front", "main", "xmain", false},
        {"star takes a run", "quibbet-*", "quibbet-r1700000000000-0", true},
        {"star takes an empty run", "quibbet-*", "quibbet-", true},
        {"prefix must match", "quibbet-*", "quibbet", false},
        {"no match inside", "bible-*", "x-bible-1", false},
        {"star in the middle", "a*z", "abcz", true},
        {"star in the middle, wrong end", "a*z", "abcza", false},
        {"backtracks", "a*b*c", "aXbYbZc", true},
        {"case counts", "main", "Main", false},
    };
    for (const auto& c : cases) EXPECT_EQ(label_matches(c.pattern, c.label), c.matches) << c.why;
}

TEST(PermissionSets, LabelByOperation) {
    const std::string_view document_only[] = {
        "platform:dialog.message", "platform:dialog.open",      "platform:dialog.save",
        "platform:fs.readFile",    "platform:fs.readTextFile",  "platform:fs.writeFile",
        "platform:fs.writeTextFile", "platform:fs.exists",      "platform:fs.mkdir",
        "platform:fs.remove",      "platform:fs.readDir",       "platform:http.request",
        "platform:http.cancel",    "platform:window.create",    "platform:window.focus",
        "platform:window.setTitle", "platform:window.close",    "platform:window.destroy",
    };
    const std::string_view core[] = {
        "platform:path.appDataDir",    "platform:path.appCacheDir",     "platform:window.exists",
        "platform:window.label",       "platform:window.scaleFactor",   "platform:window.outerPosition",
        "platform:app.setTheme",
    };
    struct Window {
        std::string_view label;
        std::optional<std::string_view> set;
    } windows[] = {
        {"main", "document-windows"},
        {"quibbet-r1700000000000-0", "document-windows"},  // opened by the back end
        {"quibbet-1700000000000-3", "document-windows"},   // opened by the page
        {"bible-1505", "document-windows"},
        {"settings", "settings-window"},
        {"help", std::nullopt},
        {"settings2", std::nullopt},
        {"mainx", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& w : windows) {
        EXPECT_EQ(permission_set_of(w.label), w.set) << w.label;
        const bool document = w.set == "document-windows";
        for (auto op : document_only) EXPECT_EQ(operation_allowed(w.label, op), document) << w.label << " " << op;
        for (auto op : core) EXPECT_EQ(operation_allowed(w.label, op), w.set.has_value()) << w.label << " " << op;
        EXPECT_FALSE(operation_allowed(w.label, "platform:shell.open")) << "an operation no set grants";
    }
    EXPECT_EQ(operation_refusal("platform:fs.readFile", "settings"),
              "platform:fs.readFile not allowed in the window \"settings\"");
}

TEST(FileSystemScope, DecidedOnTheNormalisedPathComponentByComponent) {
    using namespace std::string_literals;
    struct Case {
        std::string_view why;
        std::string path;
        std::optional<std::string> inside;
    } cases[] = {
        {"home itself", "/home/a", "/home/a"},
        {"home with a slash", "/home/a/", "/home/a"},
        {"below", "/home/a/x/y.txt", "/home/a/x/y.txt"},
        {"dot-folders are inside", "/home/a/.local/share/q", "/home/a/.local/share/q"},
        {"dot segments are folded", "/home/a/./x/../y", "/home/a/y"},
        {"double slashes are folded", "/home/a//x", "/home/a/x"},
        {"up and out", "/home/a/../etc/passwd", std::nullopt},
        {"up and back in", "/home/a/../a/z", "/home/a/z"},
        {"a sibling sharing the prefix", "/home/ab", std::nullopt},
        {"a sibling's file", "/home/ab/x", std::nullopt},
        {"the parent", "/home", std::nullopt},
        {"elsewhere", "/etc/passwd", std::nullopt},
        {"a NUL byte", "/home/a/x\0/../../../etc"s, std::nullopt},
        {"empty", "", std::nullopt},
        {"links stay as written", "/home/a/link-to-etc/passwd", "/home/a/link-to-etc/passwd"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(path_in_home_scope(c.path, "/home/a"), c.inside) << c.why;
        EXPECT_EQ(path_in_home_scope(c.path, "/home/a/"), c.inside) << c.why << " (home with a slash)";
    }
    EXPECT_EQ(path_in_home_scope("/anything", "/"), "/anything") << "a home of / holds everything";
    EXPECT_EQ(path_refusal("/etc/passwd"), "forbidden path: /etc/passwd");
}

// Home moved to another disk with a link left in its place, the program's
// data folder set outside home: a path is judged by how it is written and,
// failing that, by where it really lies.
TEST(FileSystemScope, HomeAndTheProgramsFoldersHoweverTheyAreSpelled) {
    namespace fs = std::filesystem;
    const fs::path dir = fs::temp_directory_path() / ("quibbet-scope-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    const fs::path real_home = dir / "disk" / "home" / "me";
    const fs::path home = dir / "home-me";  // as HOME names it: a link
    const fs::path data = dir / "scratch" / "data" / "app";  // XDG_DATA_HOME outside home
    const fs::path outside = dir / "outside";
    fs::create_directories(real_home / "scripts");
    fs::create_directories(data / "recovery");
    fs::create_directories(outside);
    fs::create_directory_symlink(real_home, home);
    fs::create_directory_symlink(outside, real_home / "out");
    fs::create_directory_symlink(real_home, dir / "another-way-home");
    fs::create_directory_symlink(dir / "scratch", dir / "scratch-link");
    const FileScope scope{home.string(), {data.string(), (dir / "scratch-link" / "cache" / "app").string()}};

    struct Case {
        const char* why;
        std::string path;
        std::optional<std::string> inside;
    } cases[] = {
        {"home as HOME writes it", (home / "scripts" / "vol1.quibbet").string(),
         (home / "scripts" / "vol1.quibbet").string()},
        {"home by its real path", (real_home / "scripts" / "vol1.quibbet").string(),
         (real_home / "scripts" / "vol1.quibbet").string()},
        {"a new file below home's real path", (real_home / "new" / "deeper.txt").string(),
         (real_home / "new" / "deeper.txt").string()},
        {"home's real folder itself", real_home.string() + "/", real_home.string()},
        {"home through another link", (dir / "another-way-home" / "scripts").string(), (real_home / "scripts").string()},
        {"up from the real path and back in", (real_home / ".." / "me" / "x").string(), (real_home / "x").string()},
        {"the program's folder outside home", (data / "recovery" / "id" / "journal.json").string(),
         (data / "recovery" / "id" / "journal.json").string()},
        {"its cache folder, written through a link", (dir / "scratch-link" / "cache" / "app" / "v").string(),
         (dir / "scratch-link" / "cache" / "app" / "v").string()},
        {"its cache folder by the real path", (dir / "scratch" / "cache" / "app" / "v").string(),
         (dir / "scratch" / "cache" / "app" / "v").string()},
        {"beside the program's folder", (dir / "scratch" / "data" / "other").string(), std::nullopt},
        {"home's real parent", (dir / "disk" / "home").string(), std::nullopt},
        {"a sibling of home's real folder", (dir / "disk" / "home" / "me2" / "x").string(), std::nullopt},
        {"a link in home's real folder that leads out", (real_home / "out" / "secret").string(), std::nullopt},
        {"up and out of the real path", (real_home / ".." / ".." / ".." / "outside" / "x").string(), std::nullopt},
        {"elsewhere", (outside / "x").string(), std::nullopt},
        {"the system's files", "/etc/passwd", std::nullopt},
        {"empty", "", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(path_in_scope(c.path, scope), c.inside) << c.why;
    // Written below home, a link that leads out stays as written, as before
    // (a write through it is refused where it lands).
    EXPECT_EQ(path_in_scope((home / "out" / "secret").string(), scope), (home / "out" / "secret").string());
    EXPECT_EQ(path_in_scope((real_home / "scripts").string(), FileScope{home.string(), {}}),
              (real_home / "scripts").string());
    EXPECT_EQ(path_in_scope((data / "recovery").string(), FileScope{home.string(), {}}), std::nullopt)
        << "the data folder is in the scope only as the program's own";
    fs::remove_all(dir);
}

TEST(PageImageScheme, AnswersOnlyTheAppsOwnPages) {
    struct Case {
        const char* page;
        std::optional<std::string_view> origin;
        bool allowed;
        const char* why;
    };
    const Case cases[] = {
        {"quibbet://localhost/index.html?path=%2Fhome%2Fa%2Fv.quibbet", std::nullopt, true, "an image of a document window"},
        {"quibbet://localhost/index.html", "quibbet://localhost", true, "a fetch of the app's page"},
        {"quibbet://localhost/help/manual.html", std::nullopt, true, "a help page of the app"},
        {"http://127.0.0.1:8000/page.html", std::nullopt, false, "a page the help window shows on the loopback"},
        {"http://localhost/", "http://localhost", false, "a loopback page's fetch"},
        {"quibbet://localhost/index.html", "http://127.0.0.1:8000", false, "a frame of another origin in the app's page"},
        {"quibbet://localhost/index.html", "null", false, "an opaque origin"},
        {"quibbet://localhost.example/", std::nullopt, false, "another host that starts alike"},
        {"quibbet://localhost@evil/", std::nullopt, false, "user information posing as the host"},
        {"quibbet-asset://localhost/x", std::nullopt, false, "the scheme itself"},
        {"about:blank", std::nullopt, false, "a blank view"},
        {"", std::nullopt, false, "no page"},
    };
    for (const Case& c : cases) EXPECT_EQ(page_image_request_allowed(c.page, c.origin), c.allowed) << c.why;
}

TEST(HttpScope, OnlyPlainHttpToTheLoopbackPort8807) {
    struct Case {
        std::string_view why, url;
        bool allowed;
    } cases[] = {
        {"the address", "http://127.0.0.1:8807/v1/detect", true},
        {"the host name", "http://localhost:8807/", true},
        {"no path", "http://127.0.0.1:8807", true},
        {"query", "http://localhost:8807/x?a=b#c", true},
        {"host names ignore case", "http://LOCALHOST:8807/", true},
        {"scheme ignores case", "HTTP://127.0.0.1:8807/", true},
        {"another port", "http://127.0.0.1:8808/", false},
        {"the default port", "http://127.0.0.1/", false},
        {"port 80 written out", "http://127.0.0.1:80/", false},
        {"https", "https://127.0.0.1:8807/", false},
        {"another host", "http://example.com:8807/", false},
        {"user information posing as the host", "http://127.0.0.1:8807@elsewhere/", false},
        {"user information before the host", "http://user@127.0.0.1:8807/", false},
        {"a longer host", "http://127.0.0.1.example.com:8807/", false},
        {"another loopback form", "http://127.1:8807/", false},
        {"IPv6 loopback", "http://[::1]:8807/", false},
        {"a port with a suffix", "http://127.0.0.1:88070/", false},
        {"not a URL", "127.0.0.1:8807", false},
        {"empty", "", false},
        {"a file", "file:///etc/passwd", false},
    };
    for (const auto& c : cases) EXPECT_EQ(url_in_http_scope(c.url), c.allowed) << c.why << ": " << c.url;
    EXPECT_EQ(url_refusal("http://127.0.0.1:8808/"), "url not allowed by the scope: http://127.0.0.1:8808/");
}

TEST(AppTheme, LightMemberOfADarkThemesFamily) {
    EXPECT_EQ(light_theme_name("Adwaita-dark"), "Adwaita");
    EXPECT_EQ(light_theme_name("Yaru-Dark"), "Yaru");
    EXPECT_EQ(light_theme_name("Adwaita"), "Adwaita");
    EXPECT_EQ(light_theme_name("-dark"), "-dark") << "nothing would be left";

    const auto forced = parse_environment_theme("Adwaita:dark");
    ASSERT_TRUE(forced);
    EXPECT_EQ(forced->name, "Adwaita");
    EXPECT_TRUE(forced->dark);
    EXPECT_FALSE(parse_environment_theme("Adwaita")->dark);
    EXPECT_FALSE(parse_environment_theme(""));
    EXPECT_FALSE(parse_environment_theme(":dark"));
}

TEST(FileDialogs, FiltersIgnoreLetterCase) {
    EXPECT_EQ(case_insensitive_pattern("txt"), "*.[tT][xX][tT]");
    EXPECT_EQ(case_insensitive_pattern("PDF"), "*.[pP][dD][fF]");
    EXPECT_EQ(case_insensitive_pattern("tar.gz"), "*.[tT][aA][rR].[gG][zZ]");
    EXPECT_EQ(case_insensitive_pattern("mp4"), "*.[mM][pP]4") << "digits stay";
    EXPECT_EQ(case_insensitive_pattern("a[1]"), "*.[aA][[]1[]]") << "glob characters are literal";
    EXPECT_EQ(case_insensitive_pattern("*"), "*");
}

TEST(FileDialogs, SaveAddsTheFiltersExtensionToANameWithout) {
    const std::vector<std::string> script = {"quibbet", "txt"}, word = {"docx"};
    struct Case {
        std::string_view why, path;
        std::optional<std::string_view> extension;
        const std::vector<std::string>& kept;
        std::string_view saved;
    } cases[] = {
        {"no extension", "/h/notes", "quibbet", script, "/h/notes.quibbet"},
        {"a dot and a space", "/h/ワンピース Vol. 1", "quibbet", script, "/h/ワンピース Vol. 1.quibbet"},
        {"a dot before other text", "/h/Ch.12 第12話", "quibbet", script, "/h/Ch.12 第12話.quibbet"},
        {"a dot in the middle, for an export", "/h/Saga Vol. 1 TL", "docx", word, "/h/Saga Vol. 1 TL.docx"},
        {"the kind's other extension", "/h/notes.txt", "quibbet", script, "/h/notes.txt"},
        {"its own, another case", "/h/x.QUIBBET", "quibbet", script, "/h/x.QUIBBET"},
        {"the other, mixed case", "/h/x.Txt", "quibbet", script, "/h/x.Txt"},
        {"an export's own, another case", "/h/x.DOCX", "docx", word, "/h/x.DOCX"},
        {"an extension of another kind", "/h/scan.png", "quibbet", script, "/h/scan.png.quibbet"},
        {"a script's extension on an export", "/h/notes.txt", "docx", word, "/h/notes.txt.docx"},
        {"the extension's letters without its dot", "/h/myquibbet", "quibbet", script, "/h/myquibbet.quibbet"},
        {"a trailing dot", "/h/notes.", "docx", word, "/h/notes..docx"},
        {"a dot-file has none", "/h/.notes", "quibbet", script, "/h/.notes.quibbet"},
        {"nor has a dot-file named like one", "/h/.txt", "quibbet", script, "/h/.txt.quibbet"},
        {"a dot in the folder only", "/h/v1.2/notes", "quibbet", script, "/h/v1.2/notes.quibbet"},
        {"a kept extension in the folder only", "/h/v.quibbet/notes", "quibbet", script,
         "/h/v.quibbet/notes.quibbet"},
        {"no filter", "/h/notes", std::nullopt, script, "/h/notes"},
        {"a filter for every file", "/h/notes", "*", script, "/h/notes"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(with_filter_extension(std::string(c.path), c.extension, c.kept), c.saved) << c.why;
}

}  // namespace
