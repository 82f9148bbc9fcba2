/*
 * Builds the HTML bot message and the sendMessage JSON request that Telegram and Max share. The
 * Telegram answer is judged by both its status and the JSON "ok" flag. Publishing goes through
 * publish_with_token with the Telegram host.
 */
#include "backend/platforms/telegram.h"

#include "backend/config.h"
#include "backend/net/body_quote.h"
#include "backend/net/status_reason.h"
#include "backend/platforms/common.h"

namespace vestral {

std::string bot_message(std::string_view title, std::string_view text)
{
    std::string message = "<b>";
    message += escape_html_text(title);
    message += "</b>\n\n";
    // The text is cut before it is escaped, so escaping can grow it. 800 bytes of "<" cut to 803
    // with "...", then become 3203 bytes. The title is escaped but never cut.
    message += escape_html_text(cut_text(text, k_bot_text_limit, "..."));
    message += "\n\n🔗 Читать полностью на сайте";
    return message;
}

net::Request bot_send_message_request(std::string_view api_host, std::string_view title,
                                      std::string_view text, std::string_view bot_token,
                                      std::string_view chat_id)
{
    json::Value body = json::Value::object();
    body["chat_id"] = chat_id;
    body["disable_web_page_preview"] = true;
    body["parse_mode"] = "HTML";
    body["text"] = bot_message(title, text);
    // The bot token sits in the URL path: <host>/bot<token>/sendMessage.
    std::string url(api_host);
    url += "/bot";
    url += bot_token;
    url += "/sendMessage";
    return platforms::json_post(std::move(url), body);
}

PublishOutcome judge_telegram_answer(const net::Answer& answer)
{
    // Transfer faults come first, so a broken body reads as a network error rather than a parse
    // error.
    if (const auto broken = platforms::transfer_error(answer)) {
        return fail("Telegram network error: " + *broken);
    }
    const auto reply = platforms::read_json_answer(*answer);
    if (!reply) {
        return fail("Telegram parse error: " + reply.error());
    }
    const json::Value* ok = platforms::member(*reply, "ok");
    // Both conditions are needed. A 2xx with ok false, or a refusal with ok true, falls through to
    // the description.
    if (net::is_success_status(answer->status) && ok != nullptr && ok->is_boolean() &&
        ok->get<bool>()) {
        return k_sent;
    }
    const auto description = json_reply_description(*reply);
    if (description && description->is_string()) {
        return fail("Telegram API error: " + net::quote_body(description->get<std::string>()));
    }
    return fail("Telegram API error: unknown error");
}

constexpr platforms::TokenPublisher k_telegram{
    .name = "Telegram", .token_field = "bot_token", .extra_field = "chat_id", .api_host = &Endpoints::telegram_api,
    .build_request = &bot_send_message_request, .judge_answer = &judge_telegram_answer};

boost::asio::awaitable<PublishOutcome> publish_telegram(std::string title, std::string text, std::string api_key,
                                                        std::string extra, SharedReservation reservation)
{
    return platforms::publish_with_token(k_telegram, std::move(title), std::move(text), std::move(api_key),
                                         std::move(extra), std::move(reservation));
}

}  // namespace vestral
