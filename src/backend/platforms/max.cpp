#include "backend/platforms/max.h"

#include "backend/base/config.h"
#include "backend/platforms/common.h"
#include "backend/platforms/telegram.h"

namespace vestral {

PublishOutcome judge_max_answer(const Result<net::Response>& answer)
{
    return platforms::judge_by_status(answer, "Мах network error: ", "Мах API error: ");
}

constexpr platforms::TokenPublisher k_max{
    .name = "Мах", .token_field = "bot_token", .extra_field = "chat_id", .api_host = &Endpoints::max_api,
    .build_request = &bot_send_message_request, .judge_answer = &judge_max_answer};

boost::asio::awaitable<PublishOutcome> publish_max(std::string title, std::string text, std::string api_key,
                                                   std::string extra, SharedReservation reservation)
{
    return platforms::publish_with_token(k_max, std::move(title), std::move(text), std::move(api_key),
                                         std::move(extra), std::move(reservation));
}

}  // namespace vestral
