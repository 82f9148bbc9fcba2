// The key routes of the agent against the real Secret Service of the test
// session: what POST /key stores, secret-tool finds, GET /key reads back and
// DELETE /key removes.

#include "backend/json/reader.h"
#include "backend/security_service/channels.h"
#include "backend/security_service/secret_store.h"
#include "backend/security_service/vault.h"
#include "support/agent_client.h"
#include "support/agent_harness.h"

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace vestral {
namespace {

std::string secret_tool_lookup(const std::string& account)
{
    const std::string command = "secret-tool lookup service vestral account " + account + " 2>/dev/null";
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
    std::string output;
    std::array<char, 256> buffer{};
    std::size_t n = 0;
    while (pipe && (n = std::fread(buffer.data(), 1, buffer.size(), pipe.get())) > 0) {
        output.append(buffer.data(), n);
    }
    return output;
}

TEST(AgentKeysIntegration, SaveReadDeleteRoundTrip)
{
    set_secret_store(make_secret_service_store());
    test_support::TempHome home;
    test_support::ConsoleCapture console;
    test_support::AgentHarness agent;

    // A channel number of its own per run, so earlier runs never meet this one.
    const std::string key = "telegram_" + std::to_string(100000 + ::getpid() % 100000);
    const auto saved = agent.post("/key", R"({"platform":")" + key + R"(","api_key":"123:bot","extra":"@chat"})");
    ASSERT_EQ(saved.status, 200);
    EXPECT_EQ(saved.body, R"({"status":"ok","platform":")" + key + R"(","message":"Key saved successfully"})");

    const std::string stored = secret_tool_lookup(key);
    EXPECT_TRUE(stored.starts_with(R"({"platform":")" + key + R"(","api_key":"vl1:)")) << stored;
    EXPECT_EQ(stored.find("123:bot"), std::string::npos);

    EXPECT_EQ(agent.get("/key/" + key).body,
              R"({"platform":")" + key + R"(","api_key":"123:bot","extra":"@chat"})");
    const auto listed = json::read_value(agent.get("/channels").body);
    ASSERT_TRUE(listed);
    EXPECT_NE(std::find((*listed)["channels"].begin(), (*listed)["channels"].end(), key),
              (*listed)["channels"].end());

    EXPECT_EQ(agent.request("DELETE", "/key/" + key).body,
              R"({"status":"ok","platform":")" + key + R"(","message":"Key deleted"})");
    EXPECT_EQ(secret_tool_lookup(key), "");
    const auto after = json::read_value(agent.get("/key/" + key).body);
    ASSERT_TRUE(after);
    EXPECT_EQ((*after)["status"], "error");
    const auto index = load_channels_index();
    EXPECT_EQ(std::find(index.begin(), index.end(), key), index.end());
}

// The Secret Service of the test session driven as another program (or the
// user) would: collections made, locked, unlocked, deleted, and the default
// alias moved, through gnome-keyring's D-Bus interfaces.
class KeyringControl {
public:
    KeyringControl()
    {
        GError* error = nullptr;
        m_bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
        if (m_bus == nullptr) {
            ADD_FAILURE() << error->message;
            g_error_free(error);
            return;
        }
        GVariant* opened = call(k_service, "org.freedesktop.Secret.Service", "OpenSession",
                                g_variant_new("(sv)", "plain", g_variant_new_string("")));
        if (opened != nullptr) {
            GVariant* output = nullptr;
            const gchar* session = nullptr;
            g_variant_get(opened, "(v&o)", &output, &session);
            m_session = session;
            g_variant_unref(output);
            g_variant_unref(opened);
        }
    }

    ~KeyringControl()
    {
        if (m_bus != nullptr) {
            g_object_unref(m_bus);
        }
    }

    // A new unlocked collection with the session's keyring password.
    std::string create(const std::string& label)
    {
        GVariantBuilder properties;
        g_variant_builder_init(&properties, G_VARIANT_TYPE("a{sv}"));
        g_variant_builder_add(&properties, "{sv}", "org.freedesktop.Secret.Collection.Label",
                              g_variant_new_string(label.c_str()));
        GVariant* reply = call(k_service, k_internal, "CreateWithMasterPassword",
                               g_variant_new("(a{sv}(o@ay@ays))", &properties, m_session.c_str(), bytes(""),
                                             bytes(password()), "text/plain"));
        return take_path(reply);
    }

    std::string alias()
    {
        return take_path(
            call(k_service, "org.freedesktop.Secret.Service", "ReadAlias", g_variant_new("(s)", "default")));
    }

    void set_alias(const std::string& collection)
    {
        unref(call(k_service, "org.freedesktop.Secret.Service", "SetAlias",
                   g_variant_new("(so)", "default", collection.c_str())));
    }

    void lock(const std::string& collection)
    {
        const gchar* paths[] = {collection.c_str(), nullptr};
        unref(call(k_service, "org.freedesktop.Secret.Service", "Lock",
                   g_variant_new("(@ao)", g_variant_new_objv(paths, 1))));
    }

    void unlock(const std::string& collection)
    {
        unref(call(k_service, k_internal, "UnlockWithMasterPassword",
                   g_variant_new("(o(o@ay@ays))", collection.c_str(), m_session.c_str(), bytes(""), bytes(password()),
                                 "text/plain")));
    }

    void remove(const std::string& collection)
    {
        unref(call(collection.c_str(), "org.freedesktop.Secret.Collection", "Delete", nullptr));
    }

    // The object path of the one item of the service vestral under `account`.
    std::string item_of(const std::string& account)
    {
        GVariantBuilder attributes;
        g_variant_builder_init(&attributes, G_VARIANT_TYPE("a{ss}"));
        g_variant_builder_add(&attributes, "{ss}", "service", "vestral");
        g_variant_builder_add(&attributes, "{ss}", "account", account.c_str());
        GVariant* reply = call(k_service, "org.freedesktop.Secret.Service", "SearchItems",
                               g_variant_new("(a{ss})", &attributes));
        std::string found;
        if (reply != nullptr) {
            GVariantIter* unlocked = nullptr;
            GVariantIter* locked = nullptr;
            g_variant_get(reply, "(aoao)", &unlocked, &locked);
            const gchar* path = nullptr;
            while (g_variant_iter_next(unlocked, "&o", &path) || g_variant_iter_next(locked, "&o", &path)) {
                found = path;
            }
            g_variant_iter_free(unlocked);
            g_variant_iter_free(locked);
            g_variant_unref(reply);
        }
        return found;
    }

private:
    static constexpr const char* k_service = "/org/freedesktop/secrets";
    static constexpr const char* k_internal = "org.gnome.keyring.InternalUnsupportedGuiltRiddenInterface";

    static std::string password()
    {
        const char* value = std::getenv("VESTRAL_TEST_KEYRING_PASSWORD");
        return value != nullptr ? value : "";
    }

    static GVariant* bytes(const std::string& text)
    {
        return g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, text.data(), text.size(), 1);
    }

    static void unref(GVariant* value)
    {
        if (value != nullptr) {
            g_variant_unref(value);
        }
    }

    static std::string take_path(GVariant* reply)
    {
        std::string path;
        if (reply != nullptr && g_variant_n_children(reply) > 0) {
            GVariant* first = g_variant_get_child_value(reply, 0);
            if (g_variant_is_of_type(first, G_VARIANT_TYPE_OBJECT_PATH)) {
                path = g_variant_get_string(first, nullptr);
            }
            g_variant_unref(first);
        }
        unref(reply);
        return path;
    }

    GVariant* call(const char* path, const char* interface, const char* method, GVariant* args)
    {
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_sync(m_bus, "org.freedesktop.secrets", path, interface, method, args,
                                                      nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
        if (error != nullptr) {
            ADD_FAILURE() << method << ": " << error->message;
            g_error_free(error);
        }
        return reply;
    }

    GDBusConnection* m_bus = nullptr;
    std::string m_session;
};

// The keyring's master key as it was, put back when the test ends, and the
// default alias with it.
class KeptMasterKey {
public:
    explicit KeptMasterKey(KeyringControl& keyring)
        : m_keyring(keyring), m_alias(keyring.alias()), m_value(secret_tool_lookup(k_master_key_account))
    {
    }

    ~KeptMasterKey()
    {
        m_keyring.set_alias(m_alias);
        auto store = secret_store();
        (void)store->remove(k_keyring_service, k_master_key_account);
        if (!m_value.empty()) {
            EXPECT_TRUE(store->set(k_keyring_service, k_master_key_account, m_value));
        }
    }

private:
    KeyringControl& m_keyring;
    std::string m_alias;
    std::string m_value;
};

json::Value reply_json(const test_support::HttpReply& reply)
{
    auto value = json::read_value(reply.body);
    EXPECT_TRUE(value) << reply.body;
    return value ? *value : json::Value();
}

// A default collection that moves and then is deleted, under an agent that
// keeps running: each save lands in the collection the alias names at that
// moment, even while the old one is locked; a read never makes a master key;
// the key gone with its collection while sealed values remain elsewhere is a
// store error that counts them; and only a save makes a new key, saying so.
TEST(AgentKeysIntegration, MovedAndDeletedDefaultCollection)
{
    set_secret_store(make_secret_service_store());
    test_support::TempHome home;
    test_support::ConsoleCapture console;
    KeyringControl keyring;
    const KeptMasterKey kept(keyring);
    const std::string first = keyring.create("vestral-it-first");
    const std::string second = keyring.create("vestral-it-second");
    ASSERT_FALSE(first.empty());
    ASSERT_FALSE(second.empty());
    (void)secret_store()->remove(k_keyring_service, k_master_key_account);
    test_support::AgentHarness agent;
    const std::string suffix = std::to_string(100000 + ::getpid() % 100000);
    const auto save = [&](const std::string& key, const std::string& api_key) {
        return reply_json(agent.post("/key", R"({"platform":")" + key + R"(","api_key":")" + api_key + R"("})"));
    };

    keyring.set_alias(first);
    EXPECT_EQ(save("itfirst_" + suffix, "one")["status"], "ok");
    EXPECT_TRUE(keyring.item_of(k_master_key_account).starts_with(first + "/"));
    EXPECT_TRUE(keyring.item_of("itfirst_" + suffix).starts_with(first + "/"));

    // The alias moves and the old default is locked: a new channel goes to
    // the new default, which is open.
    keyring.set_alias(second);
    keyring.lock(first);
    EXPECT_EQ(save("itsealed_" + suffix, "vl1:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA")["status"], "ok");
    EXPECT_TRUE(keyring.item_of("itsealed_" + suffix).starts_with(second + "/"));
    keyring.unlock(first);
    EXPECT_EQ(save("itsecond_" + suffix, "two")["status"], "ok");
    EXPECT_TRUE(keyring.item_of("itsecond_" + suffix).starts_with(second + "/"));

    // The collection of the master key goes; the value sealed with it stays.
    keyring.remove(first);
    const json::Value read = reply_json(agent.get("/key/itsecond_" + suffix));
    EXPECT_EQ(read["status"], "error");
    const std::string lost = read["store_error"].is_string() ? read["store_error"].get<std::string>() : "";
    EXPECT_TRUE(lost.starts_with("master key missing: ")) << read;
    EXPECT_NE(lost.find(" channel key(s); they can no longer be opened"), std::string::npos) << lost;
    const json::Value status = reply_json(agent.get("/status"));
    EXPECT_EQ(status["status"], "error");
    EXPECT_EQ(status["message"], lost);
    EXPECT_EQ(reply_json(agent.get("/channels"))["message"], lost);
    EXPECT_EQ(keyring.item_of(k_master_key_account), "");

    // A save makes the key in the default collection and says the old ones are lost.
    EXPECT_EQ(save("itthird_" + suffix, "three")["status"], "ok");
    EXPECT_TRUE(keyring.item_of(k_master_key_account).starts_with(second + "/"));
    bool said = false;
    for (const auto& line : console.lines()) {
        said = said || line.find("Мастер-ключ не найден в хранилище секретов: создан новый") != std::string::npos;
    }
    EXPECT_TRUE(said);
    EXPECT_EQ(reply_json(agent.get("/key/itthird_" + suffix))["api_key"], "three");

    keyring.remove(second);
    for (const char* name : {"itfirst_", "itsealed_", "itsecond_", "itthird_"}) {
        (void)remove_channel_from_index(name + suffix);
    }
}

// A master key entry whose value is empty (a keyring that lost what it was
// writing) is reported by the status and the channel routes, never shown as
// nothing configured.
TEST(AgentKeysIntegration, EmptyMasterKeyIsShownByTheStatus)
{
    set_secret_store(make_secret_service_store());
    test_support::TempHome home;
    test_support::ConsoleCapture console;
    KeyringControl keyring;
    const KeptMasterKey kept(keyring);
    ASSERT_TRUE(secret_store()->set(k_keyring_service, k_master_key_account, ""));
    test_support::AgentHarness agent;
    const json::Value status = reply_json(agent.get("/status"));
    EXPECT_EQ(status["status"], "error");
    EXPECT_EQ(status["message"], "master key length invalid");
    EXPECT_EQ(agent.get("/channels").body, R"({"channels":[],"message":"master key length invalid","status":"error"})");
    EXPECT_EQ(agent.get("/channels/next/telegram").body, R"({"message":"master key length invalid","status":"error"})");
    const json::Value saved = reply_json(agent.post("/key", R"({"platform":"itempty_1","api_key":"k"})"));
    EXPECT_EQ(saved["message"], "master key length invalid");
    // The damaged key is reported, never replaced.
    EXPECT_EQ(secret_store()->get(k_keyring_service, k_master_key_account).value_or("?"), "");
}

}  // namespace
}  // namespace vestral
