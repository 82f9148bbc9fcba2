/*
 * Checks that status_with_reason renders an HTTP status as the number, a space and its registered
 * reason phrase. A code with no registered phrase gets "<unknown status code>" after the number.
 */
#include "backend/net/status_reason.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace vestral::net {
namespace {

TEST(StatusWithReason, GivesTheRegisteredPhrase)
{
    // The unknown rows include gaps inside known classes (299, 306, 420) and values outside 100 to
    // 599 (0, 1000), so the lookup has to go by exact code, not by class or range.
    const std::pair<unsigned, const char*> cases[] = {
        {100, "100 Continue"},
        {200, "200 OK"},
        {204, "204 No Content"},
        {301, "301 Moved Permanently"},
        {400, "400 Bad Request"},
        {401, "401 Unauthorized"},
        {403, "403 Forbidden"},
        {404, "404 Not Found"},
        {413, "413 Payload Too Large"},
        {418, "418 I'm a teapot"},
        {421, "421 Misdirected Request"},
        {422, "422 Unprocessable Entity"},
        {425, "425 Too Early"},
        {429, "429 Too Many Requests"},
        {451, "451 Unavailable For Legal Reasons"},
        {500, "500 Internal Server Error"},
        {502, "502 Bad Gateway"},
        {511, "511 Network Authentication Required"},
        {0, "0 <unknown status code>"},
        {299, "299 <unknown status code>"},
        {306, "306 <unknown status code>"},
        {420, "420 <unknown status code>"},
        {599, "599 <unknown status code>"},
        {1000, "1000 <unknown status code>"},
    };
    // Each pair is checked on its own, so one wrong phrase does not hide the rest.
    for (const auto& [code, expected] : cases) {
        EXPECT_EQ(status_with_reason(code), expected);
    }
}

}  // namespace
}  // namespace vestral::net
