#include "backend/webhook/router.h"

#include "backend/base/config.h"
#include "backend/json/writer.h"
#include "backend/runtime/blocking.h"
#include "backend/runtime/descriptor_budget.h"
#include "backend/runtime/named_task.h"
#include "backend/security_service/store_job.h"
#include "backend/webhook/cross_origin.h"
#include "backend/webhook/json_body.h"
#include "backend/webhook/routes.h"
#include "backend/webhook/ui_files.h"

#include <algorithm>
#include <array>
#include <string_view>
#include <variant>
#include <vector>

namespace vestral {
namespace {

namespace asio = boost::asio;

using RouteResult = std::variant<AgentReply, Rejection>;

struct RouteCall {
    const AgentRequest& request;
    const AgentContext& context;
    std::string param;  // the path parameter as the path carries it
};

enum class Method { Get, Post, Delete };
enum class PathEnd { Open, Exact };  // Open: further segments are ignored

using RouteRun = asio::awaitable<RouteResult> (*)(const RouteCall&);

// A pattern segment "{}" takes one whole, non-empty path segment.
struct Route {
    Method method;
    std::vector<std::string_view> pattern;
    PathEnd end;
    RouteRun run;
};

// A publication past the descriptor budget is refused before it starts, so
// that no channel of it fails halfway for want of a connection.
AgentReply busy_reply()
{
    AgentReply reply = json_reply(json::dump_compact(json::Value{{"message", k_publish_busy}, {"status", "error"}}), 503);
    reply.headers.emplace_back("Retry-After", "5");
    return reply;
}

asio::awaitable<AgentReply> publish(const RouteCall& call, PublishRequest post)
{
    // Its transfers draw these descriptors, whatever the connections that
    // come in meanwhile take.
    auto reservation = descriptor_budget().reserve_transfer();
    if (!reservation) {
        co_return busy_reply();
    }
    auto task = publish_route(call.context.state, std::move(post), std::move(reservation));
    co_return co_await named_task(task);
}

asio::awaitable<AgentReply> status(const RouteCall& call)
{
    return status_route(call.context.state);
}

AgentReply health(const RouteCall&)
{
    return health_route();
}

AgentReply client_log(const RouteCall&, ClientLogBody body)
{
    return client_log_route(body);
}

asio::awaitable<AgentReply> login(const RouteCall&, ObLoginRequest request)
{
    return login_route(std::move(request));
}

asio::awaitable<AgentReply> session(const RouteCall&, SessionBody body)
{
    return session_route(std::move(body));
}

asio::awaitable<AgentReply> register_device(const RouteCall&)
{
    return register_route();
}

// The store's routes run on the store's lane (run_store), with the body or
// the path parameter.
asio::awaitable<AgentReply> save_key(const RouteCall&, SaveKeyRequest request)
{
    return run_store([request = std::move(request)] { return save_key_route(request); });
}

template <AgentReply (*handler)(std::string_view)>
asio::awaitable<AgentReply> with_param_on_store(const RouteCall& call)
{
    return run_store([param = call.param] { return handler(param); });
}

asio::awaitable<AgentReply> channels(const RouteCall&)
{
    return run_store([] { return channels_route(); });
}

template <class Given>
constexpr bool k_is_task = false;
template <class T, class Executor>
constexpr bool k_is_task<asio::awaitable<T, Executor>> = true;

// A route's answer: the reply its handler gave, or the one of the task it gave.
template <class Given>
asio::awaitable<RouteResult> settle(Given given)
{
    if constexpr (k_is_task<Given>) {
        AgentReply reply = co_await named_task(given);
        co_return reply;
    } else {
        co_return std::move(given);
    }
}

// A route that takes nothing of the request but its path parameter.
template <auto handler>
asio::awaitable<RouteResult> plain(const RouteCall& call)
{
    auto task = settle(handler(call));
    co_return co_await named_task(task);
}

// A route whose handler takes the request's JSON body as a `Body` record; a
// body that is not one is refused with the reader's rejection.
template <class Body, auto handler>
asio::awaitable<RouteResult> with_body(const RouteCall& call)
{
    auto body = read_json_body<Body>(call.request);
    if (auto* rejection = std::get_if<Rejection>(&body)) {
        co_return std::move(*rejection);
    }
    auto task = settle(handler(call, std::get<Body>(std::move(body))));
    co_return co_await named_task(task);
}

// Tried in this order; the first route whose tests all pass answers.
const std::vector<Route>& route_table()
{
    static const std::vector<Route> k_routes = {
        {Method::Post, {"publish"}, PathEnd::Open, with_body<PublishRequest, publish>},
        {Method::Get, {"health"}, PathEnd::Open, plain<health>},
        {Method::Get, {"status"}, PathEnd::Open, plain<status>},
        {Method::Post, {"key"}, PathEnd::Open, with_body<SaveKeyRequest, save_key>},
        {Method::Get, {"key", "{}"}, PathEnd::Exact, plain<with_param_on_store<read_key_route>>},
        {Method::Delete, {"key", "{}"}, PathEnd::Exact, plain<with_param_on_store<delete_key_route>>},
        {Method::Post, {"auth", "login"}, PathEnd::Exact, with_body<ObLoginRequest, login>},
        {Method::Post, {"session"}, PathEnd::Open, with_body<SessionBody, session>},
        {Method::Post, {"agent", "register"}, PathEnd::Exact, plain<register_device>},
        {Method::Post, {"client-log"}, PathEnd::Exact, with_body<ClientLogBody, client_log>},
        {Method::Get, {"channels"}, PathEnd::Exact, plain<channels>},
        {Method::Get, {"channels", "next", "{}"}, PathEnd::Exact, plain<with_param_on_store<next_channel_route>>},
    };
    return k_routes;
}

// The raw segments of the path after its leading "/" (query removed); no
// segments for a target that is not a path.
std::vector<std::string_view> path_segments(std::string_view target)
{
    target = target.substr(0, target.find('?'));
    std::vector<std::string_view> segments;
    if (target.empty() || target.front() != '/') {
        return segments;
    }
    target.remove_prefix(1);
    while (true) {
        const auto slash = target.find('/');
        segments.push_back(target.substr(0, slash));
        if (slash == std::string_view::npos) {
            return segments;
        }
        target.remove_prefix(slash + 1);
    }
}

// The path parameter when the path fits the route (no parameter: empty).
std::optional<std::string> match_path(const Route& route, const std::vector<std::string_view>& segments)
{
    if (segments.size() < route.pattern.size()) {
        return std::nullopt;
    }
    std::string param;
    for (std::size_t i = 0; i < route.pattern.size(); ++i) {
        if (route.pattern[i] == "{}") {
            if (segments[i].empty()) {
                return std::nullopt;
            }
            param = std::string(segments[i]);
        } else if (segments[i] != route.pattern[i]) {
            return std::nullopt;
        }
    }
    if (route.end == PathEnd::Exact) {
        const auto rest = segments.size() - route.pattern.size();
        const bool trailing_slash = rest == 1 && segments.back().empty();
        if (rest != 0 && !trailing_slash) {
            return std::nullopt;
        }
    }
    return param;
}

bool method_matches(Method method, std::string_view verb)
{
    switch (method) {
    case Method::Get:
        return verb == "GET";
    case Method::Post:
        return verb == "POST";
    case Method::Delete:
        return verb == "DELETE";
    }
    return false;
}

const Rejection k_method_not_allowed{405, "HTTP method not allowed"};

asio::awaitable<RouteResult> ui_file_branch(const AgentRequest& request, const AgentContext& context)
{
    if (request.method != "GET") {
        co_return k_method_not_allowed;
    }
    auto task = run_blocking(
        context.blocking,
        [folder = context.ui_folder, target = request.target, take = context.file_descriptor]() -> RouteResult {
            return open_ui_file(folder, target, endpoints(), take);
        });
    co_return co_await named_task(task);
}

asio::awaitable<AgentReply> route_request(const AgentRequest& request, const AgentContext& context)
{
    const auto segments = path_segments(request.target);
    std::vector<Rejection> rejections;
    for (const auto& route : route_table()) {
        auto param = match_path(route, segments);
        if (!param) {
            rejections.push_back(Rejection{});
            continue;
        }
        if (!method_matches(route.method, request.method)) {
            rejections.push_back(k_method_not_allowed);
            continue;
        }
        const RouteCall call{request, context, std::move(*param)};
        auto task = route.run(call);
        RouteResult result = co_await named_task(task);
        if (auto* reply = std::get_if<AgentReply>(&result)) {
            co_return std::move(*reply);
        }
        rejections.push_back(std::get<Rejection>(std::move(result)));
    }
    auto file_task = ui_file_branch(request, context);
    RouteResult file = co_await named_task(file_task);
    if (auto* reply = std::get_if<AgentReply>(&file)) {
        co_return std::move(*reply);
    }
    rejections.push_back(std::get<Rejection>(std::move(file)));
    co_return rejection_reply(choose_rejection(rejections));
}

// What every reply to a screened request carries of its request: the end of
// a connection whose body was not read whole, and the granted origin.
AgentReply finish_reply(AgentReply reply, const AgentRequest& request)
{
    if (request.body_state != BodyState::Complete) {
        reply.close_connection = true;
    }
    if (request.cross_origin) {
        allow_cross_origin(reply);
    }
    return reply;
}

}  // namespace

Rejection choose_rejection(std::span<const Rejection> rejections)
{
    const Rejection* chosen = nullptr;
    const auto rank = [](const Rejection& rejection) {
        // Not found counts least, then 405, then any other by its status.
        if (rejection.not_found()) {
            return 0u;
        }
        if (rejection.status == 405) {
            return 1u;
        }
        return 2u + rejection.status;
    };
    for (const auto& rejection : rejections) {
        if (chosen == nullptr || rank(rejection) > rank(*chosen)) {
            chosen = &rejection;
        }
    }
    return chosen != nullptr ? *chosen : Rejection{};
}

std::optional<AgentReply> screen_request(AgentRequest& request, const AgentContext& context)
{
    if (!host_allowed(request, context.port)) {
        AgentReply reply = text_reply(403, "Host not allowed");
        reply.close_connection = true;
        return reply;
    }
    auto cross_origin = check_cross_origin(request, context.port);
    if (cross_origin.answer) {
        return std::move(cross_origin.answer);
    }
    request.cross_origin = cross_origin.cross_origin;
    return std::nullopt;
}

asio::awaitable<AgentReply> handle_request(const AgentRequest& request, const AgentContext& context)
{
    if (request.body_state == BodyState::TooLarge) {
        co_return finish_reply(text_reply(413, "Request body too large"), request);
    }
    auto task = route_request(request, context);
    AgentReply reply = co_await named_task(task);
    co_return finish_reply(std::move(reply), request);
}

}  // namespace vestral
