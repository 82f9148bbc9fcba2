/*
 * Checks how detect_lan_ip uses the lan_probe peer held in the Endpoints table, and how
 * webhook_url builds its URL. The fixture saves the table in SetUp and restores it in TearDown, so
 * a peer set by probe() does not carry over to other tests.
 */
#include "backend/base/config.h"
#include "backend/device_register/lan_ip.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <iterator>
#include <string>

namespace vestral {
namespace {

// Counts the entries of /proc/self/fd, which is Linux only; the iterator's own descriptor is
// counted alike in every call, so two counts can be compared.
std::size_t open_descriptors()
{
    return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                                                  std::filesystem::directory_iterator{}));
}

class LanIp : public ::testing::Test {
protected:
    void SetUp() override { m_saved = endpoints(); }
    void TearDown() override { set_endpoints(m_saved); }

    // Sets only lan_probe, starting from the saved table so that every other endpoint keeps its
    // value.
    void probe(std::string peer)
    {
        Endpoints table = m_saved;
        table.lan_probe = std::move(peer);
        set_endpoints(std::move(table));
    }

private:
    Endpoints m_saved;
};

TEST_F(LanIp, LoopbackPeerGivesTheLoopbackSource)
{
    probe("127.0.0.1:9");
    const std::size_t before = open_descriptors();
    EXPECT_EQ(detect_lan_ip(), "127.0.0.1");
    // The same count after detection shows that the probe closed whatever descriptor it opened.
    EXPECT_EQ(open_descriptors(), before);
}

// A peer that cannot be used falls back without resolving any name.
TEST_F(LanIp, UnusablePeerFallsBack)
{
    // No port, a host name, an empty host, port 0, a port above 65535, trailing characters after
    // the port, an IPv6 address without brackets, and an empty string.
    for (const char* peer : {"127.0.0.1", "localhost:9", "host.invalid:80", ":80", "127.0.0.1:0",
                             "127.0.0.1:65536", "127.0.0.1:9x", "::1:9", ""}) {
        probe(peer);
        EXPECT_EQ(detect_lan_ip(), "127.0.0.1") << peer;
    }
}

TEST(WebhookUrl, JoinsAddressAndPort)
{
    EXPECT_EQ(webhook_url("192.168.1.20", 9980), "http://192.168.1.20:9980/publish");
}

}  // namespace
}  // namespace vestral
