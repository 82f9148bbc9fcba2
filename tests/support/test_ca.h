#pragma once

#include <string>

namespace vestral::test_support {

// A certificate authority made at run time for the tests, with one server
// certificate (127.0.0.1, localhost and ::1) signed by it. Made once per
// process; nothing outside the test process trusts it.
class TestCa {
public:
    // A temporary PEM file holding the authority's certificate; removed at
    // process exit. Point Endpoints::ca_file at it.
    const std::string& ca_pem_path() const { return m_ca_path; }
    const std::string& ca_cert_pem() const { return m_ca_pem; }
    const std::string& server_cert_pem() const { return m_server_cert_pem; }
    const std::string& server_key_pem() const { return m_server_key_pem; }

    TestCa();
    ~TestCa();
    TestCa(const TestCa&) = delete;
    TestCa& operator=(const TestCa&) = delete;

private:
    std::string m_ca_path;
    std::string m_ca_pem;
    std::string m_server_cert_pem;
    std::string m_server_key_pem;
};

const TestCa& test_ca();

}  // namespace vestral::test_support
