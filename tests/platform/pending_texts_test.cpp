#include "platform/pending_texts.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace {

using namespace quibbet::platform;
using namespace std::string_literals;

Json ref(std::uint64_t id, std::uint64_t pieces) { return Json{{"id", id}, {"pieces", pieces}}; }

TEST(PendingTexts, PiecesJoinInOrderAndTheCallTakesThemByArgument) {
    PendingTexts texts;
    const std::string nul_and_more = "a\0\"\\\n\xe2\x80\xa8"s;
    EXPECT_TRUE(texts.add_piece(1, 0, nul_and_more));
    EXPECT_TRUE(texts.add_piece(2, 0, "other"));
    EXPECT_TRUE(texts.add_piece(1, 1, "\xf0\x9f\x98\x80"));
    Json args = Json::parse(R"({"path": "p"})");
    EXPECT_TRUE(texts.claim(args, Json{{"contents", ref(1, 2)}}));
    EXPECT_EQ(args["contents"].get<std::string>(), nul_and_more + "\xf0\x9f\x98\x80");
    EXPECT_EQ(args["path"], "p");
    EXPECT_EQ(texts.size(), 1U);  // the other text waits for its own call
}

TEST(PendingTexts, APieceOutOfOrderDropsItsTextAndPieceZeroStartsAfresh) {
    PendingTexts texts;
    EXPECT_TRUE(texts.add_piece(1, 0, "a"));
    EXPECT_FALSE(texts.add_piece(1, 2, "c"));
    EXPECT_EQ(texts.size(), 0U);
    EXPECT_FALSE(texts.add_piece(3, 1, "late"));
    EXPECT_EQ(texts.size(), 0U);

    // A page loaded since starts its numbers again.
    EXPECT_TRUE(texts.add_piece(1, 0, "old"));
    EXPECT_TRUE(texts.add_piece(1, 0, "new"));
    Json args = Json::object();
    EXPECT_TRUE(texts.claim(args, Json{{"contents", ref(1, 1)}}));
    EXPECT_EQ(args["contents"], "new");
}

TEST(PendingTexts, ACallThatNamesTextsWronglyIsRefusedAndDropsEveryTextItNames) {
    struct Case {
        const char* why;
        Json args;
        Json refs;
    } cases[] = {
        {"unknown text", Json::object(), Json{{"a", ref(1, 1)}, {"b", ref(9, 1)}, {"c", ref(2, 2)}}},
        {"fewer pieces than sent", Json::object(), Json{{"a", ref(1, 1)}, {"b", ref(2, 1)}}},
        {"more pieces than sent", Json::object(), Json{{"a", ref(1, 2)}, {"b", ref(2, 2)}}},
        {"argument already there", Json{{"b", "x"}}, Json{{"a", ref(1, 1)}, {"b", ref(2, 2)}}},
        {"arguments not an object", Json::array(), Json{{"a", ref(1, 1)}, {"b", ref(2, 2)}}},
        {"a reference not an object", Json::object(), Json{{"a", ref(1, 1)}, {"b", 2}, {"c", ref(2, 2)}}},
        {"a negative number", Json::object(), Json{{"a", ref(1, 1)}, {"b", Json{{"id", -2}, {"pieces", 2}}},
                                                   {"c", ref(2, 2)}}},
        {"references not an object", Json::object(), Json::array({ref(1, 1)})},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.why);
        PendingTexts texts;
        texts.add_piece(1, 0, "one");
        texts.add_piece(2, 0, "two, ");
        texts.add_piece(2, 1, "in pieces");
        const Json before = c.args;
        EXPECT_FALSE(texts.claim(c.args, c.refs));
        if (c.refs.is_object()) {
            EXPECT_EQ(texts.size(), 0U);
        }
        if (!c.args.is_object()) {
            EXPECT_EQ(c.args, before);
        }
    }
}

}  // namespace
