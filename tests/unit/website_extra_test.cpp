/*
 * Tests how parse_website_extra turns an extra string, bar-separated or JSON, into a TildaSite,
 * WordPressSite or CustomSite target or into an error. Results are compared through describe,
 * which renders any result as text, so one EXPECT_EQ covers both the variant kind and its fields.
 */
#include "backend/json/reader.h"
#include "backend/platforms/website.h"

#include <gtest/gtest.h>

#include <string>

namespace vestral {
namespace {

struct ExtraCase {
    const char* extra;
    Result<WebsiteTarget> expected;
};

// Renders each alternative with its fields in brackets and an error as its message. Anything that
// is neither TildaSite nor WordPressSite is read as CustomSite.
std::string describe(const Result<WebsiteTarget>& target)
{
    if (!target) {
        return "error: " + target.error();
    }
    if (const auto* tilda = std::get_if<TildaSite>(&*target)) {
        return "tilda[" + tilda->project_id + "]";
    }
    if (const auto* wordpress = std::get_if<WordPressSite>(&*target)) {
        return "wordpress[" + wordpress->username + "][" + wordpress->password + "]";
    }
    return "custom[" + std::get<CustomSite>(*target).token + "]";
}

// The bar form is recognised only for the exact lower-case "tilda|" and "wordpress|" prefixes. Any
// other text, bars included, becomes the whole custom token. Fields beyond those needed are
// dropped, so "wordpress|admin|pa|ss" keeps only "pa" as the password.
TEST(ParseWebsiteExtra, PipeForm)
{
    const ExtraCase cases[] = {
        {"", CustomSite{""}},
        {"   ", CustomSite{""}},
        {"plain-token", CustomSite{"plain-token"}},
        {"custom|abc", CustomSite{"custom|abc"}},
        {"Tilda|123", CustomSite{"Tilda|123"}},
        {"|x", CustomSite{"|x"}},
        {" tok ", CustomSite{"tok"}},
        {"tilda|123", TildaSite{"123"}},
        {"tilda|", TildaSite{""}},
        {"tilda|1|2", TildaSite{"1"}},
        {"tilda", fail("Tilda: extra формат tilda|project_id или JSON")},
        {"wordpress|admin|secret", WordPressSite{"admin", "secret"}},
        {"wordpress|admin|pa|ss", WordPressSite{"admin", "pa"}},
        {"wordpress||", WordPressSite{"", ""}},
        {"wordpress| a | b ", WordPressSite{" a ", " b"}},  // parts are not trimmed, e is
        {"wordpress|admin", fail("WordPress: extra формат wordpress|user|pass или JSON")},
        {"wordpress", fail("WordPress: extra формат wordpress|user|pass или JSON")},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(describe(parse_website_extra(c.extra)), describe(c.expected)) << c.extra;
    }
}

// In JSON the type is matched exactly, so "Tilda" or a non-string type falls back to a custom
// target. project_id must be a non-empty string, though blanks count, and both WordPress fields
// must be non-empty. The custom token comes from "token" whenever that key exists, and a
// non-string value gives an empty token; "api_key" is used only when "token" is absent.
TEST(ParseWebsiteExtra, JsonForm)
{
    const ExtraCase cases[] = {
        {R"({"type":"tilda","project_id":"42"})", TildaSite{"42"}},
        {R"(  {"type":"tilda","project_id":" "}  )", TildaSite{" "}},
        {R"({"type":"tilda","project_id":""})", fail("Tilda: укажите project_id в extra JSON")},
        {R"({"type":"tilda","project_id":42})", fail("Tilda: укажите project_id в extra JSON")},
        {R"({"type":"tilda"})", fail("Tilda: укажите project_id в extra JSON")},
        {R"({"type":"wordpress","username":"u","password":"p|q","x":1})",
         WordPressSite{"u", "p|q"}},
        {R"({"type":"wordpress","username":"u"})",
         fail("WordPress: укажите username и password в extra JSON")},
        {R"({"type":"wordpress","username":"u","password":""})",
         fail("WordPress: укажите username и password в extra JSON")},
        {R"({"type":"Tilda","project_id":"42"})", CustomSite{""}},
        {R"({"type":5,"token":"t"})", CustomSite{"t"}},
        {R"({"type":"custom","token":"t","api_key":"k"})", CustomSite{"t"}},
        {R"({"api_key":"k"})", CustomSite{"k"}},
        {R"({"token":5,"api_key":"k"})", CustomSite{""}},
        {R"({"token":null,"api_key":"k"})", CustomSite{""}},
        {R"({})", CustomSite{""}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(describe(parse_website_extra(c.extra)), describe(c.expected)) << c.extra;
    }
}

TEST(ParseWebsiteExtra, JsonParseErrorCarriesTheReadersDescription)
{
    // The text is trimmed before it is read, so the position is within the trimmed text.
    for (const std::string extra : {"{", "{\"type\":", "{\"a\":1} x"}) {
        // The reader's own error for the bare text is the expected detail; the parser must embed
        // it unchanged after its prefix, even with blanks and a line feed around the text.
        const auto detail = json::read_value(extra);
        ASSERT_FALSE(detail) << extra;
        EXPECT_EQ(describe(parse_website_extra("  " + extra + "\n")),
                  "error: Website extra JSON parse error: " + detail.error())
            << extra;
    }
}

}  // namespace
}  // namespace vestral
