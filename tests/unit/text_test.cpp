/*
 * Tests the UTF-8 text helpers: trimming by Unicode White_Space, UTF-8 validation, full lowercase
 * mapping that ignores the C locale and gives sigma its final form by context, prefixes cut by
 * bytes or by scalar values without splitting a character, and non-overlapping replacement.
 */
#include "backend/base/text.h"

#include <gtest/gtest.h>

#include <clocale>
#include <string>

namespace vestral::text {
namespace {

TEST(Text, TrimRemovesUnicodeWhiteSpaceOnly)
{
    EXPECT_EQ(trim("  telegram \t\n"), "telegram");
    EXPECT_EQ(trim("\u00a0\u2003vk\u3000\u0085"), "vk");
    EXPECT_EQ(trim("\v x \v"), "x");
    EXPECT_EQ(trim(" \u200b "), "\u200b");  // ZERO WIDTH SPACE is not White_Space
    EXPECT_EQ(trim("   "), "");
}

TEST(Text, Utf8Validity)
{
    EXPECT_TRUE(is_valid_utf8(""));
    // The length is given explicitly so the embedded NUL stays in the string; a NUL byte counts as
    // valid UTF-8.
    EXPECT_TRUE(is_valid_utf8(std::string("a\0b", 3)));
    EXPECT_TRUE(is_valid_utf8("жé🔗\u07ff\uffff\U0010ffff"));
    // Each string here is malformed UTF-8; the one that starts with "a" shows that a bad byte
    // after valid text is still caught.
    for (const char* bad : {"\xff", "\xc3", "\xc0\xaf", "\xe0\x9f\xbf", "\xed\xa0\x80", "\xf4\x90\x80\x80", "a\x80"}) {
        EXPECT_FALSE(is_valid_utf8(bad)) << bad;
    }
}

TEST(Text, LowerMapsEveryLetter)
{
    const struct {
        const char* input;
        const char* expected;
    } cases[] = {
        {"TeLeGrAm_2", "telegram_2"},
        {"ДЗЕН", "дзен"},
        {"ǅ", "ǆ"},  // a title-case letter
        {"İ", "i\u0307"},
        {"ⅫⒶ", "ⅻⓐ"},
        // Capital sigma takes its final form only at the end of a word.
        {"ΟΔΟΣ", "οδος"},
        {"ΟΔΟΣ_1", "οδος_1"},
        {"ΟΔΟΣ'.", "οδος'."},
        {"ΣΑ", "σα"},
        {"Σ", "σ"},
        {"_Σ", "_σ"},
        {"ΑΣ'Α", "ασ'α"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(to_lower(c.input), c.expected) << c.input;
    }
    // trim_lower trims first and then lowers, so surrounding spaces and capitals both go.
    EXPECT_EQ(trim_lower("  VK  "), "vk");
    // NUL bytes in the middle pass through and the Cyrillic letter after them is still lowered, so
    // to_lower goes by the string's length, not by a terminator.
    EXPECT_EQ(to_lower(std::string("AB\0CД", 6)), std::string("ab\0cд", 6));
}

TEST(Text, LowerDoesNotFollowTheLocale)
{
    // Copied into a std::string because the pointer setlocale returns may be overwritten by the
    // next setlocale call.
    const std::string previous = std::setlocale(LC_ALL, nullptr);
    if (std::setlocale(LC_ALL, "tr_TR.UTF-8") == nullptr) {
        GTEST_SKIP() << "no Turkish locale on this machine";
    }
    const std::string lowered = to_lower("WEBSITE");
    std::setlocale(LC_ALL, previous.c_str());
    EXPECT_EQ(lowered, "website");
}

TEST(Text, PrefixBytesEndsOnCharacterBoundary)
{
    EXPECT_EQ(prefix_bytes("abc", 3), "abc");
    EXPECT_EQ(prefix_bytes("abcd", 3), "abc");
    EXPECT_EQ(prefix_bytes("aжж", 2), "a");   // byte 2 is inside the first ж
    EXPECT_EQ(prefix_bytes("aжж", 3), "aж");
}

TEST(Text, PrefixCharsCountsScalarValues)
{
    // Counting scalar values, two of the three two-byte letters give four bytes of output.
    EXPECT_EQ(prefix_chars("жжж", 2), "жж");
    EXPECT_EQ(prefix_chars("ab", 5), "ab");
    // The four-byte emoji counts as one scalar value, so a limit of 1 keeps it whole and drops x.
    EXPECT_EQ(prefix_chars("🔗x", 1), "🔗");
}

TEST(Text, ReplaceAllDoesNotOverlap)
{
    // The scan resumes after each replacement, so back-to-back matches both change; matching is
    // case-sensitive and needs the whole pattern, as the last case shows.
    EXPECT_EQ(replace_all("passwordpassword", "password", "***"), "******");
    EXPECT_EQ(replace_all("a password b password", "password", "***"), "a *** b ***");
    EXPECT_EQ(replace_all("Password passwor", "password", "***"), "Password passwor");
}

}  // namespace
}  // namespace vestral::text
