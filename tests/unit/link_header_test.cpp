/*
 * Drives link_target through a table of header lists. Each case expects either the URI inside the
 * angle brackets of the link whose rel names k_rel, or nullopt. The cases cover the field name in
 * any letter case, several links in one field split at commas, commas inside quoted parameters,
 * the relation given quoted, bare or as one of several space-separated values, and matching across
 * separate Link fields. A field that cannot be read is passed over, and later fields are still
 * searched.
 */
#include "backend/net/link_header.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace vestral::net {
namespace {

// The relation looked for. The "token and case" case matches it in capitals, so the comparison
// ignores letter case.
constexpr const char* k_rel = "https://api.w.org/";

TEST(LinkTarget, FindsTheLinkWithTheRelation)
{
    // Each case has a name for the failure message, the headers in the order they arrived, and the
    // target expected, or nullopt when no link qualifies.
    struct Case {
        const char* name;
        std::vector<Header> headers;
        std::optional<std::string> expected;
    };
    const Case cases[] = {
        {"quoted", {{"Link", R"(<https://s/wp-json/>; rel="https://api.w.org/")"}}, "https://s/wp-json/"},
        {"second link of a field",
         {{"Link", R"(<https://s/feed>; rel=alternate, <https://s/index.php?rest_route=/>; rel="https://api.w.org/")"}},
         "https://s/index.php?rest_route=/"},
        {"one of several relations", {{"link", R"(<https://s/x>; rel="shortlink https://api.w.org/")"}},
         "https://s/x"},
        {"token and case", {{"LINK", "<https://s/y> ;REL = HTTPS://API.W.ORG/"}}, "https://s/y"},
        {"comma inside a quoted parameter",
         {{"Link", R"(<https://s/z>; title="a, \"b\"; c"; rel="https://api.w.org/")"}}, "https://s/z"},
        {"another field", {{"Link", "<https://s/a>; rel=alternate"}, {"Link", "<https://s/b>; rel=\"https://api.w.org/\""}},
         "https://s/b"},
        {"unreadable field passed over",
         {{"Link", "https://s/bare; rel=\"https://api.w.org/\""}, {"Link", "<https://s/c>; rel=\"https://api.w.org/\""}},
         "https://s/c"},
        {"other relations only", {{"Link", R"(<https://s/a>; rel="https://api.w.org/x", <https://s/b>; rev="https://api.w.org/")"}},
         std::nullopt},
        {"not a Link field", {{"X-Link", R"(<https://s/a>; rel="https://api.w.org/")"}}, std::nullopt},
        {"unterminated quote", {{"Link", R"(<https://s/a>; rel="https://api.w.org/)"}}, std::nullopt},
        {"none", {}, std::nullopt},
    };
    // The case name is streamed into the failure output, so a failing row in this single test can
    // be identified.
    for (const Case& c : cases) {
        EXPECT_EQ(link_target(c.headers, k_rel), c.expected) << c.name;
    }
}

}  // namespace
}  // namespace vestral::net
