// A page's call as the shell reads its JSON text: a lone surrogate in any
// text of it (which the page's JSON writes as an escape) reads as U+FFFD,
// and the rest exactly.
#include "platform/page_json.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using quibbet::platform::Json;
using quibbet::platform::parse_page_json;

TEST(PageJson, LoneSurrogatesReadAsReplacementCharacters) {
    const std::string fffd = "\xEF\xBF\xBD";
    struct Row {
        const char* why;
        std::string json;  // the text of {"t": ...}
        std::string text;  // what "t" holds
    } rows[] = {
        {"a lone high half", R"("a\ud800b")", "a" + fffd + "b"},
        {"a lone low half", R"("a\udc00b")", "a" + fffd + "b"},
        {"at the end", R"("a\udbff")", "a" + fffd},
        {"two high halves", R"("\ud800\ud800")", fffd + fffd},
        {"a pair the wrong way round", R"("\udc00\ud800")", fffd + fffd},
        {"a high half before a pair", R"("\ud800\ud83d\ude00")", fffd + "\xF0\x9F\x98\x80"},
        {"upper-case digits", R"("\uD800x")", fffd + "x"},
        {"an escaped pair stays", R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},
        {"a pair as it is stays", "\"\xF0\x9F\x98\x80\"", "\xF0\x9F\x98\x80"},
        {"an escaped backslash before the letters", R"("\\ud800")", "\\ud800"},
        {"other escapes stay", R"("\"\n\u00e9\\\ud800")", "\"\n\xC3\xA9\\" + fffd},
    };
    for (const auto& row : rows) {
        const Json parsed = parse_page_json(R"({"name":"write_file_atomic","args":{"t":)" + row.json + "}}");
        ASSERT_FALSE(parsed.is_discarded()) << row.why;
        EXPECT_EQ(parsed["args"]["t"].get<std::string>(), row.text) << row.why;
    }
    // In a name too, and in a text beside others.
    const Json parsed = parse_page_json(R"({"k\udfff":["\ud800",1,{"x":"\udc01"}]})");
    ASSERT_FALSE(parsed.is_discarded());
    EXPECT_EQ(parsed.dump(), "{\"k" + fffd + "\":[\"" + fffd + "\",1,{\"x\":\"" + fffd + "\"}]}");
}

TEST(PageJson, TextThatIsNoJsonStaysRefused) {
    for (const char* text : {R"({"t":"\ud800")", R"({"t":"\ud80")", "", "{\"t\":\"\xFF\"}", R"({"t":\ud800})"})
        EXPECT_TRUE(parse_page_json(text).is_discarded()) << text;
}

}  // namespace
