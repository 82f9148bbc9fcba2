#pragma once

#include "backend/security_service/device_config.h"
#include "backend/security_service/vault.h"
#include "support/endpoints_fixture.h"
#include "support/mock_server.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace vestral::test_support {

// A mock Orbenna service over HTTPS, device.json under a fresh HOME and the
// in-memory secret store: everything a call to the service reads.
class ServiceLinkTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_endpoints.trust_test_ca();
        m_endpoints.set([this](Endpoints& table) { table.service_url = service.base_url(); });
    }

    // Stores the session token the way the session route does: vault-encrypted.
    void store_session(const std::string& token, const std::string& device_id = "dev_12345678")
    {
        auto sealed = encrypt_secret(token);
        ASSERT_TRUE(sealed) << sealed.error().message;
        const auto saved = save_device_config({.device_id = device_id, .session_token = *sealed});
        ASSERT_TRUE(saved) << saved.error();
    }

    test::TempHome home;
    test::ScopedMemoryStore store;
    MockServer service;

private:
    ScopedEndpoints m_endpoints;
};

}  // namespace vestral::test_support
