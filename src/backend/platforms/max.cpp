#include "backend/platforms/max.h"

#include "backend/config.h"
#include "backend/platforms/common.h"
#include "backend/text.h"
#include "backend/platforms/telegram.h"

namespace vestral {

PublishOutcome judge_max_answer(const Result<net::Response>& answer)
{
    return platforms::judge_by_status(answer, "Мах network error: ", "Мах API error: ");
}

boost::asio::awaitable<PublishOutcome> publish_max(std::string title, std::string text, std::string api_key,
                                                   std::string extra, SharedReservation reservation)
{
    if (text::is_blank(api_key)) {
        co_return fail("Мах bot_token is empty");
    }
    if (text::is_blank(extra)) {
        co_return fail("Мах chat_id (extra) is empty");
    }
    auto request = bot_send_message_request(endpoints().max_api, title, text, api_key, extra);
    const auto answer = co_await platforms::send_once(request, reservation);
    co_return judge_max_answer(answer);
}

}  // namespace vestral
