/*
 * Declares the JSON bodies taken by the agent's routes other than publishing, and binds each of
 * them, and the post itself, to the JSON reader through a Record specialisation. Each
 * specialisation gives a record name and a tuple of fields. Each field ties a JSON key to the
 * member it fills and says whether the key must be present. The router reads a request's body into
 * one of these types and refuses, with the reader's rejection, a body that does not fit.
 */
#pragma once

#include "backend/json/reader.h"
#include "backend/platforms/post.h"

#include <optional>
#include <string>
#include <tuple>

namespace vestral {

// The bodies of the agent's JSON routes besides the post itself.
struct SaveKeyRequest {
    std::string platform;
    std::string api_key;
    // Bound as Optional, so a body without this key still reads as a SaveKeyRequest.
    std::optional<std::string> extra;
};

struct ObLoginRequest {
    std::string email;
    std::string password;
};

struct SessionBody {
    std::string token;
};

struct ClientLogBody {
    std::string message;
    std::optional<std::string> level;
};

}  // namespace vestral

namespace vestral::json {

// PublishRequest comes from the platforms' post header; only its JSON binding is given here.
template <>
struct Record<PublishRequest> {
    static constexpr std::string_view name = "PublishRequest";
    // Four keys are required; a post without summary, media or scheduled_time still reads.
    static constexpr auto fields = std::make_tuple(
        field("publish_id", &PublishRequest::publish_id, Presence::Required),
        field("title", &PublishRequest::title, Presence::Required),
        field("text", &PublishRequest::text, Presence::Required),
        field("summary", &PublishRequest::summary, Presence::Optional),
        field("media", &PublishRequest::media, Presence::Optional),
        field("platforms", &PublishRequest::platforms, Presence::Required),
        field("scheduled_time", &PublishRequest::scheduled_time, Presence::Optional));
};

template <>
struct Record<SaveKeyRequest> {
    static constexpr std::string_view name = "SaveKeyRequest";
    static constexpr auto fields = std::make_tuple(field("platform", &SaveKeyRequest::platform, Presence::Required),
                                                   field("api_key", &SaveKeyRequest::api_key, Presence::Required),
                                                   field("extra", &SaveKeyRequest::extra, Presence::Optional));
};

template <>
struct Record<ObLoginRequest> {
    static constexpr std::string_view name = "ObLoginRequest";
    static constexpr auto fields = std::make_tuple(field("email", &ObLoginRequest::email, Presence::Required),
                                                   field("password", &ObLoginRequest::password, Presence::Required));
};

template <>
struct Record<SessionBody> {
    static constexpr std::string_view name = "SessionBody";
    static constexpr auto fields = std::make_tuple(field("token", &SessionBody::token, Presence::Required));
};

// The level may be left out of the array form too: [message] is a whole body.
template <>
struct Record<ClientLogBody> {
    static constexpr std::string_view name = "ClientLogBody";
    static constexpr auto fields = std::make_tuple(field("message", &ClientLogBody::message, Presence::Required),
                                                   field("level", &ClientLogBody::level, Presence::Defaulted));
};

}  // namespace vestral::json
