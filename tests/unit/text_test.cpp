#include "backend/text.h"

#include <gtest/gtest.h>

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

TEST(Text, LowerMapsEveryLetter)
{
    EXPECT_EQ(to_lower("TeLeGrAm_2"), "telegram_2");
    EXPECT_EQ(to_lower("ДЗЕН"), "дзен");
    EXPECT_EQ(trim_lower("  VK  "), "vk");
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
    EXPECT_EQ(prefix_chars("жжж", 2), "жж");
    EXPECT_EQ(prefix_chars("ab", 5), "ab");
    EXPECT_EQ(prefix_chars("🔗x", 1), "🔗");
}

TEST(Text, ReplaceAllDoesNotOverlap)
{
    EXPECT_EQ(replace_all("passwordpassword", "password", "***"), "******");
    EXPECT_EQ(replace_all("a password b password", "password", "***"), "a *** b ***");
    EXPECT_EQ(replace_all("Password passwor", "password", "***"), "Password passwor");
}

}  // namespace
}  // namespace vestral::text
