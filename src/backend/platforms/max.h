#pragma once

#include "backend/net/http_client.h"
#include "backend/platforms/mod.h"

#include <boost/asio/awaitable.hpp>

#include <string>

namespace vestral {

// Max is judged by the status alone; a refusal quotes the body.
PublishOutcome judge_max_answer(const net::Answer& answer);

boost::asio::awaitable<PublishOutcome> publish_max(std::string title, std::string text, std::string api_key,
                                                   std::string extra, SharedReservation reservation);

}  // namespace vestral
