#pragma once

#include "backend/runtime/descriptor_budget.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vestral {

// Requests larger than this are refused before their body is read: the
// agent's largest legitimate body, a post with inline media, stays far below.
inline constexpr std::uint64_t k_max_request_body = 32ull * 1024 * 1024;

// The reason of the 503 that a publication gets when the agent has no
// descriptors left for its outgoing connections.
inline constexpr const char* k_publish_busy =
    "Agent busy: too many publications under way, no file descriptors left for another; try again shortly";

inline constexpr const char* k_text_plain = "text/plain; charset=utf-8";
inline constexpr const char* k_application_json = "application/json";

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// How much of the request body the connection delivered.
enum class BodyState {
    Complete,
    TooLarge,   // announced or grew beyond k_max_request_body; not read
    BrokenOff,  // the connection failed inside the body
};

// One request as the connection read it; no socket behind it.
struct AgentRequest {
    std::string method;  // the verb as sent: "GET", "POST", ...
    std::string target;  // the request target as sent, query included
    HeaderList headers;  // names as sent
    std::string body;
    BodyState body_state = BodyState::Complete;
    std::string body_error;  // the connection's error text when BrokenOff
    // Set once by the screening of the header: the request comes from the
    // page granted cross-origin access, so its reply must name that origin.
    bool cross_origin = false;

    // The first header of that name (case ignored), if any.
    std::optional<std::string_view> header(std::string_view name) const;
    std::size_t header_count(std::string_view name) const;
};

// A UI file opened for sending; the session streams it in chunks.
struct OpenFile {
    int fd = -1;
    std::uint64_t size = 0;
    std::string last_modified;  // HTTP date
    DescriptorBudget::Ticket descriptor;  // given back once the file is closed
    OpenFile() = default;
    OpenFile(const OpenFile&) = delete;
    OpenFile& operator=(const OpenFile&) = delete;
    ~OpenFile();

    // The `length` bytes at `offset`, read now (blocking work); none when the
    // file ended or failed before them.
    std::optional<std::string> read_bytes(std::uint64_t offset, std::size_t length) const;
};

// One reply; the session writes it. A reply with a file sends the file's
// bytes instead of body.
struct AgentReply {
    unsigned status = 200;
    std::string content_type;  // empty: no Content-Type header
    std::string body;
    HeaderList headers;
    std::shared_ptr<OpenFile> file;
    // The connection cannot carry another request after this reply (its
    // request body was not read, or broke off).
    bool close_connection = false;
};

// A refusal of one route or of the UI-file branch; the rejection rules pick
// one of them when nothing handled the request. A 404 has no text.
struct Rejection {
    unsigned status = 404;
    std::string text;
    bool not_found() const { return status == 404; }
};

AgentReply rejection_reply(const Rejection& rejection);

AgentReply json_reply(std::string body, unsigned status = 200);
AgentReply text_reply(unsigned status, std::string text);
AgentReply empty_reply(unsigned status);

}  // namespace vestral
