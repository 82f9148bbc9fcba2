/*
 * Finds the local IPv4 address this host would use toward a numeric probe peer from the endpoint
 * table. It does so by connecting a UDP socket that sends nothing and reading back the address the
 * system bound, and it also builds the push URL from an address and a port. Any failing step, from
 * parsing the probe text to formatting the address, gives the loopback text instead. The
 * descriptor wrapper closes the socket on each return after the socket is created.
 */
#include "backend/device_register/lan_ip.h"

#include "backend/base/config.h"

#include <arpa/inet.h>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <netinet/in.h>
#include <optional>
#include <string_view>
#include <sys/socket.h>
#include <unistd.h>

namespace vestral {
namespace {

// The answer for each failure below; this address reaches only this host.
constexpr const char* k_no_lan_address = "127.0.0.1";

// The probe peer is "a.b.c.d:port". Only a numeric address is accepted, so
// that probing never resolves a name.
std::optional<sockaddr_in> parse_probe(std::string_view probe)
{
    const auto colon = probe.rfind(':');
    if (colon == std::string_view::npos) {
        return std::nullopt;
    }
    const std::string host(probe.substr(0, colon));
    const std::string_view port_text = probe.substr(colon + 1);
    unsigned port = 0;
    const auto [end, error] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
    // The port text must be digits only and lie in 1..65535: "53x" stops before 'x', so end misses
    // the text's end; "70000" parses but is out of range.
    if (error != std::errc{} || end != port_text.data() + port_text.size() || port == 0 || port > 65535) {
        return std::nullopt;
    }
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_port = htons(static_cast<std::uint16_t>(port));
    if (inet_pton(AF_INET, host.c_str(), &peer.sin_addr) != 1) {
        return std::nullopt;
    }
    return peer;
}

// Owns one descriptor and closes it on destruction; copying is deleted so two wrappers never close
// the same one.
class Socket {
public:
    explicit Socket(int fd) : m_fd(fd) {}
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    ~Socket()
    {
        if (m_fd >= 0) {
            ::close(m_fd);
        }
    }
    int fd() const { return m_fd; }

private:
    int m_fd;
};

}  // namespace

std::string detect_lan_ip()
{
    const auto peer = parse_probe(endpoints().lan_probe);
    if (!peer) {
        return k_no_lan_address;
    }
    const Socket socket(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (socket.fd() < 0) {
        return k_no_lan_address;
    }
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_addr.s_addr = htonl(INADDR_ANY);
    any.sin_port = 0;
    if (::bind(socket.fd(), reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0) {
        return k_no_lan_address;
    }
    // Connecting a datagram socket only fixes its peer, which makes the system
    // choose the local address of the route to it.
    int connected = 0;
    // A signal may interrupt connect, so only EINTR is retried; any other failure gives the
    // fallback.
    do {
        connected = ::connect(socket.fd(), reinterpret_cast<const sockaddr*>(&*peer), sizeof *peer);
    } while (connected != 0 && errno == EINTR);
    if (connected != 0) {
        return k_no_lan_address;
    }
    sockaddr_in local{};
    socklen_t length = sizeof local;
    if (::getsockname(socket.fd(), reinterpret_cast<sockaddr*>(&local), &length) != 0
        || local.sin_family != AF_INET) {
        return k_no_lan_address;
    }
    char text[INET_ADDRSTRLEN] = {};
    if (inet_ntop(AF_INET, &local.sin_addr, text, sizeof text) == nullptr) {
        return k_no_lan_address;
    }
    return text;
}

std::string webhook_url(std::string_view address, std::uint16_t port)
{
    std::string url = "http://";
    url.append(address);
    url += ':';
    url += std::to_string(port);
    url += "/publish";
    return url;
}

}  // namespace vestral
