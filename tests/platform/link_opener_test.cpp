#include "platform/link_opener.hpp"

#include <gtest/gtest.h>

#include <string_view>

namespace {

using quibbet::platform::may_open_in_browser;

struct LinkCase {
    std::string_view name;
    std::string_view uri;
    bool opens;
};

TEST(LinkOpener, OnlyWebAndMailLinksGoToTheBrowser) {
    const LinkCase cases[] = {
        {"http", "http://example.invalid/x", true},
        {"https", "https://example.invalid/x?q=1#top", true},
        {"mailto", "mailto:someone@example.invalid", true},
        {"schemes are case-insensitive", "HTTPS://example.invalid/", true},
        {"mixed-case mailto", "MailTo:someone@example.invalid", true},
        {"a local file", "file:///etc/passwd", false},
        {"the app's own pages", "quibbet://localhost/index.html", false},
        {"script", "javascript:alert(1)", false},
        {"upper-case script", "JAVASCRIPT:alert(1)", false},
        {"inline data", "data:text/html,<b>x</b>", false},
        {"ftp", "ftp://example.invalid/file", false},
        {"a custom handler", "steam://run/1", false},
        {"a scheme that only starts like https", "https-evil://example.invalid/", false},
        {"a scheme that only ends like http", "xhttp://example.invalid/", false},
        {"no scheme", "//example.invalid/x", false},
        {"a relative path", "page.html", false},
        {"empty", "", false},
        {"blank before the scheme", " https://example.invalid/", false},
        {"a colon first", ":https://example.invalid/", false},
    };
    for (const auto& c : cases) EXPECT_EQ(may_open_in_browser(c.uri), c.opens) << c.name << ": " << c.uri;
}

}  // namespace
