// The bridge without a window: the run's key, the ACL of the desktop
// configuration, and where a call goes.

#include "main/app_context.h"
#include "shell/url_opener.h"

#include "bridge.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace shell {
namespace {

// Default page address for send(); page_origin() classifies it as Local, so calls sent with it
// pass the origin check and only the key and the ACL decide.
constexpr const char* k_page = "shell://localhost/index.html";

// Collects the one answer a call gets.
struct Outcome {
    // The slot sits behind a shared_ptr because the resolver's lambda holds its own copy of the
    // pointer. Moving the Outcome out of send() therefore leaves the resolver writing into the
    // same optional that answer() reads.
    std::shared_ptr<std::optional<Answer>> slot = std::make_shared<std::optional<Answer>>();
    Resolver resolver{[slot = slot](Answer value) { *slot = std::move(value); }};

    const std::optional<Answer>& answer() const { return *slot; }
    // std::get throws if the answer is a Json value, so call this only on calls expected to be
    // rejected. With no answer yet it returns a placeholder, so a failing EXPECT_EQ prints
    // readable text.
    std::string error() const { return answer() ? std::get<std::string>(*answer()) : "<no answer>"; }
};

// Builds the ACL from the generated app context, using a lookup that finds nothing for every name,
// plus the url_opener plugin. EXPECT_TRUE is used instead of ASSERT_TRUE because gtest's ASSERT
// macros only work in functions returning void.
Acl desktop_acl()
{
    auto acl = Acl::resolve(vestral::generate_app_context([](std::string_view) { return std::nullopt; }),
                            {url_opener::init()});
    EXPECT_TRUE(acl) << acl.error();
    return *acl;
}

// Each granted command passes only when both conditions hold: the window is "main" and the page is
// Local. Names are matched exactly, so the upper-case "OB_LOGIN" and the empty name are refused.
TEST(Acl, GrantsTheTwoCommandsAndOpenToTheMainWindowsOwnPages)
{
    const Acl acl = desktop_acl();
    for (const char* command : {"ob_login", "client_log", "plugin:shell|open"}) {
        EXPECT_TRUE(acl.check("main", PageOrigin::Local, command)) << command;
        EXPECT_FALSE(acl.check("main", PageOrigin::Remote, command)) << command;
        EXPECT_FALSE(acl.check("other", PageOrigin::Local, command)) << command;
    }
    for (const char* command : {"get_key", "plugin:shell|execute", "plugin:notification|notify", "OB_LOGIN", ""}) {
        EXPECT_FALSE(acl.check("main", PageOrigin::Local, command)) << command;
    }
    EXPECT_EQ(acl.check("main", PageOrigin::Local, "get_key").error(), "command get_key not allowed on window \"main\"");
}

// A fresh context is built on each pass, so exactly one unknown reference is added to the first
// capability. Resolve must fail and name both that reference and the capability.
TEST(Acl, RefusesAConfigurationThatNamesAnUnknownPermission)
{
    for (const char* reference : {"allow-everything", "shell:allow-execute", "fs:default"}) {
        Context context = vestral::generate_app_context({});
        context.capabilities.front().permissions.push_back(reference);
        const auto acl = Acl::resolve(context, {url_opener::init()});
        ASSERT_FALSE(acl) << reference;
        EXPECT_EQ(acl.error(), std::string("unknown permission `") + reference + "` in capability `default`");
    }
}

// Local means the shell scheme with the host exactly "localhost", with or without a path. Hosts
// that only start with "localhost", the https scheme, the empty string and about:blank are all
// Remote.
TEST(Acl, OnlyTheShellsOwnOriginIsLocal)
{
    for (const char* uri : {"shell://localhost/index.html", "shell://localhost/", "shell://localhost"}) {
        EXPECT_EQ(page_origin(uri), PageOrigin::Local) << uri;
    }
    for (const char* uri : {"shell://localhost.example/", "shell://localhostx/", "https://localhost/",
                            "http://127.0.0.1:9980/", "", "about:blank"}) {
        EXPECT_EQ(page_origin(uri), PageOrigin::Remote) << uri;
    }
}

class BridgeDispatch : public ::testing::Test {
protected:
    void SetUp() override
    {
        Plugin opener = url_opener::init();
        // The replaced handle records the command name without its "plugin:shell|" prefix, so open
        // arrives as "open". It then answers "opened", so no address is ever really opened.
        opener.handle = [this](const PluginCall& call) {
            plugin_calls.push_back(call.command);
            call.invoke.resolver.resolve("opened");
        };
        // Every call that reaches the program is recorded as "command args-json". Returning false
        // for anything but client_log makes the bridge reject that call as "command … not found".
        // Returning true after resolve(nullptr) marks client_log as handled.
        bridge.emplace("k3y", desktop_acl(),
                       [this](const Invoke& call) {
                           handled.push_back(call.command + " " + call.args.dump());
                           if (call.command != "client_log") {
                               return false;
                           }
                           call.resolver.resolve(nullptr);
                           return true;
                       },
                       std::vector<Plugin>{opener});
    }

    Outcome send(const std::string& message, const std::string& page = k_page)
    {
        Outcome outcome;
        // Every call is sent as if from window "main"; only the page address varies between tests.
        bridge->dispatch(message, CallSite{.window_label = "main", .page_uri = page}, outcome.resolver);
        return outcome;
    }

    std::optional<Bridge> bridge;
    std::vector<std::string> handled;
    std::vector<std::string> plugin_calls;
};

TEST_F(BridgeDispatch, AGrantedCallWithTheKeyReachesTheProgram)
{
    const Outcome outcome = send(R"({"key":"k3y","cmd":"client_log","args":{"message":"hi"}})");
    ASSERT_TRUE(outcome.answer());
    EXPECT_EQ(std::get<Json>(*outcome.answer()), nullptr);
    // The args reach the handler as the compact dump of the parsed JSON object.
    EXPECT_EQ(handled, std::vector<std::string>{R"(client_log {"message":"hi"})"});
}

TEST_F(BridgeDispatch, CallsWithoutTheKeyOrAGrantNeverReachTheProgram)
{
    // The first five messages share one error: no key, wrong letter case, one extra character, a
    // number instead of a string, and text that is not JSON. So the key must match exactly, and
    // unparsable input is not told apart from a wrong key. A correct key with no cmd gets its own
    // error, so the key is checked before the command name.
    const std::pair<std::string, std::string> refused[] = {
        {R"({"cmd":"client_log","args":{"message":"hi"}})", "the call does not come from a page of this application"},
        {R"({"key":"k3Y","cmd":"client_log","args":{}})", "the call does not come from a page of this application"},
        {R"({"key":"k3y0","cmd":"client_log","args":{}})", "the call does not come from a page of this application"},
        {R"({"key":7,"cmd":"client_log","args":{}})", "the call does not come from a page of this application"},
        {"not json", "the call does not come from a page of this application"},
        {R"({"key":"k3y","args":{}})", "the call names no command"},
        {R"({"key":"k3y","cmd":"get_key","args":{}})", "command get_key not allowed on window \"main\""},
        {R"({"key":"k3y","cmd":"plugin:shell|execute","args":{}})",
         "command plugin:shell|execute not allowed on window \"main\""},
    };
    for (const auto& [message, error] : refused) {
        EXPECT_EQ(send(message).error(), error) << message;
    }
    // A granted command with a correct key still fails from a Remote page, and the error text says
    // so.
    EXPECT_EQ(send(R"({"key":"k3y","cmd":"client_log","args":{}})", "https://example.com/").error(),
              "command client_log not allowed on window \"main\" for a page outside the application");
    // No refused call reached either the program's handler or the plugin.
    EXPECT_TRUE(handled.empty());
    EXPECT_TRUE(plugin_calls.empty());
}

TEST_F(BridgeDispatch, AGrantedCommandTheProgramDoesNotHandleIsNotFound)
{
    // ob_login is granted, but the fixture's handler returns false for it. The bridge therefore
    // reports it as not found, after having consulted the handler once.
    EXPECT_EQ(send(R"({"key":"k3y","cmd":"ob_login","args":{}})").error(), "command ob_login not found");
    EXPECT_EQ(handled.size(), 1u);
}

TEST_F(BridgeDispatch, PluginCommandsGoToThePlugin)
{
    const Outcome outcome = send(R"({"key":"k3y","cmd":"plugin:shell|open","args":{"path":"https://a.b"}})");
    EXPECT_EQ(std::get<Json>(*outcome.answer()), "opened");
    // The plugin receives the bare command name, and its answer becomes the call's Json answer.
    EXPECT_EQ(plugin_calls, std::vector<std::string>{"open"});
    EXPECT_TRUE(handled.empty());
}

TEST_F(BridgeDispatch, ThePageScriptCarriesTheKeyAndNoNotificationMember)
{
    // The script embeds the key as a string literal and a member for the shell plugin. With no
    // notification plugin given to the bridge, the word "notification" never appears.
    const std::string script = bridge->page_script();
    EXPECT_NE(script.find("const key = \"k3y\";"), std::string::npos);
    EXPECT_NE(script.find("bridge[\"shell\"]"), std::string::npos);
    EXPECT_EQ(script.find("notification"), std::string::npos);
}

TEST(BridgeKey, IsSixteenRandomBytesInHex)
{
    // The key can fail to be drawn, hence the optional. Sixteen bytes give 32 lower-case hex
    // digits, and two draws are expected to differ.
    const auto first = draw_bridge_key();
    const auto second = draw_bridge_key();
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->size(), 32u);
    EXPECT_EQ(first->find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_NE(*first, *second);
}

// The first scope's resolve(1) wins, and reject("late") adds nothing. The second scope's resolver
// is destroyed unanswered and delivers a rejection itself. That leaves exactly two answers.
TEST(Resolver, TheFirstAnswerWinsAndALostCallIsRejected)
{
    std::vector<Answer> answers;
    {
        Resolver resolver([&](Answer answer) { answers.push_back(std::move(answer)); });
        resolver.resolve(1);
        resolver.reject("late");
    }
    {
        Resolver dropped([&](Answer answer) { answers.push_back(std::move(answer)); });
    }
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_EQ(std::get<Json>(answers[0]), 1);
    EXPECT_EQ(std::get<std::string>(answers[1]), "the command gave no answer");
}

TEST(UrlOpener, OpensOnlyPlainAddressesThatMatchItsPattern)
{
    const std::string pattern = "the address does not match the allowed pattern " + std::string(url_opener::k_pattern);
    const std::string control = "the address holds a control character or white space";
    const std::pair<const char*, std::string> cases[] = {
        {"https://orbenna.com/register", ""},
        {"http://127.0.0.1:9980/", ""},
        {"https://a.b", ""},
        {"https://ab", ""},
        {"https://t.me/BotFather?start=1#top", ""},
        {"https://xn--e1afmkfd.xn--p1ai/", ""},
        {"http://[::1]:8080/", pattern},
        {"mailto:user@example.com", ""},
        {"tel:88005553535", ""},
        {"https://a.example/%0Afile", ""},
        // A line feed, a tab, a blank, a no-break space, a right-to-left
        // override: the desktop would see another address than the page.
        {"https://a.example/\nfile:///etc/passwd", control},
        {"https://a.example/\tx", control},
        {"https://a.example/ x", control},
        {"https://a.example/\u00a0x", control},
        {"https://a.example/\u202egpj.exe", control},
        {"https://a.example/\x7f", control},
        {"https://a.example/\xff", "the address is not valid UTF-8"},
        // The pattern sees a host that is really a user part.
        {"http://a.example@file:///etc/passwd", "the address names a user before its host"},
        {"https://orbenna.com:x@evil.example/", "the address names a user before its host"},
        {"https://a%40evil.example/", "the address does not name its host plainly"},
        {"https://a.b%2F.c/", "the address does not name its host plainly"},
        // GLib's own text follows the prefix.
        {"https://a.example:99999/", "the address is not a valid URL: "},
        {"https://", pattern},
        {"https://a", pattern},
        {"https://.example.com", pattern},
        {"tel:+78005553535", pattern},
        {"mailto:", pattern},
        {"javascript:alert(1)", pattern},
        {"file:///etc/passwd", pattern},
        {"ftp://example.com", pattern},
        {" https://a.b", control},
        {"HTTPS://EXAMPLE.COM", pattern},
        {"shell://localhost/index.html", pattern},
        {"", pattern},
    };
    for (const auto& [address, error] : cases) {
        const auto checked = url_opener::check(address);
        const std::string got = checked ? std::string() : checked.error();
        // An expected error ending in ": " is only a prefix, because GLib's parse message follows
        // it. An empty expected error never ends that way, so acceptance is still compared
        // exactly.
        if (error.ends_with(": ")) {
            EXPECT_TRUE(got.starts_with(error)) << address << " -> " << got;
        } else {
            EXPECT_EQ(got, error) << address;
        }
    }
}

}  // namespace
}  // namespace shell
