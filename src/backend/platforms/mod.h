#pragma once

#include "backend/platforms/post.h"
#include "backend/result.h"

#include <boost/asio/awaitable.hpp>

#include <string>

namespace vestral {

inline constexpr const char* k_sent = "sent";

// "sent", or an error text that names the platform.
using PublishOutcome = Result<std::string>;

boost::asio::awaitable<PublishOutcome> publish_to_platform(std::string designator,
                                                           const PublishRequest& post);

}  // namespace vestral
