#include "backend/base/console.h"
#include "backend/json/writer.h"
#include "backend/security_service/channels.h"
#include "backend/security_service/secret_store.h"
#include "backend/security_service/vault.h"
#include "backend/webhook/routes.h"

namespace vestral {
namespace {

// The reply of the key save and delete routes; the platform is the text the
// client sent, not the channel key it names.
AgentReply key_route_reply(std::string_view status, std::string_view platform, std::string_view message,
                           unsigned http_status = 200)
{
    json::Ordered reply = json::Ordered::object();
    reply["status"] = status;
    reply["platform"] = platform;
    reply["message"] = message;
    return json_reply(json::dump_compact(reply), http_status);
}

// The store's own entries are no channels: a request that names one is the
// client's fault, refused with 400 before the store is touched, in the
// route's own reply shape so that the page can show the reason.
constexpr unsigned k_reserved_name_status = 400;

}  // namespace

AgentReply save_key_route(const SaveKeyRequest& request)
{
    const std::string key = normalize_channel_key(request.platform);
    if (is_reserved_account(key)) {
        return key_route_reply("error", request.platform, reserved_name_error(key), k_reserved_name_status);
    }
    auto entry = open_keyring_entry(key);
    if (!entry) {
        return key_route_reply("error", request.platform,
                               "Failed to create keyring entry: " + entry.error().description);
    }
    // Only a save makes the master key, when there is none; reads never do.
    const bool seals = needs_sealing(request.api_key) || (request.extra && needs_sealing(*request.extra));
    if (seals) {
        if (auto ready = prepare_master_key_for_save(); !ready) {
            return key_route_reply("error", request.platform, ready.error().message);
        }
    }
    auto api_key = encrypt_secret(request.api_key);
    if (!api_key) {
        return key_route_reply("error", request.platform, api_key.error().message);
    }
    std::optional<std::string> extra;
    if (request.extra && !request.extra->empty()) {
        auto sealed = encrypt_secret(*request.extra);
        if (!sealed) {
            return key_route_reply("error", request.platform, sealed.error().message);
        }
        extra = std::move(*sealed);
    }

    const PlatformCredentials stored{.platform = key, .api_key = std::move(*api_key), .extra = std::move(extra)};
    if (auto saved = entry->set_password(credentials_record_text(stored)); !saved) {
        return key_route_reply("error", request.platform, "Failed to save: " + saved.error().description);
    }
    // The credentials are stored; an index that could not be updated only
    // hides a later channel from the list, and the legacy listing still
    // finds channel 1.
    (void)add_channel_to_index(key);
    console_line("🔑 Ключ сохранён для платформы: " + request.platform);
    return key_route_reply("ok", request.platform, "Key saved successfully");
}

namespace {

// Both a missing entry and a store that cannot be read answer "error"; the
// latter also carries `store_error`, the store's own text as the status and
// channel routes give it, so that the page never takes a locked keyring for
// keys that are gone.
AgentReply read_failure(std::string_view message, const std::optional<std::string>& store_fault = std::nullopt,
                        unsigned http_status = 200)
{
    json::Ordered failure = json::Ordered::object();
    failure["message"] = message;
    failure["status"] = "error";
    if (store_fault) {
        failure["store_error"] = *store_fault;
    }
    return json_reply(json::dump_compact(failure), http_status);
}

}  // namespace

AgentReply read_key_route(std::string_view channel)
{
    if (const std::string key = normalize_channel_key(channel); is_reserved_account(key)) {
        return read_failure(reserved_name_error(key), std::nullopt, k_reserved_name_status);
    }
    auto credentials = load_credentials(channel);
    if (!credentials) {
        return read_failure(credentials.error().message, credentials.error().store_fault);
    }
    json::Ordered reply = json::Ordered::object();
    reply["platform"] = credentials->platform;
    reply["api_key"] = credentials->api_key;
    reply["extra"] = credentials->extra ? json::Ordered(*credentials->extra) : json::Ordered(nullptr);
    return json_reply(json::dump_compact(reply));
}

AgentReply delete_key_route(std::string_view channel)
{
    const std::string key = normalize_channel_key(channel);
    if (is_reserved_account(key)) {
        return key_route_reply("error", channel, reserved_name_error(key), k_reserved_name_status);
    }
    auto entry = open_keyring_entry(key);
    if (!entry) {
        return key_route_reply("error", channel, "Failed to open keyring: " + entry.error().description);
    }
    if (auto deleted = entry->delete_password(); !deleted) {
        return key_route_reply("error", channel, "Failed to delete: " + deleted.error().description);
    }
    // The entry is gone; an index that still lists it only shows a channel
    // whose read then fails.
    (void)remove_channel_from_index(key);
    console_line("🗑 Ключ удалён для платформы: " + std::string(channel));
    return key_route_reply("ok", channel, "Key deleted");
}

}  // namespace vestral
