#include "backend/base/console.h"
#include "backend/base/text.h"
#include "backend/security_service/secret_store.h"

#include "glib_own/ptr.h"

// The reads address items by their D-Bus paths (libsecret's path API, which
// it files under "subject to change" though it has kept it unchanged since
// 0.18): that spares each read the proxy object of the item and the five bus
// calls that set one up and take it down again.
#define SECRET_API_SUBJECT_TO_CHANGE
#include <libsecret/secret.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace vestral {
namespace {

// Entries are matched on the two attributes alone, whatever schema name an
// item carries, so that entries written by other tools with the same
// attributes (secret-tool store service vestral account NAME) are found too.
const SecretSchema k_schema = {
    "org.vestral.Account",
    SECRET_SCHEMA_DONT_MATCH_NAME,
    {
        {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
        {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
        {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
    },
    0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
};

struct SecretValueUnref {
    void operator()(SecretValue* value) const { secret_value_unref(value); }
};

using ErrorPtr = glib_own::Ptr<GError>;
using ServicePtr = glib_own::ObjectPtr<SecretService>;
using ItemPtr = glib_own::ObjectPtr<SecretItem>;
using TablePtr = glib_own::Ptr<GHashTable>;
using ValuePtr = std::unique_ptr<SecretValue, SecretValueUnref>;
using StrvPtr = glib_own::Ptr<gchar*>;
using VariantPtr = glib_own::Ptr<GVariant>;

void append_paths(std::vector<std::string>& paths, gchar** strings)
{
    for (gchar** at = strings; at != nullptr && *at != nullptr; ++at) {
        paths.emplace_back(*at);
    }
}

// Takes ownership of a GList of GObjects: the list and its references.
std::vector<ItemPtr> take_items(GList* list)
{
    std::vector<ItemPtr> items;
    for (GList* node = list; node != nullptr; node = node->next) {
        items.emplace_back(static_cast<SecretItem*>(node->data));
    }
    g_list_free(list);
    return items;
}

// The error's own text without the "GDBus.Error:name: " prefix of remote errors.
std::string error_text(const GError* error)
{
    ErrorPtr copy(g_error_copy(error));
    g_dbus_error_strip_remote_error(copy.get());
    return copy->message != nullptr ? copy->message : "unknown error";
}

// The store's error for a D-Bus call that failed, the call named before the
// service's own text ("ReadAlias: …"), as a desktop program's warnings name
// the operation. Errors of the bus itself (no daemon, nobody owns the name,
// the peer went away) and a locked collection mean the store cannot be
// reached; everything else the service answers is a failure of the store.
StoreError call_error(std::string_view call, const GError* error)
{
    const std::string text = std::string(call) + ": " + error_text(error);
    if (error->domain == G_IO_ERROR) {
        return no_storage_access_error(text);
    }
    if (error->domain == G_DBUS_ERROR) {
        switch (error->code) {
        case G_DBUS_ERROR_SERVICE_UNKNOWN:
        case G_DBUS_ERROR_NAME_HAS_NO_OWNER:
        case G_DBUS_ERROR_NO_REPLY:
        case G_DBUS_ERROR_TIMEOUT:
        case G_DBUS_ERROR_TIMED_OUT:
        case G_DBUS_ERROR_DISCONNECTED:
        case G_DBUS_ERROR_NO_SERVER:
        case G_DBUS_ERROR_NO_NETWORK:
        case G_DBUS_ERROR_ADDRESS_IN_USE:
        case G_DBUS_ERROR_BAD_ADDRESS:
        case G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND:
        case G_DBUS_ERROR_SPAWN_EXEC_FAILED:
        case G_DBUS_ERROR_SPAWN_CHILD_EXITED:
        case G_DBUS_ERROR_ACCESS_DENIED:
        case G_DBUS_ERROR_AUTH_FAILED:
            return no_storage_access_error(text);
        default:
            break;
        }
    }
    if (error->domain == SECRET_ERROR && error->code == SECRET_ERROR_IS_LOCKED) {
        return no_storage_access_error(text);
    }
    return platform_failure_error(text);
}

// Errors that say the service's connection went away (the daemon ended or
// was restarted, so the name or the objects the proxy knew are gone), or
// that an object the store kept from earlier (the default collection's
// path) is no longer there: the call never reached what it meant to, and a
// fresh connection, which reads the alias anew, may well succeed.
bool service_gone(const GError* error)
{
    if (error->domain == SECRET_ERROR && error->code == SECRET_ERROR_NO_SUCH_OBJECT) {
        return true;
    }
    if (error->domain != G_DBUS_ERROR) {
        return false;
    }
    switch (error->code) {
    case G_DBUS_ERROR_SERVICE_UNKNOWN:
    case G_DBUS_ERROR_NAME_HAS_NO_OWNER:
    case G_DBUS_ERROR_NO_REPLY:
    case G_DBUS_ERROR_DISCONNECTED:
    case G_DBUS_ERROR_UNKNOWN_OBJECT:
        return true;
    default:
        return false;
    }
}

std::string object_path(gpointer proxy)
{
    const gchar* path = g_dbus_proxy_get_object_path(G_DBUS_PROXY(proxy));
    return path != nullptr ? path : "?";
}

// The collection part of an item's object path (its last segment dropped).
std::string collection_of(const std::string& item_path)
{
    const auto slash = item_path.rfind('/');
    return slash == std::string::npos || slash == 0 ? item_path : item_path.substr(0, slash);
}

StoreError locked_error(const std::string& collection_path)
{
    return no_storage_access_error("the collection " + collection_path + " is locked");
}

class SecretServiceStore final : public SecretStore {
public:
    StoreResult<void> set(std::string_view service, std::string_view account,
                          std::string_view value) override
    {
        return run([&](SecretService* svc, Arrival arrival) { return set_on(svc, arrival, service, account, value); });
    }

    StoreResult<std::string> get(std::string_view service, std::string_view account) override
    {
        return run([&](SecretService* svc, Arrival arrival) { return get_on(svc, arrival, service, account); });
    }

    StoreResult<void> remove(std::string_view service, std::string_view account) override
    {
        return run([&](SecretService* svc, Arrival arrival) { return remove_on(svc, arrival, service, account); });
    }

    StoreResult<std::vector<std::string>> accounts(std::string_view service) override
    {
        return run([&](SecretService* svc, Arrival arrival) { return accounts_on(svc, arrival, service); });
    }

    // A connection with a session open is all it takes: nothing is read,
    // so nothing is unlocked and no prompt can start.
    StoreResult<void> reach() override
    {
        std::lock_guard lock(m_mutex);
        auto connected = connect();
        if (!connected) {
            return std::unexpected(connected.error());
        }
        return {};
    }

private:
    // What an operation brings from its caller: how many unlock attempts
    // had ended when it was called, whether it comes from background work
    // (BackgroundStoreCalls), and its store job, all taken on the caller's
    // thread.
    struct Arrival {
        std::uint64_t unlocks_ended;
        bool background;
        std::uint64_t job;
    };

    // One operation at a time on the connection, which is made on first use
    // and made anew once when the service turns out to be gone (the keyring
    // daemon was restarted: the old proxy still names the old daemon).
    template <class Op>
    auto run(Op op) -> decltype(op(nullptr, Arrival{}))
    {
        const Arrival arrival{.unlocks_ended = m_unlocks_ended.load(std::memory_order_acquire),
                              .background = BackgroundStoreCalls::active(),
                              .job = StoreJob::current()};
        std::lock_guard lock(m_mutex);
        auto connected = connect();
        if (!connected) {
            return std::unexpected(connected.error());
        }
        m_gone = false;
        auto result = op(*connected, arrival);
        if (result || !m_gone) {
            return result;
        }
        disconnect();
        connected = connect();
        if (!connected) {
            return std::unexpected(connected.error());
        }
        m_gone = false;
        return op(*connected, arrival);
    }

    StoreResult<void> set_on(SecretService* svc, Arrival arrival, std::string_view service, std::string_view account,
                             std::string_view value)
    {
        auto collection = open_default_collection(svc, arrival);
        if (!collection) {
            return std::unexpected(collection.error());
        }
        const TablePtr attributes = attributes_for(service, account);
        auto found = search(svc, attributes.get());
        if (!found) {
            return std::unexpected(found.error());
        }
        ValuePtr secret(secret_value_new(value.data(), static_cast<gssize>(value.size()), "text/plain"));
        GError* raw = nullptr;
        if (found->size() == 1) {
            // One entry exists (in whichever collection): replace its value in place.
            SecretItem* item = found->front().get();
            if (secret_item_get_locked(item)) {
                if (auto unlocked = unlock_item(svc, arrival, object_path(item)); !unlocked) {
                    return std::unexpected(unlocked.error());
                }
            }
            if (!secret_item_set_secret_sync(item, secret.get(), nullptr, &raw)) {
                return std::unexpected(failure("SetSecret", raw));
            }
            return {};
        }
        // A new entry goes to the collection the alias names now, which was
        // found open above: storing into a locked one would start a prompt of
        // libsecret's own. A path that has gone meanwhile fails as gone, and
        // run() tries once more with the alias read anew.
        const std::string target = collection->empty() ? std::string(SECRET_COLLECTION_DEFAULT) : *collection;
        const std::string label = "vestral: " + std::string(account);
        if (!secret_service_store_sync(svc, &k_schema, attributes.get(), target.c_str(), label.c_str(), secret.get(),
                                       nullptr, &raw)) {
            return std::unexpected(failure("CreateItem", raw));
        }
        return {};
    }

    StoreResult<std::string> get_on(SecretService* svc, Arrival arrival, std::string_view service,
                                    std::string_view account)
    {
        if (auto collection = open_default_collection(svc, arrival); !collection) {
            return std::unexpected(collection.error());
        }
        const TablePtr attributes = attributes_for(service, account);
        auto found = search_paths(svc, attributes.get());
        if (!found) {
            return std::unexpected(found.error());
        }
        if (found->path.empty()) {
            return std::unexpected(no_entry_error());
        }
        if (found->locked) {
            if (auto unlocked = unlock_item(svc, arrival, found->path); !unlocked) {
                return std::unexpected(unlocked.error());
            }
        }
        auto secret = read_secret(svc, found->path);
        if (!secret) {
            return std::unexpected(secret.error());
        }
        gsize length = 0;
        const gchar* bytes = secret_value_get(secret->get(), &length);
        std::string text(bytes != nullptr ? bytes : "", bytes != nullptr ? length : 0);
        if (!text::is_valid_utf8(text)) {
            return std::unexpected(bad_encoding_error());
        }
        return text;
    }

    StoreResult<void> remove_on(SecretService* svc, Arrival arrival, std::string_view service,
                                std::string_view account)
    {
        if (auto collection = open_default_collection(svc, arrival); !collection) {
            return std::unexpected(collection.error());
        }
        const TablePtr attributes = attributes_for(service, account);
        auto found = search(svc, attributes.get());
        if (!found) {
            return std::unexpected(found.error());
        }
        if (found->empty()) {
            return std::unexpected(no_entry_error());
        }
        SecretItem* item = found->front().get();
        if (secret_item_get_locked(item)) {
            if (auto unlocked = unlock_item(svc, arrival, object_path(item)); !unlocked) {
                return std::unexpected(unlocked.error());
            }
        }
        GError* raw = nullptr;
        if (!secret_item_delete_sync(item, nullptr, &raw)) {
            return std::unexpected(failure("Delete", raw));
        }
        return {};
    }

    // The account attribute of every item of the service, locked ones
    // included, asked by path (no item proxies, whose memory libsecret keeps).
    StoreResult<std::vector<std::string>> accounts_on(SecretService* svc, Arrival arrival, std::string_view service)
    {
        if (auto collection = open_default_collection(svc, arrival); !collection) {
            return std::unexpected(collection.error());
        }
        TablePtr attributes(g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free));
        g_hash_table_insert(attributes.get(), g_strdup("service"), g_strndup(service.data(), service.size()));
        auto searched = search_all(svc, attributes.get());
        if (!searched) {
            return std::unexpected(searched.error());
        }
        const std::vector<std::string>& paths = searched->paths;
        std::vector<std::string> names;
        for (const auto& path : paths) {
            auto value = object_property(svc, path, "org.freedesktop.Secret.Item", "Attributes");
            if (!value) {
                return std::unexpected(value.error());
            }
            const gchar* account = nullptr;
            if (g_variant_is_of_type(value->get(), G_VARIANT_TYPE("a{ss}")) &&
                g_variant_lookup(value->get(), "account", "&s", &account)) {
                names.emplace_back(account);
            }
        }
        return names;
    }

    // The connection to the Secret Service, with a session open. A failure
    // here means nobody answers on the bus.
    StoreResult<SecretService*> connect()
    {
        if (m_service) {
            return m_service.get();
        }
        GError* raw = nullptr;
        SecretService* svc =
            secret_service_open_sync(SECRET_TYPE_SERVICE, nullptr, SECRET_SERVICE_OPEN_SESSION, nullptr, &raw);
        if (svc == nullptr) {
            ErrorPtr error(raw);
            return std::unexpected(no_storage_access_error(error ? error_text(error.get()) : "no secret service"));
        }
        m_service.reset(svc);
        return svc;
    }

    // Drops the connection and what was learnt through it.
    void disconnect()
    {
        m_service.reset();
        forget_default_collection();
    }

    void forget_default_collection()
    {
        m_default_collection.clear();
        m_alias_job = 0;
        m_open_job = 0;
    }

    // The store's error for a D-Bus call that failed (taking the error), with
    // the call's name; notes a service that has gone, so that run() connects
    // anew.
    StoreError failure(std::string_view call, GError* raw)
    {
        const ErrorPtr error(raw);
        if (!error) {
            return platform_failure_error(std::string(call) + ": no answer");
        }
        m_gone = m_gone || service_gone(error.get());
        return call_error(call, error.get());
    }

    static TablePtr attributes_for(std::string_view service, std::string_view account)
    {
        TablePtr table(g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free));
        g_hash_table_insert(table.get(), g_strdup("service"), g_strndup(service.data(), service.size()));
        g_hash_table_insert(table.get(), g_strdup("account"), g_strndup(account.data(), account.size()));
        return table;
    }

    // Every item with both attributes, in every collection, locked ones
    // included (with their lock), so that a locked keyring is never mistaken
    // for a missing entry. Several matches are refused.
    StoreResult<std::vector<ItemPtr>> search(SecretService* svc, GHashTable* attributes)
    {
        GError* raw = nullptr;
        GList* list = secret_service_search_sync(svc, &k_schema, attributes, SECRET_SEARCH_ALL, nullptr, &raw);
        if (raw != nullptr) {
            g_list_free_full(list, g_object_unref);
            return std::unexpected(failure("SearchItems", raw));
        }
        auto items = take_items(list);
        if (items.size() > 1) {
            std::string matches;
            for (const auto& item : items) {
                matches += matches.empty() ? "" : ", ";
                matches += object_path(item.get());
            }
            return std::unexpected(ambiguous_error(items.size(), "[" + matches + "]"));
        }
        return items;
    }

    // The one item with both attributes, by path, in whichever collection;
    // an empty path when none matched. Several matches are refused, as by
    // search().
    struct FoundPath {
        std::string path;
        bool locked = false;
    };

    // The paths of the items that match, the unlocked ones first.
    struct SearchedPaths {
        std::vector<std::string> paths;
        std::size_t unlocked_count = 0;
    };

    StoreResult<SearchedPaths> search_all(SecretService* svc, GHashTable* attributes)
    {
        GError* raw = nullptr;
        gchar** unlocked_raw = nullptr;
        gchar** locked_raw = nullptr;
        const gboolean searched = secret_service_search_for_dbus_paths_sync(svc, &k_schema, attributes, nullptr,
                                                                            &unlocked_raw, &locked_raw, &raw);
        const StrvPtr unlocked(unlocked_raw);
        const StrvPtr locked(locked_raw);
        if (!searched || raw != nullptr) {
            return std::unexpected(failure("SearchItems", raw));
        }
        SearchedPaths found;
        append_paths(found.paths, unlocked.get());
        found.unlocked_count = found.paths.size();
        append_paths(found.paths, locked.get());
        return found;
    }

    StoreResult<FoundPath> search_paths(SecretService* svc, GHashTable* attributes)
    {
        auto searched = search_all(svc, attributes);
        if (!searched) {
            return std::unexpected(searched.error());
        }
        std::vector<std::string>& paths = searched->paths;
        const std::size_t unlocked_count = searched->unlocked_count;
        if (paths.size() > 1) {
            std::string matches;
            for (const auto& path : paths) {
                matches += matches.empty() ? "" : ", ";
                matches += path;
            }
            return std::unexpected(ambiguous_error(paths.size(), "[" + matches + "]"));
        }
        if (paths.empty()) {
            return FoundPath{};
        }
        return FoundPath{std::move(paths.front()), unlocked_count == 0};
    }

    // Asks the service to unlock a locked item or collection (it may ask the
    // user); one that stays locked is a failure of the store, never a missing
    // entry. At most one attempt runs at a time (operations are one at a
    // time), and an operation that was called while an attempt was under way,
    // or comes just after one was refused, takes that refusal instead of
    // starting a prompt of its own: a round of requests against a locked
    // keyring (a status reads it some twenty times) asks the user once.
    // Background work does not ask again at all after a refusal: only the
    // user's own requests do, until an attempt succeeds.
    StoreResult<void> unlock(SecretService* svc, Arrival arrival, const std::string& path,
                             const std::string& collection)
    {
        const bool waited_for_it = m_unlocks_ended.load(std::memory_order_acquire) > arrival.unlocks_ended;
        const bool just_refused = std::chrono::steady_clock::now() - m_last_unlock_end < k_refusal_holds;
        if (!m_last_unlock_ok && (waited_for_it || just_refused || arrival.background)) {
            return std::unexpected(locked_error(collection));
        }
        auto unlocked = request_unlock(svc, arrival, path);
        m_last_unlock_ok = unlocked && *unlocked;
        m_last_unlock_end = std::chrono::steady_clock::now();
        m_unlocks_ended.fetch_add(1, std::memory_order_release);
        if (!unlocked) {
            return std::unexpected(unlocked.error());
        }
        if (!*unlocked) {
            return std::unexpected(locked_error(collection));
        }
        return {};
    }

    StoreResult<void> unlock_item(SecretService* svc, Arrival arrival, const std::string& item_path)
    {
        return unlock(svc, arrival, item_path, collection_of(item_path));
    }

    // The service's Unlock of one object, and its prompt when it asks for
    // one: whether the object is unlocked now.
    StoreResult<bool> request_unlock(SecretService* svc, Arrival arrival, const std::string& path)
    {
        const gchar* paths[] = {path.c_str(), nullptr};
        auto reply = call_service(svc, "Unlock", g_variant_new("(@ao)", g_variant_new_objv(paths, -1)), "(aoo)");
        if (!reply) {
            return std::unexpected(reply.error());
        }
        const VariantPtr unlocked(g_variant_get_child_value(reply->get(), 0));
        const gchar* prompt = nullptr;
        g_variant_get_child(reply->get(), 1, "&o", &prompt);
        if (prompt == nullptr || std::string_view(prompt) == "/") {
            return g_variant_n_children(unlocked.get()) > 0;
        }
        return run_prompt(svc, arrival, prompt);
    }

    // What a prompt's Completed signal, or the service leaving the bus, says.
    struct PromptWait {
        bool completed = false;
        bool dismissed = true;
        bool unlocked_any = false;
        bool vanished = false;
    };

    static void prompt_completed_cb(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                                    GVariant* parameters, gpointer data)
    {
        auto* wait = static_cast<PromptWait*>(data);
        if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(bv)"))) {
            return;
        }
        gboolean dismissed = TRUE;
        GVariant* result = nullptr;
        g_variant_get(parameters, "(bv)", &dismissed, &result);
        const VariantPtr owned(result);
        wait->completed = true;
        wait->dismissed = dismissed != FALSE;
        wait->unlocked_any = owned && g_variant_is_of_type(owned.get(), G_VARIANT_TYPE("ao")) &&
                             g_variant_n_children(owned.get()) > 0;
    }

    // Only wakes the prompt's wait, which then looks at its limit.
    static gboolean tick_cb(gpointer) { return G_SOURCE_REMOVE; }

    static void owner_changed_cb(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                                 GVariant* parameters, gpointer data)
    {
        const gchar* new_owner = nullptr;
        if (g_variant_is_of_type(parameters, G_VARIANT_TYPE("(sss)"))) {
            g_variant_get(parameters, "(&s&s&s)", nullptr, nullptr, &new_owner);
        }
        if (new_owner == nullptr || *new_owner == '\0') {
            static_cast<PromptWait*>(data)->vanished = true;
        }
    }

    // Shows the service's prompt and waits for its answer: for as long as it
    // takes when a person asked, for background_unlock_limit() when
    // background work did, unless a request has queued for the store
    // meanwhile (then the prompt stays up for that person). A prompt past its
    // limit is dismissed and counts as refused, with a console line.
    StoreResult<bool> run_prompt(SecretService* svc, Arrival arrival, const std::string& prompt)
    {
        GDBusConnection* bus = g_dbus_proxy_get_connection(G_DBUS_PROXY(svc));
        const glib_own::Ptr<gchar> sender(g_dbus_proxy_get_name_owner(G_DBUS_PROXY(svc)));
        GMainContext* context = g_main_context_new();
        g_main_context_push_thread_default(context);
        PromptWait wait;
        const guint completed = g_dbus_connection_signal_subscribe(
            bus, sender.get(), "org.freedesktop.Secret.Prompt", "Completed", prompt.c_str(), nullptr,
            G_DBUS_SIGNAL_FLAGS_NONE, prompt_completed_cb, &wait, nullptr);
        const guint vanished = g_dbus_connection_signal_subscribe(
            bus, "org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged", "/org/freedesktop/DBus",
            g_dbus_proxy_get_name(G_DBUS_PROXY(svc)), G_DBUS_SIGNAL_FLAGS_NONE, owner_changed_cb, &wait, nullptr);
        const auto finish = [&] {
            g_dbus_connection_signal_unsubscribe(bus, completed);
            g_dbus_connection_signal_unsubscribe(bus, vanished);
            // Whatever the subscriptions still had queued runs here, before
            // `wait` goes.
            while (g_main_context_iteration(context, FALSE)) {
            }
            g_main_context_pop_thread_default(context);
            g_main_context_unref(context);
        };

        GError* raw = nullptr;
        VariantPtr shown(g_dbus_connection_call_sync(
            bus, g_dbus_proxy_get_name(G_DBUS_PROXY(svc)), prompt.c_str(), "org.freedesktop.Secret.Prompt", "Prompt",
            g_variant_new("(s)", ""), nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, -1, nullptr, &raw));
        if (!shown) {
            auto error = failure("Prompt", raw);
            finish();
            return std::unexpected(std::move(error));
        }
        const auto limit = background_unlock_limit();
        const auto deadline = std::chrono::steady_clock::now() + limit;
        bool held_for_a_person = !arrival.background;
        bool timed_out = false;
        while (!wait.completed && !wait.vanished) {
            if (!held_for_a_person && std::chrono::steady_clock::now() >= deadline) {
                if (StoreJob::people_waiting() > 0) {
                    held_for_a_person = true;
                    continue;
                }
                timed_out = true;
                VariantPtr dismissed(g_dbus_connection_call_sync(
                    bus, g_dbus_proxy_get_name(G_DBUS_PROXY(svc)), prompt.c_str(), "org.freedesktop.Secret.Prompt",
                    "Dismiss", nullptr, nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, k_dismiss_call_ms, nullptr, nullptr));
                break;
            }
            GSource* tick = g_timeout_source_new(k_prompt_tick_ms);
            g_source_set_callback(tick, tick_cb, nullptr, nullptr);
            g_source_attach(tick, context);
            g_main_context_iteration(context, TRUE);
            g_source_destroy(tick);
            g_source_unref(tick);
        }
        finish();
        if (timed_out) {
            const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(limit).count();
            console_line("🔒 Запрос на разблокировку хранилища ключей без ответа " + std::to_string(seconds) +
                         " с закрыт и считается отказом: фоновая работа больше не спросит сама");
            return false;
        }
        if (wait.vanished && !wait.completed) {
            m_gone = true;
            return std::unexpected(no_storage_access_error("Prompt: the secret service left the bus"));
        }
        return !wait.dismissed && wait.unlocked_any;
    }

    // The secret of one unlocked item, fetched with a GetSecrets call of our
    // own and decoded with the service's session. libsecret's own call for
    // this (secret_service_get_secret_for_dbus_path_sync, and the item
    // proxies' loading) keeps about a kilobyte of every answer for good in
    // 0.20.5, which an agent that reads the store on every status request
    // cannot afford.
    StoreResult<ValuePtr> read_secret(SecretService* svc, const std::string& path)
    {
        GError* raw = nullptr;
        const gchar* session = secret_service_get_session_dbus_path(svc);
        if (session == nullptr) {
            if (!secret_service_ensure_session_sync(svc, nullptr, &raw)) {
                return std::unexpected(failure("OpenSession", raw));
            }
            session = secret_service_get_session_dbus_path(svc);
            if (session == nullptr) {
                return std::unexpected(platform_failure_error("no session"));
            }
        }
        const gchar* paths[] = {path.c_str(), nullptr};
        auto reply = call_service(svc, "GetSecrets", g_variant_new("(@aoo)", g_variant_new_objv(paths, -1), session),
                                  "(a{o(oayays)})");
        if (!reply) {
            return std::unexpected(reply.error());
        }
        const VariantPtr secrets(g_variant_get_child_value(reply->get(), 0));
        const VariantPtr encoded(g_variant_lookup_value(secrets.get(), path.c_str(), G_VARIANT_TYPE("(oayays)")));
        ValuePtr value(encoded ? secret_service_decode_dbus_secret(svc, encoded.get()) : nullptr);
        if (!value) {
            return std::unexpected(platform_failure_error("the entry has no secret value"));
        }
        return value;
    }

    // The collection the `default` alias names, made sure to be open before
    // anything is searched: a service that answers a search of a locked
    // collection with an unlock window of its own (or not at all) then never
    // sees one, and an unlock goes through unlock() and its rules. Empty when
    // the service has no default collection. Within one store job the answer
    // is kept; a kept path whose collection has gone is looked up once more.
    StoreResult<std::string> open_default_collection(SecretService* svc, Arrival arrival)
    {
        const bool kept = arrival.job != 0 && m_alias_job == arrival.job;
        auto path = default_collection_path(svc, arrival);
        if (!path) {
            return std::unexpected(path.error());
        }
        if (path->empty() || (arrival.job != 0 && m_open_job == arrival.job)) {
            return path;
        }
        auto locked = collection_locked(svc, *path);
        if (!locked && kept && !m_gone) {
            forget_default_collection();
            path = default_collection_path(svc, arrival);
            if (!path) {
                return std::unexpected(path.error());
            }
            if (path->empty()) {
                return path;
            }
            locked = collection_locked(svc, *path);
        }
        if (!locked) {
            forget_default_collection();
            return std::unexpected(locked.error());
        }
        if (*locked) {
            if (auto unlocked = unlock(svc, arrival, *path, *path); !unlocked) {
                return std::unexpected(unlocked.error());
            }
        }
        m_open_job = arrival.job;
        return path;
    }

    // The object path of the default collection, read from the alias once
    // per store job (anew for each call outside a job); empty when the
    // service has none. A collection proxy of libsecret's own for this would
    // cost about a kilobyte that is never given back on every lookup, and
    // its cached Locked property is not refreshed without a main loop anyway.
    StoreResult<std::string> default_collection_path(SecretService* svc, Arrival arrival)
    {
        if (arrival.job != 0 && m_alias_job == arrival.job) {
            return m_default_collection;
        }
        forget_default_collection();
        auto reply = call_service(svc, "ReadAlias", g_variant_new("(s)", SECRET_COLLECTION_DEFAULT), "(o)");
        if (!reply) {
            return std::unexpected(reply.error());
        }
        const gchar* path = nullptr;
        g_variant_get(reply->get(), "(&o)", &path);
        if (path != nullptr && std::string_view(path) != "/") {
            m_default_collection = path;
        }
        m_alias_job = arrival.job;
        return m_default_collection;
    }

    // A method of the service itself, whose answer must be of `reply_type`;
    // a failure names the method.
    StoreResult<VariantPtr> call_service(SecretService* svc, const char* method, GVariant* parameters,
                                         const char* reply_type)
    {
        GError* raw = nullptr;
        VariantPtr reply(g_dbus_proxy_call_sync(G_DBUS_PROXY(svc), method, parameters, G_DBUS_CALL_FLAGS_NO_AUTO_START,
                                                -1, nullptr, &raw));
        if (!reply) {
            return std::unexpected(failure(method, raw));
        }
        if (!g_variant_is_of_type(reply.get(), G_VARIANT_TYPE(reply_type))) {
            return std::unexpected(platform_failure_error(std::string("unexpected answer to ") + method));
        }
        return reply;
    }

    // One property of the object at `path` as the service has it now, asked
    // with one call that makes no proxy object; a failure names the call
    // ("Get Locked").
    StoreResult<VariantPtr> object_property(SecretService* svc, const std::string& path, const char* interface,
                                            const char* name)
    {
        GError* raw = nullptr;
        VariantPtr reply(g_dbus_connection_call_sync(
            g_dbus_proxy_get_connection(G_DBUS_PROXY(svc)), g_dbus_proxy_get_name(G_DBUS_PROXY(svc)), path.c_str(),
            "org.freedesktop.DBus.Properties", "Get", g_variant_new("(ss)", interface, name), G_VARIANT_TYPE("(v)"),
            G_DBUS_CALL_FLAGS_NO_AUTO_START, -1, nullptr, &raw));
        if (!reply) {
            return std::unexpected(failure("Get " + std::string(name), raw));
        }
        const VariantPtr boxed(g_variant_get_child_value(reply.get(), 0));
        return VariantPtr(g_variant_get_variant(boxed.get()));
    }

    // The collection's Locked property as the service has it now.
    StoreResult<bool> collection_locked(SecretService* svc, const std::string& path)
    {
        auto value = object_property(svc, path, "org.freedesktop.Secret.Collection", "Locked");
        if (!value) {
            return std::unexpected(value.error());
        }
        if (!g_variant_is_of_type(value->get(), G_VARIANT_TYPE_BOOLEAN)) {
            return std::unexpected(platform_failure_error("unexpected Locked property of " + path));
        }
        return g_variant_get_boolean(value->get()) != FALSE;
    }

    // libsecret's synchronous calls may be made from any thread, but a store
    // operation is several calls (search, then read or write); one at a time
    // keeps them from interleaving with their own prompts.
    std::mutex m_mutex;
    ServicePtr m_service;
    // The default collection's path on m_service (empty: none), as read in
    // store job m_alias_job, and the job in which it was found open.
    std::string m_default_collection;
    std::uint64_t m_alias_job = 0;
    std::uint64_t m_open_job = 0;
    // Set by failure() during an operation when the service turned out gone.
    bool m_gone = false;
    std::atomic<std::uint64_t> m_unlocks_ended{0};
    bool m_last_unlock_ok = true;
    std::chrono::steady_clock::time_point m_last_unlock_end;
    // How long a refused unlock answers for the calls that follow it: long
    // enough for the reads of one request, short enough that the user's
    // next action asks again.
    static constexpr std::chrono::seconds k_refusal_holds{2};
    // How often a prompt's wait looks at its limit and at the lane's queue.
    static constexpr guint k_prompt_tick_ms = 200;
    // A Dismiss that the service does not answer at once changes nothing.
    static constexpr gint k_dismiss_call_ms = 2000;
};

}  // namespace

std::shared_ptr<SecretStore> make_secret_service_store()
{
    return std::make_shared<SecretServiceStore>();
}

}  // namespace vestral
