#pragma once

#include "backend/json/writer.h"
#include "backend/publishing/agent_state.h"
#include "backend/runtime/descriptor_budget.h"
#include "backend/webhook/http_types.h"
#include "backend/webhook/requests.h"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The handlers of the agent's JSON routes. Each takes what its route read
// from the request and answers in JSON; none of them gives the plain-text
// rejections. The key routes answer 400 for a name of the store's own
// entries, in their JSON reply shape.
namespace vestral {

// The post's transfers draw on the publication's `reservation`.
boost::asio::awaitable<AgentReply> publish_route(SharedAgentState state, PublishRequest post,
                                                 SharedReservation reservation);
AgentReply health_route();
boost::asio::awaitable<AgentReply> status_route(SharedAgentState state);

AgentReply save_key_route(const SaveKeyRequest& request);
AgentReply read_key_route(std::string_view channel);
AgentReply delete_key_route(std::string_view channel);

boost::asio::awaitable<AgentReply> login_route(ObLoginRequest request);
boost::asio::awaitable<AgentReply> session_route(SessionBody body);
boost::asio::awaitable<AgentReply> register_route();

AgentReply client_log_route(const ClientLogBody& body);
AgentReply channels_route();
AgentReply next_channel_route(std::string_view platform);

// "success" unless there is at least one result and every result is "error".
std::string overall_publish_status(const std::vector<std::string>& channel_statuses);

// The highest channel number among keys "{platform}_{n}" plus one (1 when
// none counts). Wider than 32 bits so that the number after 4294967295 does
// not wrap to 0.
std::uint64_t next_channel_number(const std::vector<std::string>& keys, std::string_view platform);

// A decimal channel number: optional "+", one or more ASCII digits, at most
// 4294967295.
std::optional<std::uint32_t> parse_channel_number(std::string_view text);

}  // namespace vestral
