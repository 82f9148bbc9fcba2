#pragma once

#include "backend/base/result.h"
#include "backend/net/send_record.h"
#include "backend/platforms/post.h"
#include "backend/runtime/descriptor_budget.h"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <memory>
#include <string>

namespace vestral {

inline constexpr const char* k_sent = "sent";

// "sent", or an error text that names the platform.
using PublishOutcome = Result<std::string>;

// What a publisher's transfers draw on and tell: the publication's
// descriptor reservation, and the record of any request that failed after it
// may have reached the platform.
struct PublisherLink {
    SharedReservation reservation{};
    std::shared_ptr<net::SendRecord> sends{};

    PublisherLink() = default;
    PublisherLink(std::nullptr_t) {}
    PublisherLink(SharedReservation drawn_on, std::shared_ptr<net::SendRecord> told = {})
        : reservation(std::move(drawn_on)), sends(std::move(told))
    {
    }
};

boost::asio::awaitable<PublishOutcome> publish_to_platform(std::string designator, const PublishRequest& post,
                                                           PublisherLink link);

}  // namespace vestral
