#include "backend/platforms/website.h"

#include "backend/config.h"
#include "backend/json/reader.h"
#include "backend/platforms/common.h"
#include "backend/security_service/base64.h"
#include "backend/text.h"

#include <algorithm>
#include <cctype>
#include <vector>

namespace vestral {
namespace {

bool is_non_empty_string(const json::Value* value)
{
    return value != nullptr && value->is_string() && !value->get_ref<const std::string&>().empty();
}

Result<WebsiteTarget> parse_json_extra(std::string_view extra)
{
    const auto parsed = json::read_value(extra);
    if (!parsed) {
        return fail("Website extra JSON parse error: " + parsed.error());
    }
    const json::Value& object = *parsed;
    const auto type = platforms::string_member(object, "type");
    if (type == "tilda") {
        const json::Value* project_id = platforms::member(object, "project_id");
        if (!is_non_empty_string(project_id)) {
            return fail("Tilda: укажите project_id в extra JSON");
        }
        return TildaSite{project_id->get<std::string>()};
    }
    if (type == "wordpress") {
        const json::Value* username = platforms::member(object, "username");
        const json::Value* password = platforms::member(object, "password");
        if (!is_non_empty_string(username) || !is_non_empty_string(password)) {
            return fail("WordPress: укажите username и password в extra JSON");
        }
        return WordPressSite{username->get<std::string>(), password->get<std::string>()};
    }
    // A present `token` decides even when it is no string, so `api_key` is
    // only a fallback for an absent one.
    const json::Value* token = platforms::member(object, "token");
    if (token == nullptr) {
        token = platforms::member(object, "api_key");
    }
    if (token != nullptr && token->is_string()) {
        return CustomSite{token->get<std::string>()};
    }
    return CustomSite{};
}

std::vector<std::string_view> split_pipes(std::string_view value)
{
    std::vector<std::string_view> parts;
    for (;;) {
        const auto bar = value.find('|');
        parts.push_back(value.substr(0, bar));
        if (bar == std::string_view::npos) {
            return parts;
        }
        value.remove_prefix(bar + 1);
    }
}

Result<WebsiteTarget> parse_pipe_extra(std::string_view extra)
{
    const auto parts = split_pipes(extra);
    if (parts[0] == "tilda") {
        if (parts.size() < 2) {
            return fail("Tilda: extra формат tilda|project_id или JSON");
        }
        return TildaSite{std::string(parts[1])};
    }
    if (parts[0] == "wordpress") {
        if (parts.size() < 3) {
            return fail("WordPress: extra формат wordpress|user|pass или JSON");
        }
        return WordPressSite{std::string(parts[1]), std::string(parts[2])};
    }
    return CustomSite{std::string(extra)};
}

// The user's own addresses receive a password or a token, which must not
// cross the network in the clear; the client would also take an address
// without a scheme as plain HTTP.
constexpr std::string_view k_https_only = "only https:// addresses are accepted";

bool is_https_address(std::string_view address)
{
    constexpr std::string_view scheme = "https://";
    return address.size() >= scheme.size() &&
           std::equal(scheme.begin(), scheme.end(), address.begin(), [](char a, char b) {
               return a == std::tolower(static_cast<unsigned char>(b));
           });
}

}  // namespace

Result<WebsiteTarget> parse_website_extra(std::string_view extra)
{
    const std::string_view trimmed = text::trim(extra);
    if (trimmed.starts_with('{')) {
        return parse_json_extra(trimmed);
    }
    return parse_pipe_extra(trimmed);
}

net::Request tilda_import_request(std::string_view api_host, std::string_view title,
                                  std::string_view text, std::string_view public_key,
                                  std::string_view project_id)
{
    json::Value body = json::Value::object();
    body["page_data"] = json::Value{{"text", text}, {"title", title}};
    body["project_id"] = project_id;
    body["public_key"] = public_key;
    return platforms::json_post(std::string(api_host) + "/v1/import/", body);
}

net::Request wordpress_post_request(std::string_view site_address, std::string_view title,
                                    std::string_view text, std::string_view username,
                                    std::string_view password)
{
    std::string_view base = site_address;
    while (base.ends_with('/')) {
        base.remove_suffix(1);
    }
    std::string credentials(username);
    credentials += ':';
    credentials += password;
    json::Value body = json::Value::object();
    body["content"] = text;
    body["status"] = "publish";
    body["title"] = title;
    return platforms::json_post(std::string(base) + "/wp-json/wp/v2/posts", body,
                                {{"Authorization", "Basic " + base64_encode(credentials)}});
}

net::Request custom_api_request(std::string_view endpoint, std::string_view title,
                                std::string_view text, std::string_view token)
{
    json::Value body = json::Value::object();
    body["api_key"] = token;
    body["content"] = text;
    body["title"] = title;
    return platforms::json_post(std::string(endpoint), body);
}

boost::asio::awaitable<PublishOutcome> publish_tilda(std::string title, std::string text, std::string public_key,
                                                     std::string project_id, SharedReservation reservation)
{
    auto request = tilda_import_request(endpoints().tilda_api, title, text, public_key, project_id);
    const auto answer = co_await platforms::send_once(request, reservation);
    co_return platforms::judge_by_status(answer, "Tilda network error: ", "Tilda API error: ");
}

boost::asio::awaitable<PublishOutcome> publish_wordpress(std::string title, std::string text, std::string site_address,
                                                         std::string username, std::string password,
                                                         SharedReservation reservation)
{
    if (!is_https_address(site_address)) {
        co_return fail("WordPress network error: " + std::string(k_https_only));
    }
    auto request = wordpress_post_request(site_address, title, text, username, password);
    const auto answer = co_await platforms::send_once(request, reservation);
    co_return platforms::judge_by_status(answer, "WordPress network error: ", "WordPress API error: ");
}

boost::asio::awaitable<PublishOutcome> publish_custom_api(std::string title, std::string text, std::string endpoint,
                                                          std::string token, SharedReservation reservation)
{
    if (!is_https_address(endpoint)) {
        co_return fail("Custom API network error: " + std::string(k_https_only));
    }
    auto request = custom_api_request(endpoint, title, text, token);
    const auto answer = co_await platforms::send_once(request, reservation);
    co_return platforms::judge_by_status(answer, "Custom API network error: ", "Custom API error: ");
}

boost::asio::awaitable<PublishOutcome> publish_website(std::string title, std::string text, std::string api_key,
                                                       std::string extra, SharedReservation reservation)
{
    auto target = parse_website_extra(extra);
    if (!target) {
        co_return fail(target.error());
    }
    if (auto* tilda = std::get_if<TildaSite>(&*target)) {
        co_return co_await publish_tilda(std::move(title), std::move(text), std::move(api_key),
                                         std::move(tilda->project_id), std::move(reservation));
    }
    if (auto* wordpress = std::get_if<WordPressSite>(&*target)) {
        co_return co_await publish_wordpress(std::move(title), std::move(text), std::move(api_key),
                                             std::move(wordpress->username), std::move(wordpress->password),
                                             std::move(reservation));
    }
    co_return co_await publish_custom_api(std::move(title), std::move(text), std::move(api_key),
                                          std::move(std::get<CustomSite>(*target).token), std::move(reservation));
}

}  // namespace vestral
