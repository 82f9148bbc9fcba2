/*
 * Declares the YouTube community-post request builder, its answer judge and the publishing
 * coroutine, with the same signatures as the other token publishers.
 */
#pragma once

#include "backend/net/http_client.h"
#include "backend/platforms/mod.h"

#include <boost/asio/awaitable.hpp>

#include <string>
#include <string_view>

namespace vestral {

net::Request youtube_community_post_request(std::string_view api_host, std::string_view title,
                                            std::string_view text, std::string_view access_token,
                                            std::string_view channel_id);

// Any non-2xx status is a failure.
PublishOutcome judge_youtube_answer(const net::Answer& answer);

boost::asio::awaitable<PublishOutcome> publish_youtube(std::string title, std::string text, std::string api_key,
                                                       std::string extra, SharedReservation reservation);

}  // namespace vestral
