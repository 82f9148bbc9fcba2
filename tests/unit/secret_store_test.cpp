/*
 * Tests the keyring entry calls and the store error values against the in-memory secret store that
 * ScopedMemoryStore puts in force for each test's scope. An entry is opened by account name, then
 * read, written and deleted through that store under k_keyring_service. Each error kind comes with
 * a fixed description text. Failures injected into the memory store make one operation fail,
 * either for one account or for every account.
 */
#include "backend/security_service/memory_store.h"
#include "backend/security_service/secret_store.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>

namespace vestral {
namespace {

TEST(KeyringEntry, ReadsAndWritesTheStoreInForceUnderTheServiceName)
{
    // ScopedMemoryStore makes the in-memory store the one in force for this test, and store->
    // reaches it directly to check its writes and contents.
    test::ScopedMemoryStore store;
    auto entry = open_keyring_entry("telegram_1");
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->account(), "telegram_1");
    // Opening neither reads nor writes.
    EXPECT_EQ(store->write_count(), 0u);

    // A fresh store holds nothing for this account, so the first read fails with NoEntry rather
    // than returning an empty value.
    auto missing = entry->get_password();
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind, StoreErrorKind::NoEntry);
    EXPECT_EQ(missing.error().description, "No matching entry found in secure storage");

    ASSERT_TRUE(entry->set_password("value"));
    // Reading the store directly, under k_keyring_service and the account, checks where
    // set_password put the value and not only that the entry can read it back.
    EXPECT_EQ(store->get(k_keyring_service, "telegram_1").value(), "value");
    EXPECT_EQ(entry->get_password().value(), "value");
    ASSERT_TRUE(entry->delete_password());
    // A second delete finds nothing and reports NoEntry instead of succeeding again.
    EXPECT_EQ(entry->delete_password().error().kind, StoreErrorKind::NoEntry);
}

TEST(KeyringEntry, EmptyAccountIsRefusedAtOpening)
{
    test::ScopedMemoryStore store;
    // The empty account is refused by open_keyring_entry itself, so no entry object is ever handed
    // out for it.
    auto entry = open_keyring_entry("");
    ASSERT_FALSE(entry);
    EXPECT_EQ(entry.error().kind, StoreErrorKind::Invalid);
    EXPECT_EQ(entry.error().description, "Attribute account is invalid: cannot be empty");
}

TEST(StoreErrors, DescriptionsOfEveryKind)
{
    // Each row pairs a factory call with the kind and exact text it must give; the text embeds the
    // arguments, for example too_long_error("account", 255) quotes the name and the limit 255.
    const struct {
        StoreError error;
        StoreErrorKind kind;
        const char* description;
    } cases[] = {
        {no_entry_error(), StoreErrorKind::NoEntry, "No matching entry found in secure storage"},
        {no_storage_access_error("no bus"), StoreErrorKind::NoStorageAccess,
         "Couldn't access platform secure storage: no bus"},
        {platform_failure_error("oops"), StoreErrorKind::PlatformFailure, "Platform secure storage failure: oops"},
        {bad_encoding_error(), StoreErrorKind::BadEncoding, "Data is not UTF-8 encoded"},
        {too_long_error("account", 255), StoreErrorKind::TooLong,
         "Attribute 'account' is longer than platform limit of 255 chars"},
        {invalid_attribute_error("account", "bad"), StoreErrorKind::Invalid, "Attribute account is invalid: bad"},
        {ambiguous_error(2, "[a, b]"), StoreErrorKind::Ambiguous, "Entry is matched by 2 credentials: [a, b]"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.kind, c.kind);
        EXPECT_EQ(c.error.description, c.description);
    }
}

TEST(MemoryStore, InjectedFailuresHitTheirAccountOnly)
{
    test::ScopedMemoryStore store;
    // The Get failure is tied to account "a" only, so set still succeeds for both accounts and
    // reads of "b" are untouched.
    store->inject_failure(StoreOp::Get, "a", no_storage_access_error("locked"));
    ASSERT_TRUE(open_keyring_entry("a")->set_password("1"));
    ASSERT_TRUE(open_keyring_entry("b")->set_password("2"));
    EXPECT_EQ(open_keyring_entry("a")->get_password().error().description,
              "Couldn't access platform secure storage: locked");
    EXPECT_EQ(open_keyring_entry("b")->get_password().value(), "2");

    // std::nullopt as the account makes the Open failure hit every account; clear_failures then
    // drops both injected failures, so "a" again reads back the "1" stored earlier.
    store->inject_failure(StoreOp::Open, std::nullopt, invalid_attribute_error("account", "no"));
    EXPECT_FALSE(open_keyring_entry("b"));
    store->clear_failures();
    EXPECT_EQ(open_keyring_entry("a")->get_password().value(), "1");
}

}  // namespace
}  // namespace vestral
