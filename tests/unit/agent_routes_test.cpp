// The handlers of the key, status, client-log and channel routes, on the
// in-memory secret store and a temporary HOME.

#include "backend/json/reader.h"
#include "backend/security_service/channels.h"
#include "backend/security_service/device_config.h"
#include "backend/security_service/memory_store.h"
#include "backend/security_service/vault.h"
#include "backend/webhook/routes.h"
#include "support/agent_harness.h"
#include "support/endpoints_fixture.h"
#include "support/run_awaitable.h"

#include <gtest/gtest.h>

#include <thread>

namespace vestral {
namespace {

using test_support::run_awaitable;

class AgentRoutesTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        set_secret_store(m_store);
        m_endpoints.set([](Endpoints& table) { table.lan_probe = "127.0.0.1:9"; });
    }

    json::Value reply_json(const AgentReply& reply)
    {
        EXPECT_EQ(reply.status, 200u);
        EXPECT_EQ(reply.content_type, "application/json");
        auto value = json::read_value(reply.body);
        EXPECT_TRUE(value) << reply.body;
        return value ? *value : json::Value();
    }

    std::shared_ptr<MemoryStore> m_store = std::make_shared<MemoryStore>();
    test_support::TempHome m_home;
    test_support::ConsoleCapture m_console;
    test_support::ScopedEndpoints m_endpoints;
};

TEST_F(AgentRoutesTest, SavedKeyReadsBackAndDeletes)
{
    const AgentReply saved = save_key_route({.platform = "Telegram", .api_key = "123:bot", .extra = "@chat"});
    EXPECT_EQ(saved.body, R"({"status":"ok","platform":"Telegram","message":"Key saved successfully"})");
    EXPECT_EQ(m_console.lines(), std::vector<std::string>{"🔑 Ключ сохранён для платформы: Telegram"});

    // Stored under the channel key, both values sealed by the vault.
    const auto stored = m_store->peek("telegram_1");
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->find("123:bot"), std::string::npos);
    EXPECT_TRUE(stored->starts_with(R"({"platform":"telegram_1","api_key":"vl1:)")) << *stored;
    EXPECT_EQ(load_channels_index(), std::vector<std::string>{"telegram_1"});

    const std::string plain = R"({"platform":"telegram_1","api_key":"123:bot","extra":"@chat"})";
    EXPECT_EQ(read_key_route("telegram").body, plain);
    EXPECT_EQ(read_key_route("Telegram_1").body, plain);
    EXPECT_EQ(reply_json(read_key_route("telegram%5F1"))["status"], "error");

    const AgentReply deleted = delete_key_route("Telegram");
    EXPECT_EQ(deleted.body, R"({"status":"ok","platform":"Telegram","message":"Key deleted"})");
    EXPECT_EQ(m_console.lines().back(), "🗑 Ключ удалён для платформы: Telegram");
    EXPECT_FALSE(m_store->peek("telegram_1"));
    EXPECT_TRUE(load_channels_index().empty());

    const json::Value missing = reply_json(read_key_route("telegram_1"));
    EXPECT_EQ(missing.size(), 2u);
    EXPECT_TRUE(missing["message"].get<std::string>().starts_with("Failed to read: ")) << missing;

    EXPECT_EQ(delete_key_route("telegram_1").body,
              R"({"status":"error","platform":"telegram_1","message":"Failed to delete: No matching entry found in secure storage"})");
}

TEST_F(AgentRoutesTest, SaveKeepsValuesAsTheVaultGivesThem)
{
    save_key_route({.platform = "", .api_key = "", .extra = ""});
    EXPECT_EQ(m_store->peek("unknown_1"), R"({"platform":"unknown_1","api_key":"","extra":null})");
    EXPECT_EQ(load_channels_index(), std::vector<std::string>{"unknown_1"});

    save_key_route({.platform = "vk_2", .api_key = "vl1:already", .extra = " "});
    const auto stored = m_store->peek("vk_2");
    ASSERT_TRUE(stored);
    EXPECT_TRUE(stored->starts_with(R"({"platform":"vk_2","api_key":"vl1:already","extra":"vl1:)")) << *stored;

    save_key_route({.platform = "zen", .api_key = "k", .extra = std::nullopt});
    EXPECT_EQ(read_key_route("zen_1").body, R"({"platform":"zen_1","api_key":"k","extra":null})");

    // Saving a channel again replaces its record and leaves the index alone.
    save_key_route({.platform = "zen", .api_key = "k2", .extra = "x"});
    EXPECT_EQ(read_key_route("zen").body, R"({"platform":"zen_1","api_key":"k2","extra":"x"})");
    EXPECT_EQ(load_channels_index(), (std::vector<std::string>{"unknown_1", "vk_2", "zen_1"}));
}

TEST_F(AgentRoutesTest, KeyRouteFailures)
{
    m_store->inject_failure(StoreOp::Open, "vk_1", platform_failure_error("bus gone"));
    EXPECT_EQ(save_key_route({.platform = "VK", .api_key = "k", .extra = std::nullopt}).body,
              R"({"status":"error","platform":"VK","message":"Failed to create keyring entry: Platform secure storage failure: bus gone"})");
    EXPECT_EQ(delete_key_route("vk").body,
              R"({"status":"error","platform":"vk","message":"Failed to open keyring: Platform secure storage failure: bus gone"})");

    m_store->inject_failure(StoreOp::Set, "max_1", platform_failure_error("locked"));
    EXPECT_EQ(save_key_route({.platform = "max", .api_key = "k", .extra = std::nullopt}).body,
              R"({"status":"error","platform":"max","message":"Failed to save: Platform secure storage failure: locked"})");
    EXPECT_TRUE(load_channels_index().empty());
    EXPECT_TRUE(m_console.lines().empty());

    // An index that cannot be written changes neither reply.
    m_store->inject_failure(StoreOp::Set, k_channels_index_account, platform_failure_error("full"));
    EXPECT_EQ(reply_json(save_key_route({.platform = "threads", .api_key = "k", .extra = std::nullopt}))["status"],
              "ok");
    m_store->clear_failures();
    ASSERT_TRUE(save_channels_index({"threads_1", "threads_1", "vk_1"}));
    m_store->inject_failure(StoreOp::Set, k_channels_index_account, platform_failure_error("full"));
    EXPECT_EQ(reply_json(delete_key_route("threads"))["message"], "Key deleted");
    m_store->clear_failures();

    // Every duplicate of the key leaves the index.
    save_key_route({.platform = "threads", .api_key = "k", .extra = std::nullopt});
    ASSERT_TRUE(save_channels_index({"threads_1", "vk_1", "threads_1"}));
    delete_key_route("threads_1");
    EXPECT_EQ(load_channels_index(), std::vector<std::string>{"vk_1"});
}

// A channel name reaches the store as an attribute value: one that is not
// UTF-8, holds a control character (the store's values end at a NUL, so
// "telegram_1\0evil" named the entry of telegram_1) or is of no sane length
// is refused before anything is read or written.
TEST_F(AgentRoutesTest, ChannelNamesTheStoreCannotTakeAreRefused)
{
    save_key_route({.platform = "telegram_1", .api_key = "kept", .extra = std::nullopt});
    const auto kept = m_store->peek("telegram_1");
    const auto index = load_channels_index();
    const std::size_t writes = m_store->write_count();
    const std::size_t lines = m_console.lines().size();

    const std::string invalid = "Attribute account is invalid: ";
    const std::string too_long = "Attribute 'account' is longer than platform limit of 128 chars";
    const struct {
        std::string name;
        std::string error;
    } cases[] = {
        {std::string("telegram_1\0evil", 15), invalid + "holds a control character"},
        {"vk_1\x1b[2J", invalid + "holds a control character"},
        {"vk\u0085_1", invalid + "holds a control character"},
        {"vk_\xff", invalid + "not valid UTF-8"},
        {"vk_" + std::string(126, '1'), too_long},
        {"vk_" + std::string(100'000, '1'), too_long},
    };
    for (const auto& c : cases) {
        const json::Value saved = reply_json(save_key_route({.platform = c.name, .api_key = "evil", .extra = std::nullopt}));
        EXPECT_EQ(saved["status"], "error") << c.error;
        EXPECT_EQ(saved["message"], "Failed to create keyring entry: " + c.error);
        const json::Value read = reply_json(read_key_route(c.name));
        EXPECT_EQ(read.size(), 2u) << c.error;
        EXPECT_EQ(read["message"], "Failed to read: " + c.error);
        const json::Value deleted = reply_json(delete_key_route(c.name));
        EXPECT_EQ(deleted["status"], "error") << c.error;
        EXPECT_EQ(deleted["message"], "Failed to open keyring: " + c.error);
    }
    EXPECT_EQ(m_store->write_count(), writes);
    EXPECT_EQ(m_store->peek("telegram_1"), kept);
    EXPECT_EQ(load_channels_index(), index);
    EXPECT_EQ(m_console.lines().size(), lines);

    // The longest name taken, in bytes: 128.
    const std::string longest = "vk_" + std::string(125, '1');
    EXPECT_EQ(reply_json(save_key_route({.platform = longest, .api_key = "k", .extra = std::nullopt}))["status"], "ok");
}

// The store's own entries sit under accounts of the form "__name__": no key
// route may read, overwrite or delete one, whatever case and blanks the name
// comes in, nor one of that form the store may use later.
TEST_F(AgentRoutesTest, StoreOwnEntriesAreOutOfReachOfTheKeyRoutes)
{
    save_key_route({.platform = "telegram_1", .api_key = "kept", .extra = std::nullopt});
    const auto master = m_store->peek(k_master_key_account);
    const auto index = m_store->peek(k_channels_index_account);
    ASSERT_TRUE(master);
    ASSERT_TRUE(index);
    const std::size_t writes = m_store->write_count();
    const std::size_t lines = m_console.lines().size();

    const struct {
        std::string name;
        std::string key;
    } cases[] = {
        {"__master_aes256__", "__master_aes256__"},
        {" __MASTER_AES256__ ", "__master_aes256__"},
        {"__channels_index__", "__channels_index__"},
        {"\t__Channels_Index__\n", "__channels_index__"},
        {"__later_entry__", "__later_entry__"},
    };
    for (const auto& c : cases) {
        const std::string reason = "Channel name " + c.key + " is reserved for the store's own entries";
        const AgentReply saved = save_key_route({.platform = c.name, .api_key = "x", .extra = "y"});
        EXPECT_EQ(saved.status, 400u) << c.name;
        EXPECT_EQ(json::read_value(saved.body).value(),
                  (json::Value{{"message", reason}, {"platform", c.name}, {"status", "error"}}));

        const AgentReply read = read_key_route(c.name);
        EXPECT_EQ(read.status, 400u) << c.name;
        EXPECT_EQ(read.body, R"({"message":")" + reason + R"(","status":"error"})");

        const AgentReply deleted = delete_key_route(c.name);
        EXPECT_EQ(deleted.status, 400u) << c.name;
        EXPECT_EQ(json::read_value(deleted.body).value(),
                  (json::Value{{"message", reason}, {"platform", c.name}, {"status", "error"}}));
    }
    EXPECT_EQ(m_store->peek(k_master_key_account), master);
    EXPECT_EQ(m_store->peek(k_channels_index_account), index);
    EXPECT_EQ(m_store->write_count(), writes);
    EXPECT_EQ(m_console.lines().size(), lines);
    EXPECT_EQ(read_key_route("telegram_1").body, R"({"platform":"telegram_1","api_key":"kept","extra":null})");

    // Names that only begin or end that way are channels like any other.
    for (const char* name : {"__telegram_1", "telegram_1__"}) {
        EXPECT_EQ(save_key_route({.platform = name, .api_key = "k", .extra = std::nullopt}).status, 200u) << name;
        EXPECT_EQ(reply_json(read_key_route(name))["api_key"], "k") << name;
        EXPECT_EQ(reply_json(delete_key_route(name))["status"], "ok") << name;
    }
}

// A store that cannot be read (locked, no service, the bus failing, any
// other failure the service answers) shows as such in the status and the
// channel lists, never as "nothing configured"; "no entry" and a value that
// does not decrypt stay "missing".
TEST_F(AgentRoutesTest, UnreachableStoreIsShownNotTakenForNoKeys)
{
    auto state = std::make_shared<AgentState>();
    save_key_route({.platform = "vk", .api_key = "k", .extra = std::nullopt});
    ASSERT_TRUE(m_store->set(k_keyring_service, "zen_1", R"({"platform":"zen_1","api_key":"vl1:AAAA","extra":null})"));
    const std::string locked = "Couldn't access platform secure storage: the collection is locked";
    m_store->inject_failure(StoreOp::Get, "telegram_1", no_storage_access_error("the collection is locked"));
    m_store->inject_failure(StoreOp::Get, "telegram", no_storage_access_error("the collection is locked"));

    const json::Value status = reply_json(run_awaitable(status_route(state)));
    EXPECT_EQ(status["status"], "error");
    EXPECT_EQ(status["message"], locked);
    EXPECT_EQ(status["platforms"][0], json::Value::parse(R"({"configured":false,"id":"telegram","status":"error"})"));
    EXPECT_EQ(status["platforms"][1], json::Value::parse(R"({"configured":true,"id":"vk","status":"ok"})"));
    EXPECT_EQ(status["platforms"][2], json::Value::parse(R"({"configured":false,"id":"zen","status":"missing"})"));
    EXPECT_EQ(status["platforms"][3]["status"], "missing");
    EXPECT_EQ(status["channels"], json::Value::array());
    EXPECT_EQ(status.size(), 14u);
    EXPECT_EQ(channels_route().body, R"({"channels":[],"message":")" + locked + R"(","status":"error"})");

    // A key read says which of its failures is the store's: only that one
    // carries the store's text beside the usual two members.
    EXPECT_EQ(read_key_route("telegram").body,
              R"({"message":"Failed to read: )" + locked + R"(","status":"error","store_error":")" + locked + R"("})");
    for (const char* own_fault : {"zen_1", "max_1"}) {
        const json::Value read = reply_json(read_key_route(own_fault));
        EXPECT_EQ(read["status"], "error") << own_fault;
        EXPECT_FALSE(read.contains("store_error")) << read;
    }

    // Everything locked: every platform is an error, and the index is not
    // rewritten by the listing.
    m_store->inject_failure(StoreOp::Get, std::nullopt, no_storage_access_error("the collection is locked"));
    const std::size_t writes = m_store->write_count();
    const json::Value all = reply_json(run_awaitable(status_route(state)));
    for (const auto& platform : all["platforms"]) {
        EXPECT_EQ(platform["status"], "error") << platform;
    }
    EXPECT_EQ(all["message"], locked);
    EXPECT_EQ(channels_route().body, R"({"channels":[],"message":")" + locked + R"(","status":"error"})");
    EXPECT_EQ(m_store->write_count(), writes);

    EXPECT_EQ(next_channel_route("vk").body, R"({"message":")" + locked + R"(","status":"error"})");

    // Any other failure of the store is no absence either.
    const std::string failed = "Platform secure storage failure: no such object";
    m_store->clear_failures();
    m_store->inject_failure(StoreOp::Get, "telegram_1", platform_failure_error("no such object"));
    const json::Value other = reply_json(run_awaitable(status_route(state)));
    EXPECT_EQ(other["status"], "error");
    EXPECT_EQ(other["message"], failed);
    EXPECT_EQ(other["platforms"][0]["status"], "error");
    EXPECT_EQ(other["platforms"][1]["status"], "ok");
    EXPECT_EQ(channels_route().body, R"({"channels":[],"message":")" + failed + R"(","status":"error"})");
    m_store->clear_failures();
    m_store->inject_failure(StoreOp::Get, k_channels_index_account, platform_failure_error("no such object"));
    EXPECT_EQ(next_channel_route("vk").body, R"({"message":")" + failed + R"(","status":"error"})");

    // Read again, the store answers as before.
    m_store->clear_failures();
    EXPECT_EQ(reply_json(run_awaitable(status_route(state)))["status"], "ok");
    EXPECT_EQ(channels_route().body, R"({"channels":["vk_1"],"status":"ok"})");
}

// Every vault text opens with the master key, so one that cannot be read or
// used makes the whole store unreadable: the status and the channel lists say
// so with the vault's text. Only a channel's own value that does not open
// under a good key is "missing".
TEST_F(AgentRoutesTest, UnusableMasterKeyIsAStoreErrorNotMissing)
{
    auto state = std::make_shared<AgentState>();
    save_key_route({.platform = "telegram_1", .api_key = "k", .extra = std::nullopt});
    save_key_route({.platform = "telegram_2", .api_key = "k", .extra = std::nullopt});
    // Channel 1 of VK is found by the listing's own scan, outside the index.
    save_key_route({.platform = "vk_1", .api_key = "k", .extra = std::nullopt});
    ASSERT_TRUE(remove_channel_from_index("vk_1"));
    ASSERT_TRUE(m_store->set(k_keyring_service, "zen_1", R"({"platform":"zen_1","api_key":"vl1:AAAA","extra":null})"));
    const auto good_key = m_store->peek(k_master_key_account);
    ASSERT_TRUE(good_key);

    const struct {
        std::string stored;
        std::string error;
    } cases[] = {
        {"{not base64}", "master key decode: Invalid symbol 123, offset 0."},
        {"AAAAAAAAAAAAAAAAAAAAAA==", "master key length invalid"},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(m_store->set(k_keyring_service, k_master_key_account, c.stored));
        const json::Value status = reply_json(run_awaitable(status_route(state)));
        EXPECT_EQ(status["status"], "error") << c.stored;
        EXPECT_EQ(status["message"], c.error);
        EXPECT_EQ(status["platforms"][0], json::Value::parse(R"({"configured":false,"id":"telegram","status":"error"})"));
        EXPECT_EQ(status["platforms"][1]["status"], "error");
        // A value too short to be opened fails before the key is read; a
        // platform without any entry has nothing to open.
        EXPECT_EQ(status["platforms"][2]["status"], "missing");
        EXPECT_EQ(status["platforms"][3]["status"], "missing");
        EXPECT_EQ(channels_route().body, R"({"channels":[],"message":")" + c.error + R"(","status":"error"})");
        EXPECT_EQ(next_channel_route("telegram").body, R"({"message":")" + c.error + R"(","status":"error"})");
        const json::Value read = reply_json(read_key_route("telegram_1"));
        EXPECT_EQ(read["message"], c.error);
        EXPECT_EQ(read["store_error"], c.error);
        // The damaged key is reported, never replaced.
        EXPECT_EQ(m_store->peek(k_master_key_account), c.stored);
    }
    m_store->inject_failure(StoreOp::Get, k_master_key_account, bad_encoding_error());
    const json::Value encoding = reply_json(run_awaitable(status_route(state)));
    EXPECT_EQ(encoding["message"], "keyring master entry: Data is not UTF-8 encoded");
    EXPECT_EQ(encoding["platforms"][0]["status"], "error");

    // With the good key back, the value that does not open stays "missing".
    m_store->clear_failures();
    ASSERT_TRUE(m_store->set(k_keyring_service, k_master_key_account, *good_key));
    const json::Value restored = reply_json(run_awaitable(status_route(state)));
    EXPECT_EQ(restored["status"], "ok");
    EXPECT_EQ(restored["platforms"][0]["status"], "ok");
    EXPECT_EQ(restored["platforms"][1]["status"], "ok");
    EXPECT_EQ(restored["platforms"][2]["status"], "missing");
    EXPECT_EQ(channels_route().body, R"({"channels":["telegram_1","telegram_2","vk_1"],"status":"ok"})");
    EXPECT_EQ(next_channel_route("telegram").body,
              R"({"next_index":3,"platform":"telegram","platform_key":"telegram_3","status":"ok"})");
}

// A master key that has gone while sealed channel values remain is a store
// error that counts the keys lost; no read makes a new one, a session token
// under it reads as none, and only a save makes a new key, saying so.
TEST_F(AgentRoutesTest, MissingMasterKeyIsAStoreErrorAndOnlyASaveMakesOne)
{
    auto state = std::make_shared<AgentState>();
    save_key_route({.platform = "telegram_1", .api_key = "k", .extra = "e"});
    save_key_route({.platform = "telegram_2", .api_key = "k", .extra = std::nullopt});
    // A value stored before the vault existed needs no key.
    ASSERT_TRUE(m_store->set(k_keyring_service, "vk_1", R"({"platform":"vk_1","api_key":"plain","extra":null})"));
    ASSERT_TRUE(
        update_device_config([](DeviceConfig& config) { config.session_token = encrypt_secret("tok").value(); }));
    ASSERT_TRUE(m_store->remove(k_keyring_service, k_master_key_account));
    const auto writes = m_store->write_count();
    const std::string lost = master_key_missing_text(2);
    EXPECT_NE(lost.find("master key missing"), std::string::npos);
    EXPECT_NE(lost.find(" 2 "), std::string::npos);

    const json::Value read = reply_json(read_key_route("telegram_2"));
    EXPECT_EQ(read["message"], lost);
    EXPECT_EQ(read["store_error"], lost);
    const json::Value status = reply_json(run_awaitable(status_route(state)));
    EXPECT_EQ(status["status"], "error");
    EXPECT_EQ(status["message"], lost);
    EXPECT_EQ(channels_route().body, R"({"channels":[],"message":")" + lost + R"(","status":"error"})");
    EXPECT_EQ(next_channel_route("telegram").body, R"({"message":")" + lost + R"(","status":"error"})");
    EXPECT_EQ(read_session_token().value(), std::nullopt);
    EXPECT_FALSE(m_store->peek(k_master_key_account));
    EXPECT_EQ(m_store->write_count(), writes);

    // A save still succeeds: it makes the key and says the old ones are lost.
    const auto lines_before = m_console.lines().size();
    EXPECT_EQ(save_key_route({.platform = "max_1", .api_key = "m", .extra = std::nullopt}).body,
              R"({"status":"ok","platform":"max_1","message":"Key saved successfully"})");
    ASSERT_TRUE(m_store->peek(k_master_key_account));
    const auto lines = m_console.lines();
    ASSERT_EQ(lines.size(), lines_before + 2);
    EXPECT_NE(lines[lines_before].find("создан новый"), std::string::npos) << lines[lines_before];
    EXPECT_NE(lines[lines_before].find("(2)"), std::string::npos) << lines[lines_before];
    EXPECT_NE(m_home.log_text().find("a new one was made, and the 2 channel key(s)"), std::string::npos);
    EXPECT_EQ(read_key_route("max_1").body, R"({"platform":"max_1","api_key":"m","extra":null})");
    // The old values no longer open: they are "missing", no longer a store error.
    const json::Value after = reply_json(run_awaitable(status_route(state)));
    EXPECT_EQ(after["status"], "ok");
    EXPECT_EQ(after["platforms"][0]["status"], "missing");

    // A save with a key in place says nothing more.
    save_key_route({.platform = "max_2", .api_key = "m", .extra = std::nullopt});
    EXPECT_EQ(m_console.lines().size(), lines_before + 3);
}

TEST_F(AgentRoutesTest, ConcurrentSavesKeepEveryIndexEntry)
{
    std::vector<std::thread> savers;
    for (int i = 1; i <= 16; ++i) {
        savers.emplace_back([i] {
            save_key_route({.platform = "telegram_" + std::to_string(i), .api_key = "k", .extra = std::nullopt});
        });
    }
    for (auto& saver : savers) {
        saver.join();
    }
    EXPECT_EQ(load_channels_index().size(), 16u);
}

TEST_F(AgentRoutesTest, StatusReportsPlatformsChannelsAndDevice)
{
    auto state = std::make_shared<AgentState>();
    save_key_route({.platform = "telegram_2", .api_key = "k", .extra = std::nullopt});
    save_key_route({.platform = "vk", .api_key = "k", .extra = std::nullopt});
    // A record whose vault text no longer decrypts counts as missing.
    ASSERT_TRUE(m_store->set(k_keyring_service, "zen_1", R"({"platform":"zen_1","api_key":"vl1:AAAA","extra":null})"));

    const json::Value status = reply_json(run_awaitable(status_route(state)));
    const DeviceConfig device = load_device_config();
    const json::Value expected_platforms = json::Value::parse(R"([
        {"configured":false,"id":"telegram","status":"missing"},
        {"configured":true,"id":"vk","status":"ok"},
        {"configured":false,"id":"zen","status":"missing"},
        {"configured":false,"id":"youtube","status":"missing"},
        {"configured":false,"id":"threads","status":"missing"},
        {"configured":false,"id":"website","status":"missing"},
        {"configured":false,"id":"max","status":"missing"}])");
    EXPECT_EQ(status["platforms"], expected_platforms);
    EXPECT_EQ(status["channels"],
              json::Value::parse(R"([{"configured":true,"id":"telegram_2"},{"configured":true,"id":"vk_1"}])"));
    EXPECT_EQ(status["agent"], "active");
    EXPECT_EQ(status["device_id"], device.device_id);
    EXPECT_EQ(status["has_session"], false);
    EXPECT_EQ(status["last_publish"], nullptr);
    EXPECT_EQ(status["last_register_ok"], false);
    EXPECT_EQ(status["local_ip"], "127.0.0.1");
    EXPECT_EQ(status["platform"], "linux");
    EXPECT_EQ(status["port"], 9980);
    EXPECT_EQ(status["status"], "ok");
    EXPECT_EQ(status["webhook_url"], "http://127.0.0.1:9980/publish");
    // Before the pull loop's first cycle has ended nothing has failed.
    EXPECT_EQ(status["pull"], json::Value::parse(R"({"at":"","message":"","status":"no_session"})"));
    EXPECT_EQ(status.size(), 13u);

    // An empty stored token is no session; the last publication shows as recorded.
    ASSERT_TRUE(update_device_config([](DeviceConfig& config) { config.session_token = ""; }));
    run_awaitable(state->begin_publish({"p1", "Title", {"vk"}, "1700000000", "processing"}));
    const AgentReply second = run_awaitable(status_route(state));
    EXPECT_NE(second.body.find(R"("has_session":false)"), std::string::npos);
    EXPECT_NE(second.body.find(
                  R"("last_publish":{"at":"1700000000","platforms":["vk"],"publish_id":"p1","status":"processing","title":"Title"})"),
              std::string::npos)
        << second.body;

    ASSERT_TRUE(update_device_config([](DeviceConfig& config) { config.session_token = "vl1:x"; }));
    EXPECT_EQ(reply_json(run_awaitable(status_route(state)))["has_session"], true);
    EXPECT_EQ(reply_json(run_awaitable(status_route(state)))["pull"]["status"], "ok");
    EXPECT_EQ(health_route().body, R"({"status":"ok"})");

    // Then the end of the last cycle, whatever it was.
    for (const char* cycle : {"session_refused", "error", "no_session", "ok"}) {
        const std::string message = std::string(cycle) == "ok" ? "" : std::string("tasks HTTP 401: ") + cycle;
        run_awaitable(state->set_last_pull({.status = cycle, .message = message, .at = "1700000123"}));
        const json::Value pull = reply_json(run_awaitable(status_route(state)))["pull"];
        EXPECT_EQ(pull, (json::Value{{"at", "1700000123"}, {"message", message}, {"status", cycle}}));
    }
}

// A status reads each channel once and the master key once for all of their
// values, and the next status reads the key again: it is never kept between
// requests.
TEST_F(AgentRoutesTest, StatusReadsTheMasterKeyOncePerRequest)
{
    auto state = std::make_shared<AgentState>();
    for (const char* platform : k_platforms) {
        save_key_route({.platform = platform, .api_key = "key", .extra = "extra"});
    }
    for (int round = 1; round <= 2; ++round) {
        const std::size_t master_before = m_store->read_count(k_master_key_account);
        const std::size_t telegram_before = m_store->read_count("telegram_1");
        const json::Value status = reply_json(run_awaitable(status_route(state)));
        EXPECT_EQ(status["platforms"][0]["status"], "ok");
        EXPECT_EQ(status["channels"].size(), 7u);
        EXPECT_EQ(m_store->read_count(k_master_key_account) - master_before, 1u) << "round " << round;
        EXPECT_EQ(m_store->read_count("telegram_1") - telegram_before, 1u) << "round " << round;
    }
}

TEST_F(AgentRoutesTest, ClientLogLevelsRedactionAndLength)
{
    EXPECT_EQ(client_log_route({.message = "hello", .level = std::nullopt}).body, R"({"status":"ok"})");
    client_log_route({.message = "warned", .level = "warn"});
    client_log_route({.message = "my password is x", .level = "password"});
    const std::string long_message = std::string(2499, 'a') + "ж";
    client_log_route({.message = long_message, .level = std::nullopt});
    // Cut after redaction: 1992 letters plus "password" fit once masked.
    const std::string masked = std::string(1992, 'b') + "password";
    client_log_route({.message = masked, .level = std::nullopt});

    const std::string log = m_home.log_text();
    EXPECT_NE(log.find("] ui[info]: hello\n"), std::string::npos);
    EXPECT_NE(log.find("] ui[warn]: warned\n"), std::string::npos);
    EXPECT_NE(log.find("] ui[password]: my *** is x\n"), std::string::npos);
    EXPECT_NE(log.find("] ui[info]: " + std::string(2000, 'a') + "\n"), std::string::npos);
    EXPECT_NE(log.find("] ui[info]: " + std::string(1992, 'b') + "***\n"), std::string::npos);

    const std::string cyrillic = [] {
        std::string text;
        for (int i = 0; i < 2001; ++i) {
            text += "ж";
        }
        return text;
    }();
    client_log_route({.message = cyrillic, .level = std::nullopt});
    const std::string kept = cyrillic.substr(0, cyrillic.size() - std::string("ж").size());
    EXPECT_NE(m_home.log_text().find("] ui[info]: " + kept + "\n"), std::string::npos);
}

TEST_F(AgentRoutesTest, ChannelLists)
{
    EXPECT_EQ(channels_route().body, R"({"channels":[],"status":"ok"})");
    EXPECT_EQ(next_channel_route("telegram").body,
              R"({"next_index":1,"platform":"telegram","platform_key":"telegram_1","status":"ok"})");

    ASSERT_TRUE(save_channels_index({"telegram_1", "telegram_3", "telegram_x", "vk_1"}));
    EXPECT_EQ(channels_route().body, R"({"channels":["telegram_1","telegram_3","telegram_x","vk_1"],"status":"ok"})");
    EXPECT_EQ(next_channel_route(" Telegram ").body,
              R"({"next_index":4,"platform":"telegram","platform_key":"telegram_4","status":"ok"})");
}

}  // namespace
}  // namespace vestral
