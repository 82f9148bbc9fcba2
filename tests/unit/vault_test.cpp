/*
 * Unit tests for the vault that seals secrets as "vl1:" followed by base64 of an AES-GCM payload.
 * They run against an in-memory key store, reached through m_store, so each test can seed, remove,
 * damage or fail the master key entry and count writes. The tests pin which inputs pass through
 * untouched and which are rejected before any key lookup. They also fix when the master key is
 * created (by sealing or make_master_key_if_missing, never by a read) and how store and key faults
 * surface as messages and flags. The last test uses a slow store to check that concurrent first
 * uses create one key.
 */
#include "backend/security_service/base64.h"
#include "backend/security_service/memory_store.h"
#include "backend/security_service/vault.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace vestral {
namespace {

// A fixed key and a vault text sealed under it by an independent AES-GCM
// implementation (nonce 0x64..0x6f, plain text "Привет, vault").
constexpr const char* k_known_key = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";
constexpr const char* k_known_text = "vl1:ZGVmZ2hpamtsbW5vmIQP5qlRhizu145q9kUcnDeucqc+/gMI/DlFeQHQ0WJZaG4=";
// The same key and nonce sealing the bytes FF FE, which are not UTF-8.
constexpr const char* k_known_not_utf8 = "vl1:ZGVmZ2hpamtsbW5vt+XZb+RUdvB+LGHiM4xEnlNg";

// Fakes a vault text from count 'x' bytes, so tests can reach each length threshold without
// sealing anything. For example, 12 bytes encode to 16 base64 characters and are still rejected as
// too short, while 13 pass the length check and reach the key lookup.
std::string vault_of_bytes(std::size_t count)
{
    return std::string(k_vault_prefix) + base64_encode(std::string(count, 'x'));
}

class VaultTest : public ::testing::Test {
protected:
    // Writes the master entry directly, and the write counts in write_count. A failed ASSERT here
    // returns only from this helper, so the calling test keeps running.
    void put_master(const std::string& value)
    {
        ASSERT_TRUE(m_store->set(k_keyring_service, k_master_key_account, value));
    }

    test::ScopedMemoryStore m_store;
};

TEST_F(VaultTest, RoundTripWithFreshNonces)
{
    auto first = encrypt_secret("x");
    ASSERT_TRUE(first) << first.error().message;
    auto second = encrypt_secret("x");
    ASSERT_TRUE(second) << second.error().message;
    EXPECT_TRUE(first->starts_with("vl1:"));
    // The prefix is 4 characters. One plain byte plus the 28-byte overhead gives 29 bytes, which
    // base64 writes as 4*((29+2)/3) = 40 characters.
    EXPECT_EQ(first->size(), 4u + 40u);
    // Each seal draws a fresh nonce, so equal plain texts give different vault texts.
    EXPECT_NE(*first, *second);
    EXPECT_EQ(decrypt_secret(*first).value(), "x");
    EXPECT_EQ(decrypt_secret(*second).value(), "x");

    // The first use made the master key: 44 characters of base64.
    const auto master = m_store->peek(k_master_key_account);
    ASSERT_TRUE(master);
    // 44 characters is the base64 length of a 32-byte key.
    EXPECT_EQ(master->size(), 44u);
    // Both seals above shared one key, created with a single store write.
    EXPECT_EQ(m_store->write_count(), 1u);

    std::string long_text;
    for (int i = 0; i < 1000; ++i) {
        long_text += "ж";
    }
    auto sealed = encrypt_secret(long_text);
    ASSERT_TRUE(sealed);
    // Each "ж" is two UTF-8 bytes, so 2000 plain bytes plus 28 give 2028, and 4*((2028+2)/3) =
    // 2704 characters follow the 4-character prefix.
    EXPECT_EQ(sealed->size(), 4 + 4 * ((long_text.size() + 28 + 2) / 3));
    EXPECT_EQ(decrypt_secret(*sealed).value(), long_text);
}

TEST_F(VaultTest, ReadsTextsOfAnIndependentImplementation)
{
    put_master(k_known_key);
    EXPECT_EQ(decrypt_secret(k_known_text).value(), "Привет, vault");
    // Blanks and a line feed around the base64 part are trimmed away.
    EXPECT_EQ(decrypt_secret("vl1:  \nZGVmZ2hpamtsbW5vmIQP5qlRhizu145q9kUcnDeucqc+/gMI/DlFeQHQ0WJZaG4= \n").value(),
              "Привет, vault");
    // Authentication passes here, but the opened bytes are then checked as UTF-8 and refused.
    EXPECT_EQ(decrypt_secret(k_known_not_utf8).error().message, "utf8 failed");
    // A NUL is a character like any other.
    const std::string with_nul("a\0b", 3);
    // Only UTF-8 validity is checked, so an embedded NUL survives the round trip and the length
    // stays 3.
    EXPECT_EQ(decrypt_secret(encrypt_secret(with_nul).value()).value(), with_nul);
    // A line feed after the stored key is fine too.
    put_master("AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=\n");
    EXPECT_EQ(decrypt_secret(k_known_text).value(), "Привет, vault");
}

TEST_F(VaultTest, TextsThatNeedNoKeyNeverTouchTheStore)
{
    // Get and Open fail for any account, so any key lookup in the calls below would turn the
    // expected result into an error.
    m_store->inject_failure(StoreOp::Get, std::nullopt, no_storage_access_error("must not be asked"));
    m_store->inject_failure(StoreOp::Open, std::nullopt, no_storage_access_error("must not be asked"));
    EXPECT_EQ(encrypt_secret("").value(), "");
    EXPECT_EQ(decrypt_secret("").value(), "");
    // A text that already carries the prefix is returned as is, without its base64 being checked,
    // so a value is never sealed twice.
    EXPECT_EQ(encrypt_secret("vl1:not base64 at all!").value(), "vl1:not base64 at all!");
    EXPECT_EQ(decrypt_secret("plain token").value(), "plain token");
    // Only the exact, case-sensitive "vl1:" marks a vault text; anything else counts as plain and
    // comes back unchanged.
    EXPECT_EQ(decrypt_secret("vl1").value(), "vl1");
    EXPECT_EQ(decrypt_secret("VL1:abcd").value(), "VL1:abcd");
    // Decoding and the length check both run before the key lookup, so these fail with their own
    // messages and the injected store errors never show.
    EXPECT_EQ(decrypt_secret("vl1:not base64 at all!").error().message, "ciphertext decode failed");
    EXPECT_EQ(decrypt_secret("vl1:").error().message, "ciphertext too short");
    EXPECT_EQ(decrypt_secret(vault_of_bytes(12)).error().message, "ciphertext too short");
    EXPECT_EQ(m_store->write_count(), 0u);
}

TEST_F(VaultTest, ShortTextsAfterTheKeyFailToDecrypt)
{
    // Without a master key a read says so and makes none.
    EXPECT_EQ(decrypt_secret(vault_of_bytes(13)).error().message, "master key missing");
    // The missing key is also signalled by a flag, separate from the message.
    EXPECT_TRUE(decrypt_secret(vault_of_bytes(13)).error().master_key_missing);
    // The failed read created no entry.
    EXPECT_FALSE(m_store->peek(k_master_key_account));
    put_master(k_known_key);
    // 13 bytes is the first size past the length check. 27 is one short of the 28-byte overhead,
    // 28 is that overhead with an empty body, and 40 has a body, yet none authenticates because
    // every byte is 'x'.
    for (std::size_t size : {13u, 20u, 27u, 28u, 40u}) {
        EXPECT_EQ(decrypt_secret(vault_of_bytes(size)).error().message, "decrypt failed") << size;
    }
    // The single write is put_master's; none of the reads wrote.
    EXPECT_EQ(m_store->write_count(), 1u);
}

TEST_F(VaultTest, WrongTagFailsToDecrypt)
{
    put_master(k_known_key);
    std::string damaged = k_known_text;
    // Replaces one base64 character near the end with A or B, whichever differs, so decoding still
    // succeeds and only authentication can reject the text.
    damaged[damaged.size() - 3] = damaged[damaged.size() - 3] == 'A' ? 'B' : 'A';
    EXPECT_EQ(decrypt_secret(damaged).error().message, "decrypt failed");
}

// A read never makes a master key; only a save does, and then only once.
TEST_F(VaultTest, LostMasterKeyIsMadeOnlyByASave)
{
    auto sealed = encrypt_secret("token");
    ASSERT_TRUE(sealed);
    const auto old_key = m_store->peek(k_master_key_account);
    ASSERT_TRUE(m_store->remove(k_keyring_service, k_master_key_account));
    // Snapshot taken after the removal, so the checks below count only writes made by reads.
    const auto writes = m_store->write_count();
    // Reading twice shows that the first failed read left no key behind for the second.
    for (int i = 0; i < 2; ++i) {
        const auto read = decrypt_secret(*sealed);
        ASSERT_FALSE(read);
        EXPECT_TRUE(read.error().master_key_missing);
        // A missing entry is not a store fault, so callers can tell a lost key from an unreachable
        // store.
        EXPECT_FALSE(read.error().store_fault);
        EXPECT_FALSE(check_master_key());
    }
    EXPECT_FALSE(m_store->peek(k_master_key_account));
    EXPECT_EQ(m_store->write_count(), writes);

    {
        // Within one job the read's answer gives way to the key the save makes.
        const MasterKeyScope job;
        // The load first still finds no key. make_master_key_if_missing then creates one (true),
        // reports it as already present on the second call (false), and the next load sees it.
        EXPECT_FALSE(load_master_key());
        EXPECT_EQ(make_master_key_if_missing().value(), true);
        EXPECT_EQ(make_master_key_if_missing().value(), false);
        EXPECT_TRUE(load_master_key());
        auto again = encrypt_secret("token");
        ASSERT_TRUE(again);
        EXPECT_EQ(decrypt_secret(*again).value(), "token");
    }
    const auto new_key = m_store->peek(k_master_key_account);
    ASSERT_TRUE(new_key);
    EXPECT_NE(new_key, old_key);
    // Exactly one write: the key made inside the scope.
    EXPECT_EQ(m_store->write_count(), writes + 1);
    // The old text now meets a different key, so it fails authentication instead of reporting a
    // missing key.
    EXPECT_EQ(decrypt_secret(*sealed).error().message, "decrypt failed");
}

// Each stored value is unusable as a key. 16 and 33 bytes miss the 32-byte length, and the others
// fail base64 with the decoder's text after "master key decode: ".
TEST_F(VaultTest, DamagedMasterKeyIsReportedAndKept)
{
    const struct {
        std::string stored;
        std::string error;
    } cases[] = {
        {base64_encode(std::string(16, 'k')), "master key length invalid"},
        {base64_encode(std::string(33, 'k')), "master key length invalid"},
        {"#not-base64", "master key decode: Invalid symbol 35, offset 0."},
        {"AAA", "master key decode: Invalid padding"},
        // One "=" too many after a whole key: the padding no longer ends the text.
        {"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8==", "master key decode: Invalid symbol 61, offset 43."},
    };
    for (const auto& c : cases) {
        put_master(c.stored);
        const auto writes = m_store->write_count();
        // Sealing, opening and load_or_create_master_key all report the same error and none
        // replaces the damaged entry; it stays as stored and nothing is written.
        EXPECT_EQ(encrypt_secret("plain").error().message, c.error);
        // 13 bytes pass the length check, so the read reaches the key.
        EXPECT_EQ(decrypt_secret(vault_of_bytes(13)).error().message, c.error);
        EXPECT_EQ(load_or_create_master_key().error().message, c.error);
        EXPECT_EQ(m_store->peek(k_master_key_account), c.stored);
        EXPECT_EQ(m_store->write_count(), writes);
    }
}

TEST_F(VaultTest, StoreFailuresReachTheCaller)
{
    const auto unreachable = no_storage_access_error("bus down");
    const std::string unreachable_text = "Couldn't access platform secure storage: bus down";

    // An Open failure for the master account surfaces under the "keyring master entry: " prefix,
    // followed by the store's own text.
    m_store->inject_failure(StoreOp::Open, k_master_key_account, invalid_attribute_error("account", "refused"));
    EXPECT_EQ(encrypt_secret("a").error().message, "keyring master entry: Attribute account is invalid: refused");
    m_store->clear_failures();

    m_store->inject_failure(StoreOp::Get, k_master_key_account, unreachable);
    EXPECT_EQ(encrypt_secret("a").error().message, "keyring master entry: " + unreachable_text);
    // 30 bytes pass the length check, so the read also reaches the failing Get.
    EXPECT_EQ(decrypt_secret(vault_of_bytes(30)).error().message, "keyring master entry: " + unreachable_text);
    // A failing read never leads to a new key.
    EXPECT_FALSE(m_store->peek(k_master_key_account));
    m_store->clear_failures();

    // Reads now work and no entry exists, so sealing tries to create a key; the failing Set is
    // reported under "master key save: " and nothing is stored.
    m_store->inject_failure(StoreOp::Set, k_master_key_account, platform_failure_error("disk full"));
    EXPECT_EQ(encrypt_secret("a").error().message, "master key save: Platform secure storage failure: disk full");
    EXPECT_FALSE(m_store->peek(k_master_key_account));
}

// A store whose reads take a while, so that first uses on several threads
// all find the master entry missing at the same moment.
class SlowStore : public MemoryStore {
public:
    StoreResult<std::string> get(std::string_view service, std::string_view account) override
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return MemoryStore::get(service, account);
    }
};

// Eight threads seal at once through the slow store. A single write shows that key creation was
// serialised, and each text opening to its own plain text shows that all of them used that one
// key. Each thread writes only its own slot of sealed; a failed seal leaves "" there, which then
// fails the decrypt check.
TEST(VaultConcurrency, MasterKeyIsMadeOnceWhenFirstUsesMeet)
{
    auto store = std::make_shared<SlowStore>();
    auto previous = secret_store();
    set_secret_store(store);
    constexpr int k_threads = 8;
    std::vector<std::string> sealed(k_threads);
    std::vector<std::thread> threads;
    for (int i = 0; i < k_threads; ++i) {
        threads.emplace_back([&sealed, i] { sealed[i] = encrypt_secret("secret " + std::to_string(i)).value_or(""); });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(store->write_count(), 1u);
    for (int i = 0; i < k_threads; ++i) {
        EXPECT_EQ(decrypt_secret(sealed[i]).value_or("?"), "secret " + std::to_string(i));
    }
    // Restores the store that was active before, so later tests are not left with the slow store.
    set_secret_store(previous);
}

}  // namespace
}  // namespace vestral
