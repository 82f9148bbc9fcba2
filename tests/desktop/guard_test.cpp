// Hand-offs onto the main loop and failures at the shell's C callbacks,
// without a window.

#include "main/app_context.h"
#include "shell/url_opener.h"

#include "bridge.h"
#include "guard.h"
#include "scheme.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace shell {
namespace {

// Records what the shell reports while a test runs.
class Reported : public ::testing::Test {
protected:
    void SetUp() override
    {
        set_failure_reporter([this](std::string_view where, std::string_view message) {
            failures.push_back(std::string(where) + ": " + std::string(message));
        });
    }
    void TearDown() override { set_failure_reporter(nullptr); }

    std::vector<std::string> failures;
};

using DispatchToMain = Reported;

TEST_F(DispatchToMain, AHandOffFromAnotherThreadWaitsForTheLoopEvenWhenNobodyOwnsTheContext)
{
    // The default context of this test process is owned by nobody: the case
    // in which g_main_context_invoke would run the work on the caller's thread.
    for (GMainContext* context : {g_main_context_default(), g_main_context_new()}) {
        ASSERT_FALSE(g_main_context_is_owner(context));
        std::atomic<bool> ran{false};
        std::thread::id ran_on;
        std::thread worker([&] {
            dispatch_to_main(context, "a test hand-off", [&] {
                ran_on = std::this_thread::get_id();
                ran = true;
            });
        });
        worker.join();
        EXPECT_FALSE(ran) << "the work ran at once on the calling thread";

        while (g_main_context_iteration(context, FALSE)) {
        }
        EXPECT_TRUE(ran);
        EXPECT_EQ(ran_on, std::this_thread::get_id());
        if (context != g_main_context_default()) {
            g_main_context_unref(context);
        }
    }
}

TEST_F(DispatchToMain, EvenOnTheLoopsOwnThreadTheWorkIsQueued)
{
    GMainContext* context = g_main_context_new();
    ASSERT_TRUE(g_main_context_acquire(context));
    bool ran = false;
    dispatch_to_main(context, "a test hand-off", [&] { ran = true; });
    EXPECT_FALSE(ran);
    g_main_context_iteration(context, FALSE);
    EXPECT_TRUE(ran);
    g_main_context_release(context);
    g_main_context_unref(context);
}

TEST_F(DispatchToMain, AWorkThatThrowsIsReportedAndTheLoopGoesOn)
{
    GMainContext* context = g_main_context_new();
    bool later = false;
    dispatch_to_main(context, "the reply to a page call", [] { throw std::runtime_error("reply failed"); });
    dispatch_to_main(context, "a test hand-off", [&] { later = true; });
    while (g_main_context_iteration(context, FALSE)) {
    }
    EXPECT_TRUE(later);
    EXPECT_EQ(failures, std::vector<std::string>{"the reply to a page call: reply failed"});
    g_main_context_unref(context);
}

// Collects the one answer a call gets.
struct Outcome {
    std::shared_ptr<std::optional<Answer>> slot = std::make_shared<std::optional<Answer>>();
    Resolver resolver{[slot = slot](Answer value) { *slot = std::move(value); }};

    std::string error() const
    {
        return *slot && std::holds_alternative<std::string>(**slot) ? std::get<std::string>(**slot) : "<no rejection>";
    }
};

using ThrowingCallbacks = Reported;

TEST_F(ThrowingCallbacks, AHandlerOrPluginThatThrowsRejectsItsCallWithALogLine)
{
    auto acl = Acl::resolve(vestral::generate_app_context([](std::string_view) { return std::nullopt; }),
                            {url_opener::init()});
    ASSERT_TRUE(acl) << acl.error();
    Plugin opener = url_opener::init();
    opener.handle = [](const PluginCall&) { throw std::logic_error("plugin broke"); };
    const Bridge bridge("k3y", *acl, [](const Invoke&) -> bool { throw std::runtime_error("handler broke"); },
                        {opener});

    Outcome command, plugin;
    bridge.dispatch(R"({"key":"k3y","cmd":"client_log","args":{}})",
                    CallSite{.window_label = "main", .page_uri = "shell://localhost/index.html"}, command.resolver);
    bridge.dispatch(R"({"key":"k3y","cmd":"plugin:shell|open","args":{"path":"https://a.b"}})",
                    CallSite{.window_label = "main", .page_uri = "shell://localhost/index.html"}, plugin.resolver);
    EXPECT_EQ(command.error(), "the command failed inside the application");
    EXPECT_EQ(plugin.error(), "the command failed inside the application");
    EXPECT_EQ(failures,
              (std::vector<std::string>{"the command handler: handler broke", "the command handler: plugin broke"}));
}

TEST_F(ThrowingCallbacks, AFileLookupThatThrowsIsA500Reply)
{
    const AssetLookup broken = [](std::string_view) -> std::optional<std::string> {
        throw std::runtime_error("resource broke");
    };
    const SchemeReply reply = answer_request("shell://localhost/index.html", broken);
    EXPECT_EQ(reply.status, 500u);
    EXPECT_EQ(reply.content_type, "text/plain");
    EXPECT_EQ(failures, std::vector<std::string>{"the shell scheme's request callback: resource broke"});

    const AssetLookup page = [](std::string_view key) -> std::optional<std::string> {
        return key == "/index.html" ? std::optional<std::string>("page") : std::nullopt;
    };
    EXPECT_EQ(answer_request("shell://localhost/status", page).status, 200u);
    EXPECT_EQ(answer_request("shell://localhost/status", page).content, "page");
    EXPECT_EQ(answer_request("shell://elsewhere/index.html", page).status, 404u);
}

}  // namespace
}  // namespace shell
