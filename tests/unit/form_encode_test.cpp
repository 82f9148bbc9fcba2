/*
 * Checks form_encode against a table. Pairs are joined with & in the order given, and a space
 * becomes +. Letters, digits and *-._ stay as they are. Every other byte, including each byte of a
 * UTF-8 sequence, NUL and 0xFF, becomes %XX in upper-case hex.
 */
#include "backend/net/form_encode.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace vestral::net {
namespace {

TEST(FormEncode, EncodesLikeAnHtmlForm)
{
    struct Case {
        std::vector<std::pair<std::string, std::string>> fields;
        std::string expected;
    };
    const Case cases[] = {
        {{}, ""},
        {{{"a", ""}}, "a="},
        {{{"b", "2"}, {"a", "1"}}, "b=2&a=1"},
        {{{"text", "hello world"}}, "text=hello+world"},
        {{{"k", "*-._~!'()"}}, "k=*-._%7E%21%27%28%29"},
        {{{"k", "line\nfeed\r\t"}}, "k=line%0Afeed%0D%09"},
        {{{"k", "a+b=c&d%/?#"}}, "k=a%2Bb%3Dc%26d%25%2F%3F%23"},
        {{{"ключ", "🔗"}}, "%D0%BA%D0%BB%D1%8E%D1%87=%F0%9F%94%97"},
        {{{"z", std::string("\0\xff", 2)}}, "z=%00%FF"},
        {{{"AZaz09", "AZaz09"}}, "AZaz09=AZaz09"},
    };
    // An empty field list gives an empty string, and an empty value still keeps its "=".
    for (const Case& c : cases) {
        EXPECT_EQ(form_encode(c.fields), c.expected);
    }
}

}  // namespace
}  // namespace vestral::net
