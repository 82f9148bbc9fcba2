#include "backend/net/body_quote.h"

#include <gtest/gtest.h>

#include <string>

namespace vestral::net {
namespace {

// `lead`, then `piece` the given number of times.
std::string repeated(std::string lead, const std::string& piece, std::size_t times)
{
    for (std::size_t i = 0; i < times; ++i) {
        lead += piece;
    }
    return lead;
}

std::string quoted(std::string prefix, std::size_t total)
{
    return prefix.append("… (" + std::to_string(total) + " bytes in all)");
}

TEST(QuoteBody, CutsLongBodiesOnACharacterBoundary)
{
    static_assert(k_body_quote_bytes == 512);
    struct Case {
        const char* name;
        std::string body;
        std::string expected;
    };
    const Case cases[] = {
        {"empty", "", ""},
        {"short", R"({"error":"bad"})", R"({"error":"bad"})"},
        {"exactly at the limit", std::string(512, 'a'), std::string(512, 'a')},
        {"one byte over", std::string(513, 'a'), quoted(std::string(512, 'a'), 513)},
        // "я" is two bytes; after the leading "a" the 512th byte starts one.
        {"two-byte letters", repeated("a", "я", 300), quoted(repeated("a", "я", 255), 601)},
        // Four-byte emoji: 128 of them fill the 512 bytes exactly.
        {"four-byte emoji", repeated("", "🔗", 200), quoted(repeated("", "🔗", 128), 800)},
        {"emoji split by the limit", repeated("ab", "🔗", 200), quoted(repeated("ab", "🔗", 127), 802)},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(quote_body(c.body), c.expected) << c.name;
    }
}

}  // namespace
}  // namespace vestral::net
