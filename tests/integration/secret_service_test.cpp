// The production store against the real Secret Service of the test session
// (gnome-keyring, unlocked with VESTRAL_TEST_KEYRING_PASSWORD).

#include "backend/base/config.h"
#include "backend/publishing/agent_state.h"
#include "backend/security_service/device_config.h"
#include "backend/security_service/secret_store.h"
#include "backend/security_service/vault.h"
#include "backend/task_poll/pull_loop.h"
#include "support/agent_harness.h"
#include "support/endpoints_fixture.h"
#include "support/run_awaitable.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>
#include <libsecret/secret.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace vestral {
namespace {

// Runs a shell command and gives its standard output.
std::string run(const std::string& command)
{
    std::string output;
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
    if (!pipe) {
        return output;
    }
    std::array<char, 256> buffer{};
    std::size_t n = 0;
    while ((n = std::fread(buffer.data(), 1, buffer.size(), pipe.get())) > 0) {
        output.append(buffer.data(), n);
    }
    return output;
}

// An account name of its own for each test run, so that entries of earlier
// runs in the same keyring never meet this one.
std::string unique_account(const std::string& name)
{
    return "it_" + name + "_" + std::to_string(::getpid());
}

std::string lookup_with_secret_tool(const std::string& account)
{
    return run("secret-tool lookup service vestral account " + account + " 2>/dev/null");
}

SecretService* test_service()
{
    GError* error = nullptr;
    SecretService* service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error);
    if (error != nullptr) {
        ADD_FAILURE() << error->message;
        g_error_free(error);
    }
    return service;
}

// Locks the default collection for the lifetime of the object and unlocks it
// again with the keyring's password afterwards, the way a user's session
// keyring is locked after a screen lock or before the first login.
class LockedDefaultCollection {
public:
    LockedDefaultCollection()
    {
        SecretService* service = test_service();
        GError* error = nullptr;
        SecretCollection* collection =
            secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &error);
        EXPECT_NE(collection, nullptr) << (error ? error->message : "no default collection");
        if (collection != nullptr) {
            m_path = g_dbus_proxy_get_object_path(G_DBUS_PROXY(collection));
            GList* objects = g_list_append(nullptr, collection);
            const gint count = secret_service_lock_sync(service, objects, nullptr, nullptr, &error);
            EXPECT_EQ(count, 1) << (error ? error->message : "");
            g_list_free(objects);
            g_object_unref(collection);
        }
        if (error != nullptr) {
            g_error_free(error);
        }
        g_object_unref(service);
    }

    ~LockedDefaultCollection()
    {
        if (!m_path.empty()) {
            unlock_with_password(m_path);
        }
    }

    const std::string& path() const { return m_path; }

private:
    static void unlock_with_password(const std::string& collection)
    {
        // gnome-keyring's own interface takes the password in a plain
        // session opened on the same connection.
        GError* error = nullptr;
        GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
        ASSERT_NE(bus, nullptr) << error->message;
        GVariant* opened = g_dbus_connection_call_sync(
            bus, "org.freedesktop.secrets", "/org/freedesktop/secrets", "org.freedesktop.Secret.Service",
            "OpenSession", g_variant_new("(sv)", "plain", g_variant_new_string("")), G_VARIANT_TYPE("(vo)"),
            G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
        ASSERT_NE(opened, nullptr) << error->message;
        GVariant* ignored_output = nullptr;
        const gchar* session = nullptr;
        g_variant_get(opened, "(v&o)", &ignored_output, &session);

        const char* password = std::getenv("VESTRAL_TEST_KEYRING_PASSWORD");
        const std::string secret = password != nullptr ? password : "";
        GVariant* params = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, "", 0, 1);
        GVariant* value = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, secret.data(), secret.size(), 1);
        GVariant* reply = g_dbus_connection_call_sync(
            bus, "org.freedesktop.secrets", "/org/freedesktop/secrets",
            "org.gnome.keyring.InternalUnsupportedGuiltRiddenInterface", "UnlockWithMasterPassword",
            g_variant_new("(o(o@ay@ays))", collection.c_str(), session, params, value, "text/plain"), nullptr,
            G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
        EXPECT_NE(reply, nullptr) << (error ? error->message : "");
        if (reply != nullptr) {
            g_variant_unref(reply);
        }
        if (error != nullptr) {
            g_error_free(error);
        }
        g_variant_unref(ignored_output);
        g_variant_unref(opened);
        g_object_unref(bus);
    }

    std::string m_path;
};

GVariant* bus_call(const char* method, GVariant* args, const GVariantType* reply_type)
{
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (bus == nullptr) {
        g_error_free(error);
        return nullptr;
    }
    GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", method, args, reply_type,
                                                  G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
    if (error != nullptr) {
        g_error_free(error);
    }
    g_object_unref(bus);
    return reply;
}

bool secret_service_owned()
{
    GVariant* reply = bus_call("NameHasOwner", g_variant_new("(s)", "org.freedesktop.secrets"), G_VARIANT_TYPE("(b)"));
    gboolean owned = FALSE;
    if (reply != nullptr) {
        g_variant_get(reply, "(b)", &owned);
        g_variant_unref(reply);
    }
    return owned != FALSE;
}

bool wait_until(const std::function<bool()>& done)
{
    for (int i = 0; i < 200; ++i) {
        if (done()) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return false;
}

// Ends the keyring daemon of this test session (the one that owns the
// Secret Service name on its bus) and starts it again, unlocked with the
// session's password, the way a user's daemon is restarted.
void restart_keyring_daemon()
{
    GVariant* reply = bus_call("GetConnectionUnixProcessID", g_variant_new("(s)", "org.freedesktop.secrets"),
                               G_VARIANT_TYPE("(u)"));
    ASSERT_NE(reply, nullptr) << "nobody owns the Secret Service name";
    guint32 pid = 0;
    g_variant_get(reply, "(u)", &pid);
    g_variant_unref(reply);
    ASSERT_GT(pid, 1u);
    ASSERT_EQ(::kill(static_cast<pid_t>(pid), SIGTERM), 0);
    ASSERT_TRUE(wait_until([] { return !secret_service_owned(); }));
    run("printf %s \"$VESTRAL_TEST_KEYRING_PASSWORD\" | gnome-keyring-daemon --unlock --components=secrets "
        ">/dev/null 2>&1");
    ASSERT_TRUE(wait_until(secret_service_owned));
}

// Counts the Secret Service's Unlock calls on the bus while it lives
// (each one may show the user a prompt).
class UnlockCallCounter {
public:
    UnlockCallCounter() : m_file("/tmp/vestral-unlock-calls-" + std::to_string(::getpid()))
    {
        m_pid = ::fork();
        if (m_pid == 0) {
            std::freopen(m_file.c_str(), "w", stdout);
            ::execlp("dbus-monitor", "dbus-monitor", "--session",
                     "type='method_call',interface='org.freedesktop.Secret.Service',member='Unlock'", nullptr);
            std::_Exit(127);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }

    ~UnlockCallCounter() { stop(); }

    std::size_t stop()
    {
        if (m_pid > 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            ::kill(m_pid, SIGTERM);
            ::waitpid(m_pid, nullptr, 0);
            m_pid = -1;
            std::ifstream in(m_file);
            std::string line;
            while (std::getline(in, line)) {
                m_count += line.find("member=Unlock") != std::string::npos ? 1 : 0;
            }
            std::remove(m_file.c_str());
        }
        return m_count;
    }

private:
    std::string m_file;
    pid_t m_pid = -1;
    std::size_t m_count = 0;
};

class SecretServiceStoreTest : public ::testing::Test {
protected:
    void TearDown() override
    {
        for (const auto& account : m_accounts) {
            (void)m_store->remove(k_keyring_service, account);
        }
    }

    std::string account(const std::string& name)
    {
        m_accounts.push_back(unique_account(name));
        return m_accounts.back();
    }

    std::shared_ptr<SecretStore> m_store = make_secret_service_store();
    std::vector<std::string> m_accounts;
};

TEST_F(SecretServiceStoreTest, SetGetReplaceRemove)
{
    const std::string name = account("roundtrip");
    auto missing = m_store->get(k_keyring_service, name);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind, StoreErrorKind::NoEntry);
    EXPECT_EQ(missing.error().description, "No matching entry found in secure storage");

    ASSERT_TRUE(m_store->set(k_keyring_service, name, "первое значение"));
    EXPECT_EQ(m_store->get(k_keyring_service, name).value(), "первое значение");
    // The entry is where the freedesktop tools look for it.
    EXPECT_EQ(lookup_with_secret_tool(name), "первое значение");

    ASSERT_TRUE(m_store->set(k_keyring_service, name, "second"));
    EXPECT_EQ(m_store->get(k_keyring_service, name).value(), "second");
    EXPECT_EQ(lookup_with_secret_tool(name), "second");

    ASSERT_TRUE(m_store->remove(k_keyring_service, name));
    EXPECT_EQ(m_store->get(k_keyring_service, name).error().kind, StoreErrorKind::NoEntry);
    auto removed_again = m_store->remove(k_keyring_service, name);
    ASSERT_FALSE(removed_again);
    EXPECT_EQ(removed_again.error().kind, StoreErrorKind::NoEntry);
}

TEST_F(SecretServiceStoreTest, ReadsEntriesWrittenByOtherTools)
{
    const std::string name = account("foreign");
    run("printf %s 'from secret-tool' | secret-tool store --label=foreign service vestral account " + name);
    EXPECT_EQ(m_store->get(k_keyring_service, name).value(), "from secret-tool");
}

TEST_F(SecretServiceStoreTest, ValueThatIsNotUtf8IsRefused)
{
    const std::string name = account("binary");
    run("printf '\\377\\376' | secret-tool store --label=binary service vestral account " + name);
    auto value = m_store->get(k_keyring_service, name);
    ASSERT_FALSE(value);
    EXPECT_EQ(value.error().kind, StoreErrorKind::BadEncoding);
    EXPECT_EQ(value.error().description, "Data is not UTF-8 encoded");
}

TEST_F(SecretServiceStoreTest, SeveralMatchingItemsAreAmbiguous)
{
    const std::string name = account("twice");
    ASSERT_TRUE(m_store->set(k_keyring_service, name, "one"));
    // A second item with one more attribute still matches service and account.
    run("printf %s two | secret-tool store --label=twice service vestral account " + name + " other 1");
    auto value = m_store->get(k_keyring_service, name);
    ASSERT_FALSE(value);
    EXPECT_EQ(value.error().kind, StoreErrorKind::Ambiguous);
    EXPECT_TRUE(value.error().description.starts_with("Entry is matched by 2 credentials: [/org/freedesktop/secrets/"))
        << value.error().description;
    EXPECT_FALSE(m_store->set(k_keyring_service, name, "three"));
    EXPECT_EQ(m_store->remove(k_keyring_service, name).error().kind, StoreErrorKind::Ambiguous);
    run("secret-tool clear service vestral account " + name);
}

// A locked keyring must never read as a missing entry: the vault would make a
// new master key that replaces the real one once the user unlocks.
TEST_F(SecretServiceStoreTest, LockedCollectionIsAFailureNeverNoEntry)
{
    const std::string present = account("locked_present");
    const std::string absent = account("locked_absent");
    ASSERT_TRUE(m_store->set(k_keyring_service, present, "kept"));
    auto master_before = m_store->get(k_keyring_service, k_master_key_account);
    if (!master_before) {
        ASSERT_TRUE(load_or_create_master_key());
        master_before = m_store->get(k_keyring_service, k_master_key_account);
    }
    ASSERT_TRUE(master_before);
    {
        LockedDefaultCollection locked;
        ASSERT_FALSE(locked.path().empty());
        const std::string expected = "Couldn't access platform secure storage: the collection " + locked.path() +
                                     " is locked";

        auto read = m_store->get(k_keyring_service, present);
        ASSERT_FALSE(read);
        EXPECT_EQ(read.error().kind, StoreErrorKind::NoStorageAccess);
        EXPECT_EQ(read.error().description, expected);

        auto missing = m_store->get(k_keyring_service, absent);
        ASSERT_FALSE(missing);
        EXPECT_EQ(missing.error().kind, StoreErrorKind::NoStorageAccess);
        EXPECT_EQ(missing.error().description, expected);

        auto replaced = m_store->set(k_keyring_service, present, "lost");
        ASSERT_FALSE(replaced);
        EXPECT_EQ(replaced.error().kind, StoreErrorKind::NoStorageAccess);
        auto created = m_store->set(k_keyring_service, absent, "new");
        ASSERT_FALSE(created);
        EXPECT_EQ(created.error().kind, StoreErrorKind::NoStorageAccess) << created.error().description;
        EXPECT_EQ(m_store->remove(k_keyring_service, present).error().kind, StoreErrorKind::NoStorageAccess);

        set_secret_store(m_store);
        auto key = load_or_create_master_key();
        ASSERT_FALSE(key);
        EXPECT_EQ(key.error().message, "keyring master entry: " + expected);
    }
    EXPECT_EQ(m_store->get(k_keyring_service, present).value(), "kept");
    EXPECT_EQ(m_store->get(k_keyring_service, k_master_key_account).value(), master_before.value());
    EXPECT_EQ(m_store->get(k_keyring_service, absent).error().kind, StoreErrorKind::NoEntry);
}

// A request that meets a locked keyring while another one is already asking
// the user to unlock it waits for that answer instead of asking again.
TEST_F(SecretServiceStoreTest, CallsMeetingALockedKeyringShareOneUnlockAttempt)
{
    const std::string present = account("one_prompt");
    const std::string absent = account("one_prompt_absent");
    ASSERT_TRUE(m_store->set(k_keyring_service, present, "kept"));
    UnlockCallCounter unlocks;
    {
        LockedDefaultCollection locked;
        ASSERT_FALSE(locked.path().empty());
        std::atomic<int> refused{0};
        std::atomic<bool> go{false};
        std::vector<std::thread> callers;
        for (int i = 0; i < 6; ++i) {
            callers.emplace_back([&, i] {
                while (!go.load()) {
                    std::this_thread::yield();
                }
                auto value = m_store->get(k_keyring_service, i % 2 == 0 ? present : absent);
                refused += !value && value.error().kind == StoreErrorKind::NoStorageAccess ? 1 : 0;
            });
        }
        go = true;
        for (auto& caller : callers) {
            caller.join();
        }
        EXPECT_EQ(refused.load(), 6);
    }
    EXPECT_EQ(unlocks.stop(), 1u);
    EXPECT_EQ(m_store->get(k_keyring_service, present).value(), "kept");
}

// With the keyring locked, the pull loop's cycles (which nobody asked for)
// may ask to unlock once, but after the refusal they never ask again by
// themselves, however far apart; each reports the locked store, not a
// missing session. The user's own request still may ask.
TEST_F(SecretServiceStoreTest, PullCyclesAskToUnlockOnceAndReportTheLockedStore)
{
    test::TempHome home;
    test_support::ScopedEndpoints endpoints;
    // Never reached: the cycles end before the poll.
    endpoints.set([](Endpoints& table) { table.service_url = "https://127.0.0.1:9"; });
    set_secret_store(m_store);
    auto sealed = encrypt_secret("tok-1");
    ASSERT_TRUE(sealed) << sealed.error().message;
    ASSERT_TRUE(save_device_config({.device_id = "dev_12345678", .session_token = *sealed}));
    auto state = std::make_shared<AgentState>();
    test_support::ConsoleCapture console;

    UnlockCallCounter unlocks;
    std::size_t cycle_unlocks = 0;
    std::string expected;
    {
        LockedDefaultCollection locked;
        ASSERT_FALSE(locked.path().empty());
        expected = "ℹ️ Pull: session token: keyring master entry: Couldn't access platform secure storage: "
                   "the collection " + locked.path() + " is locked";
        for (int cycle = 0; cycle < 2; ++cycle) {
            test_support::run_awaitable(pull_once(state));
            // Past the time in which one refusal answers for the calls that
            // meet it, so that only the background rule holds the second.
            std::this_thread::sleep_for(std::chrono::milliseconds(2300));
        }
        cycle_unlocks = unlocks.stop();
        UnlockCallCounter asked;
        EXPECT_FALSE(m_store->get(k_keyring_service, k_master_key_account));
        EXPECT_EQ(asked.stop(), 1u);
    }
    EXPECT_EQ(cycle_unlocks, 1u);
    EXPECT_EQ(console.lines(), (std::vector<std::string>{expected, expected}));
    EXPECT_EQ(read_session_token(), "tok-1");
}

// The daemon's restart leaves the old connection naming a bus peer that is
// gone; the store connects anew instead of failing until the agent restarts.
TEST_F(SecretServiceStoreTest, ReachesTheKeyringAgainAfterItsDaemonRestarts)
{
    const std::string name = account("restart");
    ASSERT_TRUE(m_store->set(k_keyring_service, name, "kept"));
    restart_keyring_daemon();
    auto read = m_store->get(k_keyring_service, name);
    ASSERT_TRUE(read) << read.error().description;
    EXPECT_EQ(*read, "kept");
    EXPECT_TRUE(m_store->set(k_keyring_service, name, "again"));
    EXPECT_EQ(lookup_with_secret_tool(name), "again");
}

// Runs in a fresh child process (threadsafe death-test style re-executes the
// binary), so that no connection to the test session's bus exists yet.
TEST(SecretServiceUnreachable, NoBusIsReportedAsNoAccess)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/vestral-test-bus", 1);
            auto store = make_secret_service_store();
            auto value = store->get(k_keyring_service, "anything");
            const bool no_access = !value && value.error().kind == StoreErrorKind::NoStorageAccess;
            std::fprintf(stderr, "%s\n", value ? "a value" : value.error().description.c_str());
            auto written = store->set(k_keyring_service, "anything", "x");
            const bool write_refused = !written && written.error().kind == StoreErrorKind::NoStorageAccess;
            std::_Exit(no_access && write_refused ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "Couldn't access platform secure storage: .+");
}

}  // namespace
}  // namespace vestral
