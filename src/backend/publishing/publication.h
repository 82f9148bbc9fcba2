#pragma once

#include "backend/platforms/mod.h"
#include "backend/platforms/post.h"
#include "backend/publishing/agent_state.h"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <optional>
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

// How often channels[index] came before it in the list.
std::size_t occurrence_of(const std::vector<std::string>& channels, std::size_t index);

// A caller that keeps its own record of each channel of a publication. A
// channel is named by its text and `occurrence`, the number of times the same
// text came before it in the post's list.
class ChannelRecorder {
public:
    virtual ~ChannelRecorder() = default;

    // Before the channel is published: an outcome already known for it, which
    // is taken as it is (the channel is not published), or none to publish it.
    virtual boost::asio::awaitable<std::optional<PublishOutcome>> before(const std::string& channel,
                                                                         std::size_t occurrence) = 0;
    // After it was published. `in_doubt`: it failed, and a request of it may
    // still have reached the platform.
    virtual boost::asio::awaitable<void> after(const std::string& channel, std::size_t occurrence,
                                               const PublishOutcome& outcome, bool in_doubt) = 0;
};

// The one way a post is published, for the publish route and the pull loop:
// records it as the last publication ("processing"), publishes it to each of
// its channels in turn with one console line per channel, sets the record's
// final status by `rule` while the record is still this publication's, and
// gives the outcomes in channel order. Each caller builds its own reply. The
// transfers draw on the publication's `reservation`. A `recorder` is asked
// before each channel and told after it; a channel whose outcome it already
// knows gets a line of its own ("ℹ️ Уже опубликовано в …" or the error line).
boost::asio::awaitable<std::vector<ChannelOutcome>> publish_post(AgentState& state, const PublishRequest& post,
                                                                 FinalStatusRule rule, SharedReservation reservation,
                                                                 ChannelRecorder* recorder = nullptr);

}  // namespace vestral
