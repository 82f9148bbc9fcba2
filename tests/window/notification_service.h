#pragma once

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

typedef struct _GDBusConnection GDBusConnection;
typedef struct _GMainContext GMainContext;
typedef struct _GMainLoop GMainLoop;

namespace vestral::window_test {

// One Notify call as the desktop's notification server received it.
struct Notice {
    std::string app_name;
    std::string summary;
    std::string body;
};

// A stand-in for the desktop's notification server: it owns
// org.freedesktop.Notifications on the test's session bus and records every
// Notify call. The bus is the one DBUS_SESSION_BUS_ADDRESS names.
class NotificationService {
public:
    NotificationService();
    ~NotificationService();
    NotificationService(const NotificationService&) = delete;
    NotificationService& operator=(const NotificationService&) = delete;

    std::vector<Notice> notices() const;
    // Waits until a notice with this summary has arrived; the notices then.
    std::vector<Notice> wait_for(const std::string& summary, std::chrono::milliseconds limit) const;

    // Called on the service's thread.
    void record(Notice notice);

private:
    void stop();

    GMainContext* m_context = nullptr;
    GMainLoop* m_loop = nullptr;
    GDBusConnection* m_bus = nullptr;
    unsigned m_object = 0;
    unsigned m_name = 0;
    std::thread m_thread;
    mutable std::mutex m_mutex;
    std::vector<Notice> m_notices;
};

}  // namespace vestral::window_test
