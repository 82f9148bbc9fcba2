#pragma once

#include "backend/platforms/mod.h"
#include "backend/platforms/post.h"
#include "backend/publishing/agent_state.h"

#include <boost/asio/awaitable.hpp>

#include <string>
#include <vector>

namespace vestral {

// One channel text of a post and what publishing to it gave.
struct ChannelOutcome {
    std::string channel;
    PublishOutcome outcome;
};

// The final status of a publication ("success" or "error") from its outcomes
// in the order they came; the publish route and the pull loop judge it each
// their own way.
using FinalStatusRule = std::string (*)(const std::vector<ChannelOutcome>& outcomes);

// The one way a post is published, for the publish route and the pull loop:
// records it as the last publication ("processing"), publishes it to each of
// its channels in turn with one console line per channel, sets the record's
// final status by `rule` while the record is still this publication's, and
// gives the outcomes in channel order. Each caller builds its own reply. The
// transfers draw on the publication's `reservation`.
boost::asio::awaitable<std::vector<ChannelOutcome>> publish_post(AgentState& state, const PublishRequest& post,
                                                                 FinalStatusRule rule, SharedReservation reservation);

}  // namespace vestral
