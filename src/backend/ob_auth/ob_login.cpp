#include "backend/ob_auth/ob_login.h"

#include "backend/base/text.h"
#include "backend/net/http_client.h"
#include "backend/ob_auth/service_api.h"

#include <chrono>

namespace vestral {
namespace {

constexpr std::chrono::seconds k_login_timeout{20};

// The service has answered logins on both paths over time; the second is
// tried only when the first cannot be reached at all.
constexpr const char* k_login_paths[] = {"/content/auth/login", "/api/content/auth/login"};

}  // namespace

boost::asio::awaitable<Result<LoginAnswer>> ob_login_request(std::string email, std::string password)
{
    json::Ordered body;
    body["email"] = std::move(email);
    body["password"] = std::move(password);
    const std::string body_text = json::dump_compact(body);

    auto client = net::HttpClient::create({.timeout = k_login_timeout});
    if (!client) {
        co_return fail("http client: " + client.error());
    }

    std::string last_failure;
    for (const char* path : k_login_paths) {
        const std::string url = service::url(path);
        net::Request request{
            .method = "POST",
            .url = url,
            .headers = {service::content_type_json(), service::accept_json()},
            .body = body_text,
        };
        auto answer = co_await client->send(request);
        if (!answer) {
            last_failure = url + ": " + answer.error();
            continue;
        }
        // The service answered, so the other path is not tried; but an
        // answer whose body never arrived whole is no answer to pass on.
        if (!answer->body_error.empty()) {
            co_return fail("Не удалось связаться с сервером авторизации: " + url + ": " + answer->body_error);
        }
        co_return LoginAnswer{static_cast<std::uint16_t>(answer->status), service::answer_value(answer->body)};
    }
    co_return fail("Не удалось связаться с сервером авторизации: " + last_failure);
}

namespace {

struct LoginLinePrefixes {
    std::string_view request;
    std::string_view answer;
};

LoginLinePrefixes prefixes_of(LoginCaller caller)
{
    if (caller == LoginCaller::Window) {
        return {"shell ob_login email=", "shell ob_login status="};
    }
    return {"auth/login request email=", "auth/login response status="};
}

}  // namespace

std::string login_request_line(LoginCaller caller, std::string_view email)
{
    return std::string(prefixes_of(caller).request) + std::string(text::trim(email));
}

std::string login_answer_line(LoginCaller caller, const LoginAnswer& answer)
{
    return std::string(prefixes_of(caller).answer) + std::to_string(answer.status) +
           " keys=" + answer_keys_text(answer.body);
}

std::string answer_keys_text(const json::Value& answer)
{
    if (!answer.is_object()) {
        return "None";
    }
    // The names are quoted with JSON escapes, so a name that holds a line
    // feed or a quote cannot forge another log line.
    std::string text = "Some([";
    bool first = true;
    for (const auto& [name, value] : answer.items()) {
        text += first ? "" : ", ";
        text += json::dump_compact(json::Value(name));
        first = false;
    }
    return text + "])";
}

}  // namespace vestral
