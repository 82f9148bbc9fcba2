#pragma once

#include "backend/net/http_client.h"
#include "backend/platforms/mod.h"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <string>
#include <string_view>

namespace vestral {

// Bot messages keep the text short enough to read in a chat; the title is whole.
inline constexpr std::size_t k_bot_text_limit = 800;

// The HTML message a bot posts: bold title, the shortened text, the link line.
std::string bot_message(std::string_view title, std::string_view text);

// The sendMessage request shared by the Telegram and Max bot APIs.
net::Request bot_send_message_request(std::string_view api_host, std::string_view title,
                                      std::string_view text, std::string_view bot_token,
                                      std::string_view chat_id);

// Telegram answers JSON whatever the status; only `ok` true with a 2xx is success.
PublishOutcome judge_telegram_answer(const net::Answer& answer);

boost::asio::awaitable<PublishOutcome> publish_telegram(std::string title, std::string text, std::string api_key,
                                                        std::string extra, SharedReservation reservation);

}  // namespace vestral
