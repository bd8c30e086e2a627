// JSON between the shell and a page. The page's call: a lone surrogate in
// any text of it (which the page's JSON writes as an escape) reads as the
// byte of a name it stands for (U+DC80..U+DCFF) or else as U+FFFD, and the
// rest exactly. The shell's answers: a byte of a name that is not UTF-8
// goes as that lone surrogate, so the page can hand the name back.
#include "platform/page_json.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using quibbet::platform::Json;
using quibbet::platform::parse_page_json;

TEST(PageJson, LoneSurrogatesReadAsBytesOfNamesOrReplacementCharacters) {
    const std::string fffd = "\xEF\xBF\xBD";
    struct Row {
        const char* why;
        std::string json;  // the text of {"t": ...}
        std::string text;  // what "t" holds
    } rows[] = {
        {"a lone high half", R"("a\ud800b")", "a" + fffd + "b"},
        {"a lone low half", R"("a\udc00b")", "a" + fffd + "b"},
        {"below the bytes of names", R"("a\udc7fb")", "a" + fffd + "b"},
        {"the byte of a name", R"("a\udc83b")", "a\x83" "b"},
        {"the bytes of a name, upper-case digits", R"("\uDC90\uDCB6\udc83f")", "\x90\xB6\x83" "f"},
        {"the first and last byte", R"("\udc80\udcff")", "\x80\xFF"},
        {"a high half before the byte of a name", R"("\ud800\udc83")", "\xF0\x90\x82\x83"},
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

TEST(PageJson, NamesThatAreNotUtf8GoToThePageAsTheyComeBack) {
    using quibbet::platform::page_json_text;
    struct Row {
        const char* why;
        std::string bytes;    // a text of the answer
        std::string written;  // its JSON text
    } rows[] = {
        {"UTF-8 as it is", "/漫画/ページ003.jpg", "\"/漫画/ページ003.jpg\""},
        {"escapes as JSON writes them", "a\"b\\c\n\x01\x7f", R"("a\"b\\c\n\u0001)" "\x7f\""},
        {"a name in Shift-JIS", "/raws/\x90\xB6\x83\x66\x81\x5B\x83\x5E", R"("/raws/\udc90\udcb6\udc83f\udc81[\udc83^")"},
        {"a character cut short before a whole one", "\xE3\xE3\x81\x82", R"("\udce3)" "\xE3\x81\x82\""},
        {"an encoded surrogate is three bytes", "\xED\xA0\x80", R"("\udced\udca0\udc80")"},
        {"an overlong slash", "\xC0\xAF", R"("\udcc0\udcaf")"},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(page_json_text(Json(row.bytes)), row.written) << row.why;
        // And back: the page's JSON writes the same escapes.
        EXPECT_EQ(parse_page_json(R"({"t":)" + row.written + "}")["t"].get<std::string>(), row.bytes) << row.why;
    }
    // Inside objects and arrays, names included; a UTF-8 answer is the
    // strict writer's own text.
    const Json answer = {{"name\xFF", {"x\x83", 1, 2.5, true, nullptr}}, {"ok", "é"}};
    EXPECT_EQ(page_json_text(answer), R"({"name\udcff":["x\udc83",1,2.5,true,null],"ok":"é"})");
    EXPECT_EQ(parse_page_json(page_json_text(answer)), answer);
    const Json plain = {{"path", "/a/é"}, {"n", {1, 2}}};
    EXPECT_EQ(page_json_text(plain), plain.dump());
}

TEST(PageJson, TextThatIsNoJsonStaysRefused) {
    for (const char* text : {R"({"t":"\ud800")", R"({"t":"\ud80")", "", "{\"t\":\"\xFF\"}", R"({"t":\ud800})",
                             R"({"t":"\ud800"} x)", R"({"t":"\ud800",})", R"(["\ud800" 1])", R"({"t":"\ud800\x"})",
                             R"({"t":"\ud800","n":01})",
                             R"({"t":"\ud800)" "\n" R"("})"})
        EXPECT_TRUE(parse_page_json(text).is_discarded()) << text;
}

}  // namespace
