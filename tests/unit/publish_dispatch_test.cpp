/*
 * Drives publish_to_platform end to end against a local HTTPS server that records every request
 * and answers every request with one success body. Each case stores channels in a scoped in-memory
 * credential store, then checks the outcome text and the first request's path. Together the cases
 * show how a designator is trimmed and case-folded, which stored account is read, which publisher
 * runs, and that a missing credential or extra stops before any request. SetUp points every
 * platform endpoint at the server, so no outside service is reached.
 */
#include "backend/platforms/mod.h"

#include "support/endpoints_fixture.h"
#include "support/mock_server.h"
#include "support/run_awaitable.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace vestral {
namespace {

using test_support::MockReply;
using test_support::MockServer;
using test_support::RecordedRequest;
using test_support::run_awaitable;
using test_support::ScopedEndpoints;

// The store's error for an absent account; dispatch prefixes it with the platform name and " not
// configured: ".
const std::string k_no_entry = "Failed to read: No matching entry found in secure storage";

struct StoredChannel {
    std::string account;
    std::string api_key;
    // Stored as the channel's extra; nullopt stores none, which publishers that need it report as
    // empty.
    std::optional<std::string> extra;
};

struct DispatchCase {
    const char* designator;
    std::vector<StoredChannel> stored;
    std::string expected;  // "sent" or "error: ..."
    std::string target;    // the first request's path, empty when none may be sent
    // Expected request count when target is set; only threads sends two, creating and then
    // publishing.
    std::size_t requests = 1;
};

class PublishDispatch : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Points each platform's endpoint at the local server for this fixture's lifetime.
        m_endpoints.point_all_at(m_server.base_url());
        // The body carries both ok and id, so one reply satisfies every publisher, the threads
        // creation step included.
        m_server.set_handler([](const RecordedRequest&) {
            return MockReply{.status = 200, .body = R"({"ok":true,"id":"c1"})"};
        });
    }

    // Runs the coroutine to completion with no reservation and flattens the outcome to "sent" or
    // "error: " plus its text.
    std::string publish(const std::string& designator, const PublishRequest& post)
    {
        const PublishOutcome outcome = run_awaitable(publish_to_platform(designator, post, nullptr));
        return outcome ? *outcome : "error: " + outcome.error();
    }

    ScopedEndpoints m_endpoints;
    MockServer m_server{MockServer::Mode::Https};
};

TEST_F(PublishDispatch, ChoosesPublisherAndCredentialsByDesignator)
{
    const std::string hook = m_server.base_url() + "/hook";
    // The designator is trimmed and lower-cased. A bare name finds a _1 account or a bare one, a
    // numbered name reads only that account, and each name reads only its own accounts, so dzen
    // ignores zen_1 and site ignores website_1. Credentials are looked up before the platform is
    // recognised, so an unknown name with nothing stored reports not configured. The name is the
    // part before the underscore, which is empty for _x.
    const DispatchCase cases[] = {
        {" Telegram \t", {{"telegram_1", "t1", "42"}}, "sent", "/bott1/sendMessage"},
        {"TELEGRAM", {{"telegram", "legacy", "42"}}, "sent", "/botlegacy/sendMessage"},
        {"Telegram_2", {{"telegram_1", "t1", "42"}, {"telegram_2", "t2", "43"}}, "sent",
         "/bott2/sendMessage"},
        {"telegram_2", {{"telegram_1", "t1", "42"}, {"telegram", "legacy", "42"}},
         "error: telegram not configured: " + k_no_entry, ""},
        {"telegram", {{"telegram_1", "t1", std::nullopt}},
         "error: Telegram chat_id (extra) is empty", ""},
        {"vk", {{"vk_1", "v", std::nullopt}}, "error: VK group_id (extra) is empty", ""},
        {"max", {{"max_1", "m", "7"}}, "sent", "/botm/sendMessage"},
        {"zen", {{"zen_1", "z", std::nullopt}}, "sent", "/v1/posts"},
        {"dzen", {{"dzen_1", "z", ""}}, "sent", "/v1/posts"},
        {"dzen", {{"zen_1", "z", ""}}, "error: dzen not configured: " + k_no_entry, ""},
        {"youtube", {{"youtube_1", "y", "UC"}}, "sent", "/youtube/v3/communityPosts"},
        {"threads_3", {{"threads_3", "t", "5"}}, "sent", "/v1.0/5/threads", 2},
        {"website", {{"website_1", hook, std::nullopt}}, "sent", "/hook"},
        {"site", {{"site_1", hook, "tok"}}, "sent", "/hook"},
        {"site", {{"website_1", hook, "tok"}}, "error: site not configured: " + k_no_entry, ""},
        {"blog", {}, "error: blog not configured: " + k_no_entry, ""},
        {"BLOG", {{"blog_1", "b", "x"}}, "error: Unknown platform: blog", ""},
        {"_x", {{"_x", "k", "x"}}, "error: Unknown platform: ", ""},
        {"_x", {}, "error:  not configured: " + k_no_entry, ""},
    };
    PublishRequest post;
    post.title = "T";
    post.text = "x";
    for (const auto& c : cases) {
        // A fresh store per case, so one case's channels never satisfy the next.
        const test::ScopedMemoryStore store;
        for (const auto& channel : c.stored) {
            ASSERT_TRUE(test::store_test_channel(channel.account, channel.api_key, channel.extra));
        }
        // Clears the recorded requests so the checks below see only this case's.
        m_server.clear();
        const std::string outcome = publish(c.designator, post);
        EXPECT_EQ(outcome, c.expected) << c.designator;
        const auto requests = m_server.requests();
        // An empty target means the publisher must fail before sending anything.
        if (c.target.empty()) {
            EXPECT_TRUE(requests.empty()) << c.designator;
        } else {
            // Stops the test rather than index past the recorded list.
            ASSERT_EQ(requests.size(), c.requests) << c.designator;
            EXPECT_EQ(requests[0].target, c.target) << c.designator;
        }
    }
}

TEST_F(PublishDispatch, EmptyDesignatorIsTheUnknownPlatform)
{
    const test::ScopedMemoryStore store;
    // Blanks trim to an empty designator, which is looked up under the name unknown; only the
    // prefix of the store's message is pinned.
    const std::string outcome = publish("  ", PublishRequest{});
    EXPECT_TRUE(outcome.starts_with("error: unknown not configured: Failed to read: ")) << outcome;
}

TEST_F(PublishDispatch, PublishesEmptyTitleAndTextUnchanged)
{
    const test::ScopedMemoryStore store;
    ASSERT_TRUE(test::store_test_channel("youtube_1", "y", "UC"));
    PublishRequest post;
    post.publish_id = "p";
    post.summary = "ignored";
    EXPECT_EQ(publish("youtube", post), "sent");
    const auto requests = m_server.requests();
    ASSERT_EQ(requests.size(), 1u);
    // publish_id and summary do not appear in the body, and an empty title and text still leave
    // the two-newline separator between them.
    EXPECT_EQ(requests[0].body, R"({"snippet":{"channelId":"UC","text":"\n\n"}})");
}

TEST_F(PublishDispatch, UndecryptableCredentialsAreNotConfigured)
{
    const test::ScopedMemoryStore store;
    // A stored key the store cannot decrypt counts as not configured, so no request goes out.
    ASSERT_TRUE(test::store_test_channel("vk_1", "vl1:not-a-vault-text", "1"));
    const std::string outcome = publish("vk", PublishRequest{});
    EXPECT_TRUE(outcome.starts_with("error: vk not configured: ")) << outcome;
    EXPECT_TRUE(m_server.requests().empty());
}

}  // namespace
}  // namespace vestral
