#pragma once

#include "backend/base/config.h"
#include "support/test_ca.h"

#include <functional>
#include <string>
#include <utility>

namespace vestral::test_support {

// Saves the endpoint table in force and puts it back when the scope ends, so
// a test can point the program at its mock servers without leaking into the
// next test.
class ScopedEndpoints {
public:
    ScopedEndpoints() : m_saved(endpoints()) {}
    ~ScopedEndpoints() { set_endpoints(m_saved); }
    ScopedEndpoints(const ScopedEndpoints&) = delete;
    ScopedEndpoints& operator=(const ScopedEndpoints&) = delete;

    // Changes some fields of the table in force.
    void set(const std::function<void(Endpoints&)>& change)
    {
        Endpoints table = endpoints();
        change(table);
        set_endpoints(std::move(table));
    }

    // Points the service and every platform API at `base_url` and trusts the
    // test CA.
    void point_all_at(const std::string& base_url)
    {
        set([&](Endpoints& table) {
            table.service_url = base_url;
            table.telegram_api = base_url;
            table.max_api = base_url;
            table.vk_api = base_url;
            table.dzen_api = base_url;
            table.youtube_api = base_url;
            table.threads_api = base_url;
            table.tilda_api = base_url;
            table.ca_file = test_ca().ca_pem_path();
        });
    }

    // Trusts the test CA (besides the system store).
    void trust_test_ca()
    {
        set([](Endpoints& table) { table.ca_file = test_ca().ca_pem_path(); });
    }

    const Endpoints& saved() const { return m_saved; }

private:
    Endpoints m_saved;
};

}  // namespace vestral::test_support
