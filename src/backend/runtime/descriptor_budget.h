#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

namespace vestral {

// The file descriptors the process may spend on work that comes from outside:
// client connections, outgoing transfers and UI files being sent. What the
// limit holds beyond this budget stays in reserve for the parts that must
// never run out: the secret store's D-Bus link and the pipes GLib makes for
// each of its calls (GLib aborts the process when it cannot make one),
// libcurl's own pipes, the event loops, the logs and device.json. Past the
// budget new work is refused with a reason instead.
class DescriptorBudget {
public:
    class Reservation;

    // Descriptors held for the life of one piece of work; given back when it
    // goes, to the budget or to the reservation they were drawn from.
    class Ticket {
    public:
        Ticket() = default;
        Ticket(DescriptorBudget* owner, std::size_t count) : m_owner(owner), m_count(count) {}
        Ticket(std::shared_ptr<Reservation> source, std::size_t count) : m_count(count), m_source(std::move(source)) {}
        Ticket(Ticket&& other) noexcept
            : m_owner(std::exchange(other.m_owner, nullptr)),
              m_count(std::exchange(other.m_count, 0)),
              m_source(std::move(other.m_source))
        {
        }
        Ticket& operator=(Ticket&& other) noexcept
        {
            if (this != &other) {
                release();
                m_owner = std::exchange(other.m_owner, nullptr);
                m_count = std::exchange(other.m_count, 0);
                m_source = std::move(other.m_source);
            }
            return *this;
        }
        Ticket(const Ticket&) = delete;
        Ticket& operator=(const Ticket&) = delete;
        ~Ticket() { release(); }

        // Whether it holds no descriptors.
        bool empty() const { return m_count == 0; }

    private:
        void release();

        DescriptorBudget* m_owner = nullptr;
        std::size_t m_count = 0;
        // Set instead of m_owner for descriptors drawn from a reservation,
        // which this ticket keeps alive until they are back in it.
        std::shared_ptr<Reservation> m_source;
    };

    // `capacity` descriptors in all; outgoing work leaves the last
    // `connection_headroom` of them to connections, so that GET /health and
    // the window still get in while transfers hang.
    DescriptorBudget(std::size_t capacity, std::size_t connection_headroom);
    DescriptorBudget(const DescriptorBudget&) = delete;
    DescriptorBudget& operator=(const DescriptorBudget&) = delete;

    // One descriptor for a connection or a file, while any is left.
    bool take_one();
    // `count` descriptors for outgoing work, within the part left to it.
    bool take_outgoing(std::size_t count);
    std::optional<Ticket> outgoing_ticket(std::size_t count);
    std::optional<Ticket> one_ticket();
    // The descriptors of one transfer, taken as outgoing work and held for an
    // admitted publication, or none when the part left to outgoing work has
    // no room for them.
    std::shared_ptr<Reservation> reserve_transfer();
    void give_back(std::size_t count);

    std::size_t capacity() const { return m_capacity; }
    std::size_t in_use() const { return m_in_use.load(std::memory_order_relaxed); }

private:
    bool take(std::size_t count, std::size_t limit);

    const std::size_t m_capacity;
    const std::size_t m_outgoing_limit;
    std::atomic<std::size_t> m_in_use{0};
};

// Descriptors one admitted publication holds, so that connections coming in
// while it waits on the store cannot leave its transfers without any. Its
// transfers draw them and give them back; they go back to the budget when
// the last holder lets go: the publication, or a transfer whose connection
// cache is closed later on the engine thread. Any thread may draw and give
// back.
class DescriptorBudget::Reservation : public std::enable_shared_from_this<Reservation> {
public:
    Reservation(const Reservation&) = delete;
    Reservation& operator=(const Reservation&) = delete;
    ~Reservation();

    // `count` descriptors for one transfer: the reservation's own while they
    // are free, else new outgoing ones (a transfer before them may still be
    // giving its back), else none.
    std::optional<Ticket> draw(std::size_t count);

private:
    friend class DescriptorBudget;

    Reservation(DescriptorBudget& budget, std::size_t count);
    void put_back(std::size_t count);

    DescriptorBudget& m_budget;
    const std::size_t m_count;
    std::atomic<std::size_t> m_free;
};

// A publication's reservation, shared by the publication and its transfers;
// empty when the publication goes without one.
using SharedReservation = std::shared_ptr<DescriptorBudget::Reservation>;

// What one outgoing HTTPS client may hold at once: its connection (two while
// both address families are tried) and the socket pair of a name lookup.
inline constexpr std::size_t k_transfer_descriptors = 4;

// Descriptors kept out of the budget for a process that may open `file_limit`.
std::size_t reserved_descriptors(std::uint64_t file_limit);

// The budget for a process that may open `file_limit` descriptors.
std::size_t usable_descriptors(std::uint64_t file_limit);

// The process's soft limit on open files (RLIMIT_NOFILE), as a number.
std::uint64_t file_limit();

// Raises the soft limit on open files to the hard one, as servers do (nothing
// here waits on select(), which cannot take descriptors past 1,024). Called
// first thing by each program, before the budget below is made.
void raise_file_limit();

// The process-wide budget, sized by the file limit when first used.
DescriptorBudget& descriptor_budget();

}  // namespace vestral
