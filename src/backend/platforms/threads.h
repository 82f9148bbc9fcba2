#pragma once

#include "backend/net/http_client.h"
#include "backend/platforms/mod.h"

#include <boost/asio/awaitable.hpp>

#include <string>
#include <string_view>

namespace vestral {

// First step: create the text post; the answer names it by an id.
net::Request threads_creation_request(std::string_view api_host, std::string_view title,
                                      std::string_view text, std::string_view access_token,
                                      std::string_view user_id);

// The created post's id, or the outcome that ends the publication. The
// creation answer is JSON whatever its status.
Result<std::string> threads_created_id(const net::Answer& answer);

// Second step: publish the created post.
net::Request threads_publish_request(std::string_view api_host, std::string_view creation_id,
                                     std::string_view access_token, std::string_view user_id);

PublishOutcome judge_threads_publish_answer(const net::Answer& answer);

boost::asio::awaitable<PublishOutcome> publish_threads(std::string title, std::string text, std::string api_key,
                                                       std::string extra, SharedReservation reservation);

}  // namespace vestral
