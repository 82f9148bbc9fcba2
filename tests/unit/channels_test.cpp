/*
 * Tests channel credentials in the secret store. A channel name is normalised into an account.
 * Records are written in one compact form and read in object or array form, with "vl1:" values
 * decrypted, and a bare legacy account is still found. The channels index account is kept sorted
 * and unique and is written only after a read that worked. Listing joins the index with a scan,
 * and concurrent updates are never lost.
 */
#include "backend/security_service/channels.h"
#include "backend/security_service/vault.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace vestral {
namespace {

using Keys = std::vector<std::string>;

// Each test gets its own memory store through ScopedMemoryStore. put writes raw text under an
// account of the keyring service; a failed set stops only the helper, not the calling test.
class ChannelsTest : public ::testing::Test {
protected:
    void put(const std::string& account, const std::string& value)
    {
        ASSERT_TRUE(m_store->set(k_keyring_service, account, value));
    }

    test::ScopedMemoryStore m_store;
};

// Names are trimmed, including no-break and ideographic spaces, and lower-cased, Cyrillic too. A
// name without an underscore gets "_1". One that already has an underscore keeps its tail, even
// when that tail is empty or not a number. A blank name becomes "unknown_1".
TEST(ChannelKey, Normalisation)
{
    const struct {
        const char* input;
        const char* expected;
    } cases[] = {
        {"  Telegram \t", "telegram_1"},
        {"VK_2", "vk_2"},
        {"", "unknown_1"},
        {" \u00a0\u3000 ", "unknown_1"},
        {"telegram_", "telegram_"},
        {"vk_x", "vk_x"},
        {"ДЗЕН", "дзен_1"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(normalize_channel_key(c.input), c.expected) << c.input;
    }
}

TEST_F(ChannelsTest, StoredFormIsCompactAndOrdered)
{
    // Fields are written as platform, api_key, extra with no spaces. An absent extra becomes null,
    // and quotes and newlines are escaped.
    EXPECT_EQ(credentials_record_text({"vk_1", "vl1:a", std::nullopt}),
              R"({"platform":"vk_1","api_key":"vl1:a","extra":null})");
    EXPECT_EQ(credentials_record_text({"t\"1", "k", "é\n"}), "{\"platform\":\"t\\\"1\",\"api_key\":\"k\",\"extra\":\"é\\n\"}");
}

TEST_F(ChannelsTest, LoadsAndDecryptsAStoredChannel)
{
    const std::string key = encrypt_secret("bot-token").value();
    const std::string extra = encrypt_secret("@channel").value();
    // The record spells the platform "Telegram_2" and the lookup asks for " TELEGRAM_2 ". Both
    // normalise to telegram_2, which is what comes back, with both "vl1:" values decrypted.
    put("telegram_2", credentials_record_text({"Telegram_2", key, extra}));
    auto loaded = load_credentials(" TELEGRAM_2 ");
    ASSERT_TRUE(loaded) << loaded.error().message;
    EXPECT_EQ(loaded->platform, "telegram_2");
    EXPECT_EQ(loaded->api_key, "bot-token");
    EXPECT_EQ(loaded->extra, "@channel");
}

TEST_F(ChannelsTest, RecordForms)
{
    // Objects may list fields in any order and carry unknown ones, and extra may be missing or
    // null for none. A three-element array is read by position. A key without the "vl1:" prefix is
    // returned as stored.
    const struct {
        std::string stored;
        std::optional<std::string> extra;
    } cases[] = {
        {R"({"platform":"vk_1","api_key":"plain"})", std::nullopt},
        {R"({"platform":"vk_1","api_key":"plain","extra":null})", std::nullopt},
        {R"({"platform":"vk_1","api_key":"plain","extra":""})", ""},
        {R"( {"extra":"e","unknown":[1],"api_key":"plain","platform":"vk_1"} )", "e"},
        {R"(["vk_1","plain",null])", std::nullopt},
        {R"(["vk_1","plain","e"])", "e"},
    };
    for (const auto& c : cases) {
        put("vk_1", c.stored);
        // Asking for "vk" normalises to vk_1, the account every case is written under.
        auto loaded = load_credentials("vk");
        ASSERT_TRUE(loaded) << c.stored << ": " << loaded.error().message;
        EXPECT_EQ(loaded->platform, "vk_1");
        EXPECT_EQ(loaded->api_key, "plain");
        EXPECT_EQ(loaded->extra, c.extra) << c.stored;
    }
}

TEST_F(ChannelsTest, LoadFailures)
{
    // Parsing is strict: missing or duplicate fields, wrong types, short arrays and trailing text
    // are all refused. Values with the "vl1:" prefix that fail to decode, or carry no payload,
    // fail at decryption.
    const struct {
        std::string stored;
        std::string error;
    } cases[] = {
        {R"({"platform":"vk_1"})", "Failed to parse: missing field `api_key` at line 1 column 19"},
        {R"({"platform":"vk_1","api_key":1})", "Failed to parse: invalid type: integer `1`, expected a string at line 1 column 30"},
        {R"({"platform":"vk_1","api_key":"a","api_key":"b"})", "Failed to parse: duplicate field `api_key` at line 1 column 42"},
        {R"(["vk_1","plain"])", "Failed to parse: invalid length 2, expected struct PlatformCredentials with 3 elements at line 1 column 16"},
        {R"({"platform":"vk_1","api_key":"plain"}x)", "Failed to parse: trailing characters at line 1 column 38"},
        {R"({"platform":"vk_1","api_key":"vl1:!!","extra":"vl1:??"})", "ciphertext decode failed"},
        {R"({"platform":"vk_1","api_key":"plain","extra":"vl1:"})", "ciphertext too short"},
    };
    for (const auto& c : cases) {
        put("vk_1", c.stored);
        auto loaded = load_credentials("vk_1");
        ASSERT_FALSE(loaded) << c.stored;
        EXPECT_EQ(loaded.error().message, c.error) << c.stored;
    }
}

// Lookup tries the normalised account first and then the trimmed, lower-cased bare name. So
// "Telegram" reaches the legacy "telegram" entry, while "telegram_1" never tries it. The platform
// still comes back as telegram_1.
TEST_F(ChannelsTest, LegacyEntryIsFoundOnlyThroughTheBareName)
{
    put("telegram", R"({"platform":"telegram","api_key":"legacy"})");
    auto bare = load_credentials("Telegram");
    ASSERT_TRUE(bare) << bare.error().message;
    EXPECT_EQ(bare->platform, "telegram_1");
    EXPECT_EQ(bare->api_key, "legacy");

    EXPECT_EQ(load_credentials("telegram_1").error().message, "Failed to read: No matching entry found in secure storage");
    EXPECT_EQ(load_credentials("vk").error().message, "Failed to read: No matching entry found in secure storage");

    // The last account's failure is the one reported.
    m_store->inject_failure(StoreOp::Get, "vk", no_storage_access_error("locked"));
    // For "vk" the accounts tried are vk_1 and then vk. The failure injected on vk, which is tried
    // last, is the one reported.
    EXPECT_EQ(load_credentials("vk").error().message, "Failed to read: Couldn't access platform secure storage: locked");
    m_store->inject_failure(StoreOp::Get, "zen_1", no_storage_access_error("locked"));
    // Here the failure sits on zen_1, which is tried first, so the later not-found on zen is what
    // is reported.
    EXPECT_EQ(load_credentials("zen").error().message, "Failed to read: No matching entry found in secure storage");
    // A blank designator tries "unknown_1" and then the empty account, which
    // no store takes.
    EXPECT_EQ(load_credentials("  ").error().message, "Failed to read: Attribute account is invalid: cannot be empty");
}

// Adding keeps the index sorted and free of duplicates, and adding a key already present writes
// nothing.
TEST_F(ChannelsTest, IndexKeepsSortedUniqueKeys)
{
    EXPECT_EQ(load_channels_index(), Keys{});
    ASSERT_TRUE(add_channel_to_index("vk_1"));
    ASSERT_TRUE(add_channel_to_index("telegram_1"));
    ASSERT_TRUE(add_channel_to_index("telegram_2"));
    EXPECT_EQ(m_store->peek(k_channels_index_account), R"(["telegram_1","telegram_2","vk_1"])");
    const auto writes = m_store->write_count();
    ASSERT_TRUE(add_channel_to_index("vk_1"));
    EXPECT_EQ(m_store->write_count(), writes);

    // Byte order: a prefix first, upper case before lower case, non-ASCII last.
    put(k_channels_index_account, "[]");
    for (const char* key : {"ж_1", "vk_10", "vk_1", "Vk_1"}) {
        ASSERT_TRUE(add_channel_to_index(key));
    }
    EXPECT_EQ(load_channels_index(), (Keys{"Vk_1", "vk_1", "vk_10", "ж_1"}));
}

// Reading returns any array of texts exactly as stored, with duplicates and order kept. Anything
// else, trailing text included, gives an empty list, and so does a failed read.
TEST_F(ChannelsTest, IndexReadingGivesStoredOrderOrNothing)
{
    const struct {
        std::string stored;
        Keys expected;
    } cases[] = {
        {R"(["vk_1","telegram_1","vk_1"])", {"vk_1", "telegram_1", "vk_1"}},
        {" [ ] ", {}},
        {"not json", {}},
        {R"({"a":1})", {}},
        {R"(["vk_1",1])", {}},
        {R"(["vk_1"] x)", {}},
    };
    for (const auto& c : cases) {
        put(k_channels_index_account, c.stored);
        EXPECT_EQ(load_channels_index(), c.expected) << c.stored;
    }
    m_store->inject_failure(StoreOp::Get, k_channels_index_account, platform_failure_error("x"));
    EXPECT_EQ(load_channels_index(), Keys{});
}

// An index that could not be read is never replaced: a time-out or a locked
// collection during one save must not drop every other channel. An index
// that is absent, or holds no array of texts, is started afresh.
TEST_F(ChannelsTest, IndexIsWrittenOnlyAfterAReadThatWorked)
{
    put(k_channels_index_account, R"(["telegram_1","vk_1"])");
    const StoreError failures[] = {no_storage_access_error("the collection is locked"),
                                   platform_failure_error("timed out")};
    for (const auto& failure : failures) {
        // Adding and removing must both fail with the read error, and leave the write count and
        // the stored index as they were.
        m_store->inject_failure(StoreOp::Get, k_channels_index_account, failure);
        const std::size_t writes = m_store->write_count();
        auto added = add_channel_to_index("zen_1");
        ASSERT_FALSE(added);
        EXPECT_EQ(added.error(), "index read: " + failure.description);
        auto removed = remove_channel_from_index("vk_1");
        ASSERT_FALSE(removed);
        EXPECT_EQ(removed.error(), "index read: " + failure.description);
        EXPECT_EQ(m_store->write_count(), writes);
        m_store->clear_failures();
        EXPECT_EQ(m_store->peek(k_channels_index_account), R"(["telegram_1","vk_1"])");
    }

    // Text that is not an array, and an absent entry, are both started afresh holding just the new
    // key.
    put(k_channels_index_account, "not json");
    ASSERT_TRUE(add_channel_to_index("zen_1"));
    EXPECT_EQ(m_store->peek(k_channels_index_account), R"(["zen_1"])");
    ASSERT_TRUE(m_store->remove(k_keyring_service, k_channels_index_account));
    ASSERT_TRUE(add_channel_to_index("vk_1"));
    EXPECT_EQ(m_store->peek(k_channels_index_account), R"(["vk_1"])");
}

// An open failure is reported under "index entry" and a set failure under "index save"; adding a
// channel fails the same way. An empty list is saved as "[]".
TEST_F(ChannelsTest, IndexSaveFailures)
{
    m_store->inject_failure(StoreOp::Open, k_channels_index_account, invalid_attribute_error("account", "no"));
    EXPECT_EQ(save_channels_index({"a"}).error(), "index entry: Attribute account is invalid: no");
    m_store->clear_failures();
    m_store->inject_failure(StoreOp::Set, k_channels_index_account, no_storage_access_error("bus down"));
    EXPECT_EQ(save_channels_index({}).error(), "index save: Couldn't access platform secure storage: bus down");
    EXPECT_EQ(add_channel_to_index("vk_1").error(), "index save: Couldn't access platform secure storage: bus down");
    m_store->clear_failures();
    ASSERT_TRUE(save_channels_index({}));
    EXPECT_EQ(m_store->peek(k_channels_index_account), "[]");
}

// Removing a key that is not present writes nothing. Removing vk_1 drops both copies and leaves
// telegram_1 and zen_1 in their order.
TEST_F(ChannelsTest, RemovalDropsEveryCopyAndKeepsTheOrder)
{
    put(k_channels_index_account, R"(["vk_1","telegram_1","vk_1","zen_1"])");
    const auto writes = m_store->write_count();
    ASSERT_TRUE(remove_channel_from_index("max_1"));
    EXPECT_EQ(m_store->write_count(), writes);
    ASSERT_TRUE(remove_channel_from_index("vk_1"));
    EXPECT_EQ(m_store->peek(k_channels_index_account), R"(["telegram_1","zen_1"])");
}

// The listing is the index keys, once each, plus scanned accounts whose record loads, sorted.
// telegram_5 is listed from the index alone with no record behind it, and a record that fails to
// decrypt is left out.
TEST_F(ChannelsTest, ListingJoinsTheIndexAndTheChannelOneScan)
{
    put(k_channels_index_account, R"(["vk_1","vk_1","telegram_5"])");
    put("vk_1", R"({"platform":"vk_1","api_key":"k"})");
    put("youtube_1", R"({"platform":"youtube_1","api_key":"k"})");
    put("threads_1", R"({"platform":"threads_1","api_key":"vl1:!!"})");  // does not decrypt
    put("website_2", R"({"platform":"website_2","api_key":"k"})");       // later channels only via the index
    EXPECT_EQ(list_channels().value(), (Keys{"telegram_5", "vk_1", "youtube_1"}));
    // Entries found by the scan are not added to the index.
    EXPECT_EQ(m_store->peek(k_channels_index_account), R"(["vk_1","vk_1","telegram_5"])");

    // With an index that does not parse, only the scanned entries remain.
    put(k_channels_index_account, "{broken");
    EXPECT_EQ(list_channels().value(), (Keys{"vk_1", "youtube_1"}));
}

// A legacy entry is listed under its normalised key, and the first listing adds that key to the
// index. The second listing finds it there and writes nothing.
TEST_F(ChannelsTest, LegacyEntryIsListedAndIndexedOnce)
{
    put("zen", R"({"platform":"zen","api_key":"k"})");
    EXPECT_EQ(list_channels().value(), Keys{"zen_1"});
    EXPECT_EQ(m_store->peek(k_channels_index_account), R"(["zen_1"])");
    const auto writes = m_store->write_count();
    EXPECT_EQ(list_channels().value(), Keys{"zen_1"});
    EXPECT_EQ(m_store->write_count(), writes);
    // The entry itself stays under its legacy account.
    EXPECT_FALSE(m_store->peek("zen_1"));
}

// Reads of the index take a while, so that concurrent additions overlap.
class SlowIndexStore : public MemoryStore {
public:
    // Delays only reads of the index account, by 5 ms, widening the gap between each update's read
    // and its write.
    StoreResult<std::string> get(std::string_view service, std::string_view account) override
    {
        if (account == k_channels_index_account) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return MemoryStore::get(service, account);
    }
};

// Eight threads update one index at once: four add new keys and four remove a_1 to d_1. With slow
// reads, the expected list holds only if no update's write overwrote another's. The store is
// swapped in by hand and the previous one is put back at the end.
TEST(ChannelsConcurrency, ConcurrentIndexUpdatesAreNeverLost)
{
    auto store = std::make_shared<SlowIndexStore>();
    auto previous = secret_store();
    set_secret_store(store);
    ASSERT_TRUE(save_channels_index({"a_1", "b_1", "c_1", "d_1"}));
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([i] {
            if (i < 4) {
                ASSERT_TRUE(add_channel_to_index("new_" + std::to_string(i)));
            } else {
                // Thread i from 4 to 7 removes the key whose letter is 'a' + i - 4, so thread 4
                // removes a_1 and thread 7 removes d_1.
                ASSERT_TRUE(remove_channel_from_index(std::string(1, static_cast<char>('a' + i - 4)) + "_1"));
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(load_channels_index(), (Keys{"new_0", "new_1", "new_2", "new_3"}));
    set_secret_store(previous);
}

}  // namespace
}  // namespace vestral
