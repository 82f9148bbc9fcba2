#pragma once

#include "backend/net/http_client.h"
#include "backend/platforms/mod.h"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <string>
#include <string_view>

namespace vestral {

// A wall post stays short; the rest of the post is on the site.
inline constexpr std::size_t k_vk_text_limit = 500;
inline constexpr const char* k_vk_api_version = "5.199";

// The plain-text wall message: memo sign, title, the shortened text.
std::string vk_message(std::string_view title, std::string_view text);

// VK names a community by its negated id.
std::string vk_owner_id(std::string_view community_id);

net::Request vk_wall_post_request(std::string_view api_host, std::string_view title,
                                  std::string_view text, std::string_view access_token,
                                  std::string_view community_id);

// VK answers JSON whatever the status; a top-level `error` is the refusal.
PublishOutcome judge_vk_answer(const net::Answer& answer);

boost::asio::awaitable<PublishOutcome> publish_vk(std::string title, std::string text, std::string api_key,
                                                  std::string extra, SharedReservation reservation);

}  // namespace vestral
