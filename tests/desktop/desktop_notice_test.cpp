// The desktop notice's call on the session bus, on a private bus of the
// test's own with nobody owning the notification server's name: the call
// fails, as on a desktop without a notification server, and still lets its
// parameters go.

#include "desktop_notice.h"

#include "glib_own/ptr.h"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>

namespace shell {
namespace {

using namespace std::chrono_literals;

class DesktopNotice : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS")) {
            m_saved_address = address;
        }
        m_bus.reset(g_test_dbus_new(G_TEST_DBUS_NONE));
        g_test_dbus_up(m_bus.get());
    }

    void TearDown() override
    {
        g_test_dbus_down(m_bus.get());
        if (m_saved_address) {
            g_setenv("DBUS_SESSION_BUS_ADDRESS", m_saved_address->c_str(), TRUE);
        }
    }

private:
    glib_own::ObjectPtr<GTestDBus> m_bus;
    std::optional<std::string> m_saved_address;
};

// Notify parameters whose bytes tell when the last reference to them goes.
struct Tracked {
    gpointer data;
    std::atomic<bool> freed{false};
};

GVariant* tracked_parameters(Tracked& tracked)
{
    GVariantBuilder hints;
    g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
    const char* const no_actions[] = {nullptr};
    const glib_own::Ptr<GVariant> model(glib_own::sink(g_variant_new(
        "(susss^asa{sv}i)", "vestral tests", 0u, "", "Файл сохранён", "/tmp/a.txt", no_actions, &hints, 1000)));
    const gsize size = g_variant_get_size(model.get());
    // g_malloc's memory is aligned for any value, so GLib keeps these bytes
    // instead of copying them.
    tracked.data = g_memdup2(g_variant_get_data(model.get()), size);
    const glib_own::Ptr<GBytes> bytes(g_bytes_new_with_free_func(
        tracked.data, size,
        [](gpointer data) {
            auto* self = static_cast<Tracked*>(data);
            g_free(self->data);
            self->freed = true;
        },
        &tracked));
    return g_variant_new_from_bytes(G_VARIANT_TYPE("(susssasa{sv}i)"), bytes.get(), TRUE);
}

bool freed_soon(const Tracked& tracked)
{
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (!tracked.freed && std::chrono::steady_clock::now() < deadline) {
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
        std::this_thread::sleep_for(5ms);
    }
    return tracked.freed;
}

TEST_F(DesktopNotice, LetsItsParametersGoOnceTheCallIsDone)
{
    enum class Handed { Floating, Referenced };
    for (const Handed handed : {Handed::Floating, Handed::Referenced}) {
        SCOPED_TRACE(handed == Handed::Floating ? "a floating value" : "a value the caller holds");
        auto tracked = std::make_unique<Tracked>();
        GVariant* parameters = tracked_parameters(*tracked);
        ASSERT_EQ(g_variant_get_data(parameters), tracked->data);
        if (handed == Handed::Floating) {
            send_notice(parameters);
        } else {
            const glib_own::Ptr<GVariant> held(glib_own::sink(parameters));
            send_notice(held.get());
        }
        if (!freed_soon(*tracked)) {
            ADD_FAILURE() << "the notice's parameters were never let go";
            // A late release must still find the record.
            tracked.release();
        }
    }
}

}  // namespace
}  // namespace shell
