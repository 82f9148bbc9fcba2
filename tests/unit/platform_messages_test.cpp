/*
 * Checks the pure message builders the publishers share. bot_message cuts text at 800 bytes and
 * vk_message at 500, backing up to a UTF-8 character boundary, then lays out title, text and a
 * fixed note. bot_message HTML-escapes title and text after the cut, while vk_message sends both
 * as they are. The file also pins escape_html_text's replacements, when vk_owner_id adds a leading
 * minus, and when json_reply_description finds a member.
 */
#include "backend/platforms/common.h"
#include "backend/platforms/telegram.h"
#include "backend/platforms/vk.h"

#include <gtest/gtest.h>

#include <string>

namespace vestral {
namespace {

// Concatenates piece the given number of times, giving an empty string for zero, to build inputs
// that land just on or past a byte limit.
std::string repeat(std::string_view piece, std::size_t times)
{
    std::string out;
    for (std::size_t i = 0; i < times; ++i) {
        out += piece;
    }
    return out;
}

// bot_message appends this note to every message, whether or not the text was shortened.
const std::string k_bot_tail = "\n\n🔗 Читать полностью на сайте";
// vk_message adds this only when it shortened the text, so an untouched text ends with no note.
const std::string k_vk_more = "...\n\nЧитать полностью на сайте";

struct CutCase {
    const char* name;
    std::string text;
    std::string kept;  // the part of the text that survives the cut
    // Selects the three dots of the bot form, or k_vk_more in the VK form, after kept.
    bool shortened;
};

TEST(BotMessage, CutsTextAt800BytesOnCharacterBoundary)
{
    // Each Cyrillic letter here is two UTF-8 bytes, so 401 letters are 802 bytes and 400 are
    // exactly 800. With a leading 'a', byte 800 falls inside the 400th letter, so that whole
    // letter goes and 399 remain (1 + 798 = 799 bytes).
    const CutCase cases[] = {
        {"exactly 800 bytes", repeat("a", 800), repeat("a", 800), false},
        {"801 ASCII", repeat("a", 801), repeat("a", 800), true},
        {"401 Cyrillic letters", repeat("ж", 401), repeat("ж", 400), true},
        {"byte 800 inside a letter", "a" + repeat("ж", 400), "a" + repeat("ж", 399), true},
        {"empty", "", "", false},
    };
    for (const auto& c : cases) {
        // Bold title, a blank line, the kept text, three dots only when cut, then the tail.
        const std::string expected =
            "<b>T</b>\n\n" + c.kept + (c.shortened ? "..." : "") + k_bot_tail;
        EXPECT_EQ(bot_message("T", c.text), expected) << c.name;
    }
}

TEST(BotMessage, EscapesTitleAndTextAfterTheCut)
{
    // The text's own &amp; becomes &amp;amp;, so entities are escaped again rather than kept,
    // while quotes and apostrophes pass through.
    EXPECT_EQ(bot_message("A & B <x>", "&amp; \"q\" 'a'"),
              "<b>A &amp; B &lt;x&gt;</b>\n\n&amp;amp; \"q\" 'a'" + k_bot_tail);

    // 800 ampersands fit the limit, so they are escaped whole, not cut.
    const std::string message = bot_message("", repeat("&", 800));
    // Each & grows to five bytes, so the message holds 4000 bytes of text: the limit applies to
    // the raw text, never to the escaped form.
    EXPECT_EQ(message, "<b></b>\n\n" + repeat("&amp;", 800) + k_bot_tail);

    // The title is never shortened.
    const std::string long_title = repeat("t", 2000);
    EXPECT_EQ(bot_message(long_title, "x"), "<b>" + long_title + "</b>\n\nx" + k_bot_tail);
}

TEST(EscapeHtmlText, ReplacesInOrderWithoutDoubleEscaping)
{
    // No & introduced by another replacement is escaped again: the result holds &lt;, not
    // &amp;lt;.
    EXPECT_EQ(escape_html_text("<&>"), "&lt;&amp;&gt;");
    EXPECT_EQ(escape_html_text("&lt;"), "&amp;lt;");
}

TEST(VkMessage, CutsTextAt500BytesWithTheSiteNote)
{
    // 'a' plus 250 two-byte letters is 501 bytes, and byte 500 lands inside the last letter, so
    // 249 letters stay.
    const CutCase cases[] = {
        {"exactly 500 bytes", repeat("a", 500), repeat("a", 500), false},
        {"501 ASCII", repeat("a", 501), repeat("a", 500), true},
        {"byte 500 inside a letter", "a" + repeat("ж", 250), "a" + repeat("ж", 249), true},
    };
    for (const auto& c : cases) {
        const std::string expected = "📝 T\n\n" + c.kept + (c.shortened ? k_vk_more : "");
        EXPECT_EQ(vk_message("T", c.text), expected) << c.name;
    }
    // Plain text: nothing is escaped.
    EXPECT_EQ(vk_message("A & <B>", "x<y"), "📝 A & <B>\n\nx<y");
}

TEST(VkOwnerId, NegatesCommunityIdUnlessItStartsWithMinus)
{
    // Only a leading minus is kept as is; anything else, letters included, gets one prepended.
    const std::pair<const char*, const char*> cases[] = {
        {"123", "-123"},
        {"-123", "-123"},
        {"club123", "-club123"},
        {" -123", "- -123"},  // the first stored character decides, blanks included
    };
    for (const auto& [stored, owner] : cases) {
        EXPECT_EQ(vk_owner_id(stored), owner) << stored;
    }
}

TEST(JsonReplyDescription, OnlyAnObjectMember)
{
    // The description member of an object is returned whatever its type; other objects, arrays and
    // plain strings give nothing.
    EXPECT_EQ(json_reply_description(json::Value::parse(R"({"description":"bad"})")),
              json::Value("bad"));
    EXPECT_EQ(json_reply_description(json::Value::parse(R"({"description":5})")), json::Value(5));
    EXPECT_FALSE(json_reply_description(json::Value::parse(R"({"ok":false})")));
    EXPECT_FALSE(json_reply_description(json::Value::parse(R"(["description"])")));
    EXPECT_FALSE(json_reply_description(json::Value::parse(R"("description")")));
}

}  // namespace
}  // namespace vestral
