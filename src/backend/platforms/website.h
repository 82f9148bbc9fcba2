#pragma once

#include "backend/net/http_client.h"
#include "backend/platforms/mod.h"

#include <boost/asio/awaitable.hpp>

#include <string>
#include <string_view>
#include <variant>

namespace vestral {

struct TildaSite {
    std::string project_id;
    bool operator==(const TildaSite&) const = default;
};

struct WordPressSite {
    std::string username;
    std::string password;
    bool operator==(const WordPressSite&) const = default;
};

struct CustomSite {
    std::string token;  // possibly empty
    bool operator==(const CustomSite&) const = default;
};

// The kind of the user's website and the values its publisher needs.
using WebsiteTarget = std::variant<TildaSite, WordPressSite, CustomSite>;

// Reads a website channel's `extra`: a JSON object or the pipe form.
Result<WebsiteTarget> parse_website_extra(std::string_view extra);

net::Request tilda_import_request(std::string_view api_host, std::string_view title,
                                  std::string_view text, std::string_view public_key,
                                  std::string_view project_id);

// The site address loses its trailing slashes before the REST path is added.
net::Request wordpress_post_request(std::string_view site_address, std::string_view title,
                                    std::string_view text, std::string_view username,
                                    std::string_view password);

// The endpoint address is used unchanged; a token that is not empty travels
// in the body and as the bearer of the Authorization header.
net::Request custom_api_request(std::string_view endpoint, std::string_view title,
                                std::string_view text, std::string_view token);

boost::asio::awaitable<PublishOutcome> publish_tilda(std::string title, std::string text, std::string public_key,
                                                     std::string project_id, PublisherLink link);
boost::asio::awaitable<PublishOutcome> publish_wordpress(std::string title, std::string text, std::string site_address,
                                                         std::string username, std::string password,
                                                         PublisherLink link);
boost::asio::awaitable<PublishOutcome> publish_custom_api(std::string title, std::string text, std::string endpoint,
                                                          std::string token, PublisherLink link);

// Neither credential value is tested for presence: an empty address shows up
// as the kind's network error, an empty Tilda key is sent as it is.
boost::asio::awaitable<PublishOutcome> publish_website(std::string title, std::string text, std::string api_key,
                                                       std::string extra, PublisherLink link);

}  // namespace vestral
