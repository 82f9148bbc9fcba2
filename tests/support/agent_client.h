#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vestral::test_support {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct HttpReply {
    unsigned status = 0;
    Headers headers;
    std::string body;

    // The first header of that name, case ignored.
    std::optional<std::string> header(std::string_view name) const;
};

// Whether a request gets "Host: 127.0.0.1:{port}" added.
enum class AddHost { Yes, No };

// One request on a connection of its own to 127.0.0.1:port. A body is sent
// with its Content-Length. Throws when no reply arrives.
HttpReply http_request(std::uint16_t port, std::string method, std::string target, Headers headers = {},
                       std::string body = {}, AddHost add_host = AddHost::Yes);

// A kept-alive connection for byte-exact requests: send() writes whatever it
// is given, read_reply() parses one reply (a reply to HEAD has no body).
class HttpConnection {
public:
    explicit HttpConnection(std::uint16_t port);
    ~HttpConnection();
    HttpConnection(const HttpConnection&) = delete;
    HttpConnection& operator=(const HttpConnection&) = delete;

    void send(std::string_view bytes);
    // Ends the sending half, so the server sees the body break off.
    void shutdown_send();
    HttpReply read_reply(bool head_request = false);
    // True when the server closes the connection within the limit.
    bool closed_by_server(std::chrono::milliseconds limit = std::chrono::seconds(5));

    struct Impl;

private:
    std::unique_ptr<Impl> m_impl;
};

}  // namespace vestral::test_support
