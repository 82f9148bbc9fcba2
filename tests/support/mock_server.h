#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vestral::test_support {

struct RecordedRequest {
    std::string method{};
    std::string target{};  // path and query, as sent
    std::vector<std::pair<std::string, std::string>> headers{};  // as received, in order
    std::string body{};
    std::size_t connection = 0;  // which accepted connection carried it, from 1

    // The first header of that name, compared without regard to case.
    std::optional<std::string> header(std::string_view name) const;
};

struct MockReply {
    unsigned status = 200;
    std::string body{};
    std::string content_type = "application/json";  // empty: no Content-Type
    std::vector<std::pair<std::string, std::string>> headers{};
    std::chrono::milliseconds delay{0};
    bool hang = false;                  // never answer (after `raw`, if given); the connection stays open
    bool close_without_answer = false;  // close the connection instead of answering
    // When not empty: these bytes go out as they are in place of an answer
    // (a truncated or malformed one), then the connection is closed, or kept
    // open without another byte when `hang` is set too.
    std::string raw{};
    // With `raw`: the connection is reset (TCP RST) after the bytes instead
    // of being closed.
    bool reset = false;
};

// An HTTP/1.1 server on 127.0.0.1 with a port the system chooses, serving on
// its own thread. It accepts connections from the moment it is constructed,
// records every request, answers with the handler's reply, and stops (hung
// connections included) when destroyed.
class MockServer {
public:
    enum class Mode { Https, Http };  // Https uses the test CA's server certificate

    explicit MockServer(Mode mode = Mode::Https);
    ~MockServer();
    MockServer(const MockServer&) = delete;
    MockServer& operator=(const MockServer&) = delete;

    // "https://127.0.0.1:PORT" or "http://127.0.0.1:PORT".
    std::string base_url() const;
    std::uint16_t port() const;

    // The handler runs on the server thread; the default answers 200 with an
    // empty body.
    void set_handler(std::function<MockReply(const RecordedRequest&)> handler);

    std::vector<RecordedRequest> requests() const;
    void clear();

    // Connections accepted and not yet closed by either side.
    std::size_t open_connections() const;

    // Waits until at least `count` requests have been recorded.
    bool wait_for_requests(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

    struct Impl;

private:
    std::unique_ptr<Impl> m_impl;
};

}  // namespace vestral::test_support
