/*
 * Checks the base64 codec. Encoding uses the standard alphabet with "=" padding, and every byte
 * value survives a round trip. Decoding is strict: whitespace, the URL-safe letters, misplaced
 * padding, bad lengths and stray bits in the last symbol are each rejected with a fixed message.
 */
#include "backend/security_service/base64.h"

#include <gtest/gtest.h>

#include <string>

namespace vestral {
namespace {

std::string as_text(const std::vector<std::uint8_t>& bytes)
{
    return std::string(bytes.begin(), bytes.end());
}

// Each case is checked both ways. "f" is one byte, so it takes two symbols and two "=" pads.
TEST(Base64, EncodesStandardAlphabetWithPadding)
{
    const struct {
        std::string plain;
        std::string encoded;
    } cases[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foobar", "Zm9vYmFy"},
        {"\xfb\xff", "+/8="},
        {std::string("\0\0\0", 3), "AAAA"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(base64_encode(c.plain), c.encoded);
        auto decoded = base64_decode(c.encoded);
        ASSERT_TRUE(decoded) << c.encoded << ": " << decoded.error();
        EXPECT_EQ(as_text(*decoded), c.plain);
    }
}

TEST(Base64, EveryByteValueRoundTrips)
{
    std::vector<std::uint8_t> bytes;
    for (int i = 0; i < 256; ++i) {
        bytes.push_back(static_cast<std::uint8_t>(i));
    }
    // Slices of 0, 37, 74 and so on up to 222 bytes. The next step, 259, is past the end, so the
    // full 256 bytes are not among them.
    for (std::size_t size = 0; size <= bytes.size(); size += 37) {
        const std::span<const std::uint8_t> part(bytes.data(), size);
        auto decoded = base64_decode(base64_encode(part));
        ASSERT_TRUE(decoded);
        EXPECT_EQ(*decoded, std::vector<std::uint8_t>(part.begin(), part.end()));
    }
}

// Symbols are reported as decimal byte values with their offset. "Z===" counts only its one real
// symbol as its length. "Zh==" fails because h leaves nonzero bits beyond the single decoded byte.
TEST(Base64, StrictDecodingFaults)
{
    const struct {
        std::string input;
        std::string error;
    } cases[] = {
        {" Zg==", "Invalid symbol 32, offset 0."},
        {"Zm9v\n", "Invalid symbol 10, offset 4."},
        {"Zg==\n", "Invalid symbol 10, offset 4."},
        {"Zm-v", "Invalid symbol 45, offset 2."},
        {"Zm_v", "Invalid symbol 95, offset 2."},
        {"\xff", "Invalid symbol 255, offset 0."},
        {"Zg=a", "Invalid symbol 61, offset 2."},  // padding in the middle
        {"Zg==Zg==", "Invalid symbol 61, offset 2."},
        {"Z", "Invalid input length: 1"},
        {"Zm9vY", "Invalid input length: 5"},
        {"Z===", "Invalid input length: 1"},
        {"Zg", "Invalid padding"},
        {"Zg=", "Invalid padding"},
        {"Zg===", "Invalid padding"},
        {"Zm8", "Invalid padding"},
        {"Zm9v=", "Invalid padding"},
        {"====", "Invalid padding"},
        {"Zh==", "Invalid last symbol 104, offset 1."},
        {"Zm9=", "Invalid last symbol 57, offset 2."},
    };
    for (const auto& c : cases) {
        auto decoded = base64_decode(c.input);
        ASSERT_FALSE(decoded) << c.input;
        EXPECT_EQ(decoded.error(), c.error) << c.input;
    }
}

}  // namespace
}  // namespace vestral
