/*
 * Implements the case-insensitive header lookup of AgentRequest, OpenFile's positioned reads and
 * descriptor release, and the small reply builders the routes return. Header lookups scan the list
 * in order, so with repeated names the first one sent wins.
 */
#include "backend/webhook/http_types.h"

#include <cerrno>
#include <unistd.h>

namespace vestral {
namespace {

// Only ASCII A–Z are folded, so "content-type" matches "Content-Type" while any other byte must
// match exactly; strings of different lengths fail before a byte is compared.
bool same_name(std::string_view a, std::string_view b)
{
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) {
            return false;
        }
    }
    return true;
}

}  // namespace

std::optional<std::string_view> AgentRequest::header(std::string_view name) const
{
    for (const auto& [key, value] : headers) {
        if (same_name(key, name)) {
            return std::string_view(value);
        }
    }
    return std::nullopt;
}

std::size_t AgentRequest::header_count(std::string_view name) const
{
    std::size_t count = 0;
    for (const auto& entry : headers) {
        count += same_name(entry.first, name) ? 1 : 0;
    }
    return count;
}

OpenFile::~OpenFile()
{
    // A default-constructed OpenFile holds -1, so nothing is closed.
    if (fd >= 0) {
        ::close(fd);
    }
}

std::optional<std::string> OpenFile::read_bytes(std::uint64_t offset, std::size_t length) const
{
    // pread may return fewer bytes than asked, so the loop resumes at offset + done. EINTR
    // retries; 0 (the file ended early) or an error gives none. Example: length 65536 with 1000
    // bytes left returns 1000, then 0, so none.
    std::string bytes(length, '\0');
    std::size_t done = 0;
    while (done < length) {
        const auto got = ::pread(fd, bytes.data() + done, length - done, static_cast<off_t>(offset + done));
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            return std::nullopt;
        }
        done += static_cast<std::size_t>(got);
    }
    return bytes;
}

AgentReply rejection_reply(const Rejection& rejection)
{
    // A 404 drops its text and goes out with no body or Content-Type; every other status sends its
    // text as plain text.
    return rejection.not_found() ? empty_reply(404) : text_reply(rejection.status, rejection.text);
}

AgentReply json_reply(std::string body, unsigned status)
{
    AgentReply reply;
    reply.status = status;
    reply.content_type = k_application_json;
    reply.body = std::move(body);
    return reply;
}

AgentReply text_reply(unsigned status, std::string text)
{
    AgentReply reply;
    reply.status = status;
    reply.content_type = k_text_plain;
    reply.body = std::move(text);
    return reply;
}

AgentReply empty_reply(unsigned status)
{
    // content_type stays empty, so the header carries no Content-Type.
    AgentReply reply;
    reply.status = status;
    return reply;
}

}  // namespace vestral
