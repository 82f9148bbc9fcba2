/*
 * Judges answers from the Max bot API and publishes there through the shared bot sendMessage
 * request, under Max's host and field names. judge_max_answer starts from the status-only verdict.
 * For an answer that passed with a whole body, it then looks in the JSON for "ok": false.
 */
#include "backend/platforms/max.h"

#include "backend/config.h"
#include "backend/json/reader.h"
#include "backend/net/body_quote.h"
#include "backend/platforms/common.h"
#include "backend/platforms/telegram.h"

namespace vestral {

PublishOutcome judge_max_answer(const net::Answer& answer)
{
    PublishOutcome by_status = platforms::judge_by_status(answer, "Мах network error: ", "Мах API error: ");
    // A failure stands as it is, and a 2xx whose body broke off stays sent. The dereference runs
    // only once an answer exists, since a missing answer has already failed.
    if (!by_status || !answer->body_error.empty()) {
        return by_status;
    }
    // The bot API also refuses with a 2xx whose JSON says "ok": false; any
    // other body (none, not JSON, no "ok") leaves the status to decide.
    const auto reply = json::read_value(answer->body);
    const json::Value* ok = reply ? platforms::member(*reply, "ok") : nullptr;
    if (ok == nullptr || !ok->is_boolean() || ok->get<bool>()) {
        return by_status;
    }
    // A string description is quoted into the error; anything else gives "unknown error".
    const auto description = json_reply_description(*reply);
    if (description && description->is_string()) {
        return fail("Мах API error: " + net::quote_body(description->get<std::string>()));
    }
    return fail("Мах API error: unknown error");
}

// Max reuses the Telegram bot request builder with its own host, and requires chat_id.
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
