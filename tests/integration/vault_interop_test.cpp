// The vault's texts against an independent AES-256-GCM implementation
// (python3-cryptography), with the master key read from the real Secret
// Service by secret-tool, in both directions.

#include "backend/security_service/channels.h"
#include "backend/security_service/secret_store.h"
#include "backend/security_service/vault.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>

namespace vestral {
namespace {

constexpr const char* k_script = R"PY(
import base64, subprocess, sys
from cryptography.hazmat.primitives.ciphers.aead import AESGCM

stored = subprocess.run(
    ["secret-tool", "lookup", "service", "vestral", "account", "__master_aes256__"],
    check=True, capture_output=True).stdout
key = base64.b64decode(stored.strip(), validate=True)
assert len(key) == 32
mode, text = sys.argv[1], sys.argv[2]
if mode == "decrypt":
    assert text.startswith("vl1:")
    raw = base64.b64decode(text[4:], validate=True)
    plain = AESGCM(key).decrypt(raw[:12], raw[12:], None)
    sys.stdout.write(plain.decode("utf-8"))
else:
    import os
    nonce = os.urandom(12)
    sealed = AESGCM(key).encrypt(nonce, text.encode("utf-8"), None)
    sys.stdout.write("vl1:" + base64.b64encode(nonce + sealed).decode("ascii"))
)PY";

struct RunResult {
    int status = -1;
    std::string output;
};

RunResult run(const std::string& command)
{
    RunResult result;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return result;
    }
    std::array<char, 512> buffer{};
    std::size_t n = 0;
    while ((n = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0) {
        result.output.append(buffer.data(), n);
    }
    result.status = ::pclose(pipe);
    return result;
}

class VaultInteropTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        set_secret_store(make_secret_service_store());
        // Make sure the master key exists before the other side looks for it.
        ASSERT_TRUE(load_or_create_master_key());
        m_script = m_home.path() / "gcm.py";
        std::ofstream(m_script) << k_script;
    }

    RunResult python(const std::string& mode, const std::string& text)
    {
        // Arguments are passed single-quoted; the texts used here hold no quote.
        return run("python3 " + m_script.string() + " " + mode + " '" + text + "'");
    }

    test::TempHome m_home;
    std::filesystem::path m_script;
};

TEST_F(VaultInteropTest, OurTextsOpenElsewhere)
{
    const std::string plain = "токен бота 12345:ABC-def";
    auto sealed = encrypt_secret(plain);
    ASSERT_TRUE(sealed) << sealed.error().message;
    const RunResult opened = python("decrypt", *sealed);
    ASSERT_EQ(opened.status, 0) << opened.output;
    EXPECT_EQ(opened.output, plain);
}

TEST_F(VaultInteropTest, TheirTextsOpenHere)
{
    const std::string plain = "session ✓ token";
    const RunResult sealed = python("encrypt", plain);
    ASSERT_EQ(sealed.status, 0) << sealed.output;
    ASSERT_TRUE(sealed.output.starts_with("vl1:")) << sealed.output;
    auto opened = decrypt_secret(sealed.output);
    ASSERT_TRUE(opened) << opened.error().message;
    EXPECT_EQ(*opened, plain);
}

TEST_F(VaultInteropTest, ChannelRoundTripThroughTheRealStore)
{
    const std::string key = "it_channel_" + std::to_string(::getpid()) + "_1";
    ASSERT_TRUE(test::store_test_channel(key, encrypt_secret("api").value(), encrypt_secret("extra").value()));
    auto loaded = load_credentials(key);
    ASSERT_TRUE(loaded) << loaded.error().message;
    EXPECT_EQ(loaded->platform, key);
    EXPECT_EQ(loaded->api_key, "api");
    EXPECT_EQ(loaded->extra, "extra");
    ASSERT_TRUE(open_keyring_entry(key)->delete_password());
    EXPECT_EQ(load_credentials(key).error().message, "Failed to read: No matching entry found in secure storage");
}

}  // namespace
}  // namespace vestral
