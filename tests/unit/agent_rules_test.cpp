// Request rules of the local agent that need no socket: the Host check, the
// cross-origin layer, the content-type test, the UI path rules, the choice of
// rejection and the small computations of the routes.

#include "backend/ob_auth/ob_login.h"
#include "backend/webhook/cross_origin.h"
#include "backend/webhook/json_body.h"
#include "backend/webhook/router.h"
#include "backend/webhook/routes.h"
#include "backend/webhook/ui_files.h"

#include <gtest/gtest.h>

namespace vestral {
namespace {

// Every case shares the fixed "/status" target, so each case varies only the method and the
// headers that host_allowed and check_cross_origin read.
AgentRequest request_with(std::string method, HeaderList headers)
{
    AgentRequest request;
    request.method = std::move(method);
    request.target = "/status";
    request.headers = std::move(headers);
    return request;
}

TEST(AgentHost, OnlyTheAgentsOwnNamesPass)
{
    struct Case {
        HeaderList headers;
        bool allowed;
    };
    const Case cases[] = {
        {{{"Host", "127.0.0.1:9980"}}, true},
        {{{"Host", "localhost:9980"}}, true},
        {{{"host", "LOCALHOST:9980"}}, true},
        {{{"Host", "127.0.0.1"}}, true},
        {{{"Host", "localhost"}}, true},
        {{{"Host", "evil.example:9980"}}, false},
        {{{"Host", "127.0.0.1.evil.example:9980"}}, false},
        {{{"Host", "127.0.0.1:9981"}}, false},
        {{{"Host", "[::1]:9980"}}, false},
        {{{"Host", ""}}, false},
        {{}, false},
        {{{"Host", "127.0.0.1:9980"}, {"Host", "evil.example"}}, false},
    };
    for (const auto& c : cases) {
        // front() is only reached for a non-empty list; an empty list prints "(none)" in the
        // failure message.
        const auto shown = c.headers.empty() ? std::string("(none)") : c.headers.front().second;
        EXPECT_EQ(host_allowed(request_with("GET", c.headers), 9980), c.allowed) << shown;
    }
}

TEST(AgentCrossOrigin, PreflightsAndOrigins)
{
    struct Case {
        const char* name;
        std::string method;
        HeaderList headers;
        std::optional<unsigned> answer_status;  // none: the request passes
        std::string answer_body;
        // Set only when the request comes from the granted shell origin and may go on, so that its
        // reply can carry the allow-origin header.
        bool cross_origin;
    };
    // Every refusal body is this prefix followed by the name of the check that failed.
    const std::string forbidden = "CORS request forbidden: ";
    const Case cases[] = {
        {"no origin", "POST", {}, std::nullopt, "", false},
        {"options without origin reaches the routes", "OPTIONS", {}, std::nullopt, "", false},
        {"own origin", "POST", {{"Origin", "http://127.0.0.1:9980"}}, std::nullopt, "", false},
        {"own origin preflight reaches the routes", "OPTIONS", {{"Origin", "http://127.0.0.1:9980"}}, std::nullopt,
         "", false},
        {"shell origin", "POST", {{"Origin", "shell://localhost"}}, std::nullopt, "", true},
        {"foreign origin", "POST", {{"Origin", "http://evil.example"}}, 403, forbidden + "origin not allowed", false},
        {"page under localhost", "GET", {{"Origin", "http://localhost:9980"}}, 403,
         forbidden + "origin not allowed", false},
        {"preflight ok",
         "OPTIONS",
         {{"Origin", "shell://localhost"},
          {"Access-Control-Request-Method", "POST"},
          {"Access-Control-Request-Headers", "content-type"}},
         200,
         "",
         false},
        {"preflight header list trimmed, case ignored",
         "OPTIONS",
         {{"Origin", "shell://localhost"},
          {"Access-Control-Request-Method", "DELETE"},
          {"Access-Control-Request-Headers", " Content-Type ,CONTENT-TYPE"}},
         200,
         "",
         false},
        {"preflight foreign origin",
         "OPTIONS",
         {{"Origin", "http://evil.example"}, {"Access-Control-Request-Method", "POST"}},
         403,
         forbidden + "origin not allowed",
         false},
        {"preflight PUT",
         "OPTIONS",
         {{"Origin", "shell://localhost"}, {"Access-Control-Request-Method", "PUT"}},
         403,
         forbidden + "request-method not allowed",
         false},
        {"preflight without method",
         "OPTIONS",
         {{"Origin", "shell://localhost"}},
         403,
         forbidden + "request-method not allowed",
         false},
        {"preflight X-Token",
         "OPTIONS",
         {{"Origin", "shell://localhost"},
          {"Access-Control-Request-Method", "POST"},
          {"Access-Control-Request-Headers", "content-type, X-Token"}},
         403,
         forbidden + "header not allowed",
         false},
    };
    for (const auto& c : cases) {
        const auto decision = check_cross_origin(request_with(c.method, c.headers), 9980);
        // ASSERT rather than EXPECT: if the two disagree on whether an answer exists, the checks
        // below would dereference an empty expected status.
        ASSERT_EQ(decision.answer.has_value(), c.answer_status.has_value()) << c.name;
        EXPECT_EQ(decision.cross_origin, c.cross_origin) << c.name;
        if (decision.answer) {
            EXPECT_EQ(decision.answer->status, *c.answer_status) << c.name;
            EXPECT_EQ(decision.answer->body, c.answer_body) << c.name;
        }
    }
}

TEST(AgentCrossOrigin, PreflightGrantsTheShellOrigin)
{
    // The preflight asks for GET and names no headers, yet the answer lists all three methods and
    // content-type, whatever the preflight asked for.
    const auto decision = check_cross_origin(
        request_with("OPTIONS", {{"Origin", "shell://localhost"}, {"Access-Control-Request-Method", "GET"}}), 9980);
    ASSERT_TRUE(decision.answer);
    const HeaderList expected = {{"Access-Control-Allow-Origin", "shell://localhost"},
                                 {"Access-Control-Allow-Methods", "GET, POST, DELETE"},
                                 {"Access-Control-Allow-Headers", "content-type"}};
    EXPECT_EQ(decision.answer->headers, expected);
    // A preflight answer has no body type, so no Content-Type field is written for it.
    EXPECT_TRUE(decision.answer->content_type.empty());
}

TEST(AgentBody, ContentTypeTest)
{
    struct Case {
        std::optional<std::string_view> value;
        bool accepted;
    };
    // application/json is accepted in any case, padded with spaces, with empty parameters left by
    // stray semicolons, and with name=value parameters, quoted values included. An absent header
    // is accepted too. Refused are other types, +json or -patch variants, a missing type or
    // subtype, a parameter with no '=' or no name, an unclosed quote, text after the type, and an
    // empty value. An empty value is refused even though an absent header passes.
    const Case cases[] = {
        {std::nullopt, true},
        {"application/json", true},
        {"APPLICATION/JSON", true},
        {"application/json; charset=utf-8", true},
        {"application/json;charset=\"utf-8\"", true},
        {" application/json ", true},
        {"application/json;", true},
        {"application/json;;charset=utf-8", true},
        {"application/json ; ; charset=utf-8 ;", true},
        {"application/json;;", true},
        {"text/plain", false},
        {"application/ld+json", false},
        {"application/json-patch", false},
        {"application", false},
        {"application/", false},
        {"/json", false},
        {"application/json; charset", false},
        {"application/json; charset=\"utf-8", false},
        {"application/json x", false},
        {"application/json;=utf-8", false},
        {"application/json;;x", false},
        {"", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(json_content_type_accepted(c.value), c.accepted) << (c.value ? *c.value : "(none)");
    }
}

TEST(AgentUiFiles, PathStaysInsideTheFolder)
{
    // Each expected file is this folder joined with the decoded path of the target.
    const std::filesystem::path folder = "/ui";
    struct Case {
        const char* target;
        std::optional<std::filesystem::path> file;
    };
    // The query is dropped, doubled slashes collapse, and percent escapes decode into UTF-8 names.
    // A broken escape such as %zz stays literal, and "." segments are kept. nullopt is returned
    // for a ".." segment (also one built from %2e or %2f) and for a name starting with "..". The
    // same holds for a backslash, raw or as %5c, a decoded NUL, an escape that is not valid UTF-8
    // (%ff), and an absolute-form target.
    const Case cases[] = {
        {"/", "/ui/"},
        {"/img/", "/ui/img/"},
        {"/img//a.png", "/ui/img/a.png"},
        {"/app.js", "/ui/app.js"},
        {"/app.js?v=2", "/ui/app.js"},
        {"/img/logo%20big.png", "/ui/img/logo big.png"},
        {"/%D0%B6.txt", "/ui/ж.txt"},
        {"/a%zz", "/ui/a%zz"},
        {"/./x", "/ui/./x"},
        {"/%2e%2e/x", std::nullopt},
        {"/..%2fsecret", std::nullopt},
        {"/../secret", std::nullopt},
        {"/img/..", std::nullopt},
        {"/..hidden", std::nullopt},
        {"/a%5c..%5csecret", std::nullopt},
        {"/a\\b", std::nullopt},
        {"/x%00.html", std::nullopt},
        {"/%ff", std::nullopt},
        {"http://127.0.0.1:9980/", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ui_file_path(folder, c.target), c.file) << c.target;
    }
}

TEST(AgentUiFiles, ContentTypesAndDates)
{
    // The type follows the last extension without regard to case (logo.PNG). An unknown extension
    // or a missing one gives application/octet-stream.
    EXPECT_EQ(ui_content_type("index.html"), "text/html");
    EXPECT_EQ(ui_content_type("a/style.css"), "text/css");
    EXPECT_EQ(ui_content_type("app.js"), "text/javascript");
    EXPECT_EQ(ui_content_type("logo.PNG"), "image/png");
    EXPECT_EQ(ui_content_type("config.json"), "application/json");
    EXPECT_EQ(ui_content_type("icon.svg"), "image/svg+xml");
    EXPECT_EQ(ui_content_type("favicon.ico"), "image/x-icon");
    EXPECT_EQ(ui_content_type("archive.zip"), "application/octet-stream");
    EXPECT_EQ(ui_content_type("README"), "application/octet-stream");
    // http_date takes seconds since the Unix epoch and writes the fixed GMT form used in
    // Last-Modified.
    EXPECT_EQ(http_date(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
}

TEST(AgentRejections, ChoiceFollowsTheRules)
{
    // A default Rejection is plain not-found, chosen only when nothing else was recorded.
    const Rejection not_found{};
    const Rejection method{405, "HTTP method not allowed"};
    const Rejection media{415, "The request's content-type is not supported"};
    const Rejection body{400, "Request body deserialize error: a"};
    const Rejection second_body{400, "Request body deserialize error: b"};
    const Rejection forbidden{403, "file perimission error"};
    struct Case {
        const char* name;
        std::vector<Rejection> rejections;
        Rejection chosen;
    };
    // 405 beats not-found, a 400 beats a 405 that follows it, and 415 beats both 400 and 405. The
    // file error's 403 beats a 400. Among equal statuses the one recorded first wins.
    const Case cases[] = {
        {"all not found", {not_found, not_found}, not_found},
        {"405 beats not found", {not_found, method, not_found}, method},
        {"400 beats a later 405", {body, method}, body},
        {"415 beats 400", {body, media, method}, media},
        {"earlier of equal statuses", {not_found, body, second_body}, body},
        {"file error beats 400", {body, forbidden}, forbidden},
    };
    for (const auto& c : cases) {
        const auto chosen = choose_rejection(c.rejections);
        EXPECT_EQ(chosen.status, c.chosen.status) << c.name;
        EXPECT_EQ(chosen.text, c.chosen.text) << c.name;
    }
}

TEST(AgentChannels, NextNumberCountsOnlyThePlatformsKeys)
{
    // The result is one past the largest number after "telegram_": keys 1 and 3 give 4. telegram_x
    // has no number, and vk_1 belongs to another platform.
    EXPECT_EQ(next_channel_number({"telegram_1", "telegram_3", "telegram_x", "vk_1"}, "telegram"), 4u);
    EXPECT_EQ(next_channel_number({}, "telegram"), 1u);
    // A leading + and leading zeros still parse: +5 and 007 read as 5 and 7, so the next number is
    // 8.
    EXPECT_EQ(next_channel_number({"telegram_+5", "telegram_007"}, "telegram"), 8u);
    // An empty suffix, a negative one, one past the 32-bit range and one with a second underscore
    // are not numbers, so nothing counts and the result is 1.
    EXPECT_EQ(next_channel_number({"telegram_", "telegram_-1", "telegram_4294967296", "telegram_1_2"}, "telegram"),
              1u);
    // The prefix is the name plus its underscore. my_site_2 counts and gives 3, and the bare key
    // "telegram" is no match.
    EXPECT_EQ(next_channel_number({"my_site_2", "telegram"}, "my_site"), 3u);
    // The platform name is compared as given, case included, so "Telegram" finds no keys.
    EXPECT_EQ(next_channel_number({"telegram_2"}, "Telegram"), 1u);  // the caller prepares the name
    // The number after the largest one does not wrap to 0.
    EXPECT_EQ(next_channel_number({"vk_4294967295"}, "vk"), 4294967296u);

    // A lone sign and a trailing space are refused. 4294967295 is still read, so the 32-bit
    // maximum is the largest accepted suffix.
    EXPECT_EQ(parse_channel_number("+"), std::nullopt);
    EXPECT_EQ(parse_channel_number("4294967295"), 4294967295u);
    EXPECT_EQ(parse_channel_number("1 "), std::nullopt);
}

TEST(AgentPublish, OverallStatusIsErrorOnlyWhenEveryChannelFailed)
{
    // The result is "error" only when the list is non-empty and every entry is "error". An empty
    // list counts as success.
    EXPECT_EQ(overall_publish_status({}), "success");
    EXPECT_EQ(overall_publish_status({"error", "error"}), "error");
    EXPECT_EQ(overall_publish_status({"error", "sent", "error"}), "success");
    EXPECT_EQ(overall_publish_status({"sent"}), "success");
}

TEST(AgentLogin, ResponseLineNamesOnlyTheKeys)
{
    // Only the object's keys are printed, sorted and quoted, with escapes such as \n kept escaped.
    // Values such as the token never appear, and a non-object gives None.
    EXPECT_EQ(answer_keys_text(json::Value{{"token", "secret"}, {"detail", "x"}}), R"(Some(["detail", "token"]))");
    EXPECT_EQ(answer_keys_text(json::Value::object()), "Some([])");
    EXPECT_EQ(answer_keys_text(json::Value("text")), "None");
    EXPECT_EQ(answer_keys_text(json::Value{{"a\nb", 1}}), R"(Some(["a\nb"]))");
}

}  // namespace
}  // namespace vestral
