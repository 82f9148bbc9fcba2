#include "backend/platforms/website.h"

#include "backend/base/text.h"
#include "backend/config.h"
#include "backend/json/reader.h"
#include "backend/net/body_quote.h"
#include "backend/net/link_header.h"
#include "backend/net/status_reason.h"
#include "backend/platforms/common.h"
#include "backend/security_service/base64.h"

#include <algorithm>
#include <cctype>
#include <optional>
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
constexpr std::string_view k_https_scheme = "https://";

bool is_https_address(std::string_view address)
{
    return address.size() >= k_https_scheme.size() &&
           std::equal(k_https_scheme.begin(), k_https_scheme.end(), address.begin(),
                      [](char a, char b) { return a == std::tolower(static_cast<unsigned char>(b)); });
}

// The relation with which a WordPress site's pages name the root of its REST API.
constexpr std::string_view k_rest_api_relation = "https://api.w.org/";
constexpr std::string_view k_posts_route = "wp/v2/posts";
constexpr std::string_view k_not_rest_api = "WordPress: адрес не привёл к REST API сайта";

// "https://host:port" of an https address, its host in lower case and the
// port always given; none for an address of any other scheme or without a host.
std::optional<std::string> https_origin(std::string_view address)
{
    if (!is_https_address(address)) {
        return std::nullopt;
    }
    std::string_view authority = address.substr(k_https_scheme.size());
    authority = authority.substr(0, authority.find_first_of("/?#"));
    if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
        authority.remove_prefix(at + 1);
    }
    // The port follows the last colon, unless that is inside an IPv6 address.
    std::string_view host = authority;
    std::string_view port = "443";
    const auto colon = authority.rfind(':');
    const auto bracket = authority.rfind(']');
    if (colon != std::string_view::npos && (bracket == std::string_view::npos || colon > bracket)) {
        host = authority.substr(0, colon);
        if (colon + 1 < authority.size()) {
            port = authority.substr(colon + 1);
        }
    }
    if (host.empty()) {
        return std::nullopt;
    }
    return std::string(k_https_scheme) + text::to_lower(host) + ":" + std::string(port);
}

// A root given from the site's own root ("/…") lies on the site's origin.
std::string absolute_root(std::string root, std::string_view site_address)
{
    if (!root.starts_with('/') || root.starts_with("//")) {
        return root;
    }
    const auto authority_end = site_address.find_first_of("/?#", k_https_scheme.size());
    return std::string(site_address.substr(0, authority_end)) + root;
}

// The site's credentials go to no other host than the configured one, and
// only over https.
bool on_the_site(std::string_view address, std::string_view site_address)
{
    const auto origin = https_origin(address);
    return origin && origin == https_origin(site_address);
}

// Both forms of a REST root end in a slash, the path form ("…/wp-json/") and
// the query form of a site without pretty links ("…/index.php?rest_route=/"),
// so the route is added to either as it stands.
std::string posts_address(std::string root)
{
    if (!root.ends_with('/')) {
        root += '/';
    }
    return root + std::string(k_posts_route);
}

bool is_page_or_nothing(const net::Response& answer)
{
    const std::string_view body = text::trim(answer.body);
    const auto type = answer.header("Content-Type");
    return body.empty() || body.starts_with('<') || (type && text::to_lower(*type).find("html") != std::string::npos);
}

bool is_redirect(unsigned status) { return status >= 300 && status <= 399; }

// The answer of the posts route itself is JSON; the site's pages are not.
bool missed_rest_route(const net::Response& answer)
{
    return answer.status == 404 || (net::is_success_status(answer.status) && !json::read_value(answer.body));
}

// "ответ 301 Moved Permanently, Location: …"
std::string answer_summary(const net::Response& answer)
{
    std::string summary = "ответ " + net::status_with_reason(answer.status);
    if (const auto location = answer.header("Location"); location && is_redirect(answer.status)) {
        summary += ", Location: " + net::quote_body(*location);
    }
    return summary;
}

// A created post is answered with JSON describing it, its `id` among it.
// `earlier` tells of a first answer before this one, `note` ends the text of
// an answer from outside the REST API.
PublishOutcome judge_wordpress_answer(const net::Response& answer, std::string_view earlier = {},
                                      std::string_view note = {})
{
    if (const auto broken = platforms::body_fault(answer)) {
        return fail("WordPress network error: " + *broken);
    }
    const auto reply = json::read_value(answer.body);
    if (net::is_success_status(answer.status) && reply) {
        const json::Value* id = platforms::member(*reply, "id");
        if (id != nullptr && (id->is_number() || id->is_string())) {
            return k_sent;
        }
        return fail("WordPress: " + answer_summary(answer) + " не описывает созданную запись (нет id): " +
                    net::quote_body(answer.body));
    }
    // A page, or nothing, where the API would have answered: its status (and
    // where a redirect leads) says more than the page would.
    const bool page_instead = net::is_success_status(answer.status) ||
                              ((answer.status == 404 || is_redirect(answer.status)) && is_page_or_nothing(answer));
    if (!reply && page_instead) {
        return fail(std::string(k_not_rest_api) + " (" + std::string(earlier) + answer_summary(answer) + ")" +
                    std::string(note));
    }
    return fail("WordPress API error: " + net::quote_body(answer.body));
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
    return platforms::json_post(posts_address(std::string(base) + "/wp-json/"), body,
                                {{"Authorization", "Basic " + base64_encode(credentials)}});
}

net::Request custom_api_request(std::string_view endpoint, std::string_view title,
                                std::string_view text, std::string_view token)
{
    json::Value body = json::Value::object();
    body["api_key"] = token;
    body["content"] = text;
    body["title"] = title;
    std::vector<net::Header> headers;
    // Receivers that check the bearer header and those that read the body
    // both find the token.
    if (!token.empty()) {
        headers.push_back({"Authorization", "Bearer " + std::string(token)});
    }
    return platforms::json_post(std::string(endpoint), body, std::move(headers));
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
    // One client carries both tries of this publication.
    auto client = net::HttpClient::create(platforms::client_options(reservation));
    if (!client) {
        co_return fail("WordPress network error: " + client.error());
    }
    auto request = wordpress_post_request(site_address, title, text, username, password);
    const auto answer = co_await client->send(request);
    if (!answer) {
        co_return fail("WordPress network error: " + answer.error());
    }
    if (!answer->body_error.empty() || !missed_rest_route(*answer)) {
        co_return judge_wordpress_answer(*answer);
    }
    // A site without pretty links answers the path form of the REST address
    // with one of its pages, which names the REST root that it does serve.
    const auto named = net::link_target(answer->headers, k_rest_api_relation);
    if (!named) {
        co_return judge_wordpress_answer(*answer);
    }
    std::string root = absolute_root(*named, site_address);
    if (!on_the_site(root, site_address)) {
        co_return judge_wordpress_answer(*answer, {},
                                         "; сайт называет свой REST API по другому адресу: " + net::quote_body(*named));
    }
    const std::string advertised = posts_address(std::move(root));
    if (advertised == request.url) {
        co_return judge_wordpress_answer(*answer);
    }
    request.url = advertised;
    const auto retried = co_await client->send(request);
    if (!retried) {
        co_return fail("WordPress network error: " + retried.error());
    }
    co_return judge_wordpress_answer(*retried, answer_summary(*answer) + ", по ссылке сайта на REST API — ");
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
