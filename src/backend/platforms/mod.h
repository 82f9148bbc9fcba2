#pragma once

#include "backend/base/result.h"
#include "backend/platforms/post.h"
#include "backend/runtime/descriptor_budget.h"

#include <boost/asio/awaitable.hpp>

#include <string>

namespace vestral {

inline constexpr const char* k_sent = "sent";

// "sent", or an error text that names the platform.
using PublishOutcome = Result<std::string>;

// The publisher's transfers draw on `reservation`.
boost::asio::awaitable<PublishOutcome> publish_to_platform(std::string designator, const PublishRequest& post,
                                                           SharedReservation reservation);

}  // namespace vestral
