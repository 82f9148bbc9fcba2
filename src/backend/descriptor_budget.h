#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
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
    // Descriptors held for the life of one piece of work; given back when it
    // goes.
    class Ticket {
    public:
        // How the descriptors go back: to the budget, or to the part held
        // for admitted publications (as a reservation ending, or as a
        // transfer handing back what it drew).
        enum class Kind { plain, reservation, drawn };

        Ticket() = default;
        Ticket(DescriptorBudget* owner, std::size_t count, Kind kind = Kind::plain)
            : m_owner(owner), m_count(count), m_kind(kind)
        {
        }
        Ticket(Ticket&& other) noexcept
            : m_owner(std::exchange(other.m_owner, nullptr)),
              m_count(std::exchange(other.m_count, 0)),
              m_kind(other.m_kind)
        {
        }
        Ticket& operator=(Ticket&& other) noexcept
        {
            if (this != &other) {
                release();
                m_owner = std::exchange(other.m_owner, nullptr);
                m_count = std::exchange(other.m_count, 0);
                m_kind = other.m_kind;
            }
            return *this;
        }
        Ticket(const Ticket&) = delete;
        Ticket& operator=(const Ticket&) = delete;
        ~Ticket() { release(); }

    private:
        void release()
        {
            if (m_owner != nullptr) {
                m_owner->give_back(m_count, m_kind);
                m_owner = nullptr;
            }
        }
        DescriptorBudget* m_owner = nullptr;
        std::size_t m_count = 0;
        Kind m_kind = Kind::plain;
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
    // Whether outgoing work of `count` descriptors would get them now.
    bool room_for_outgoing(std::size_t count) const;
    // The descriptors of one transfer, held for an admitted publication
    // until it ends. Its transfers (one at a time) draw them with
    // publication_transfer_ticket, so connections that come in while it
    // waits on the store cannot leave it without any.
    std::optional<Ticket> publication_ticket();
    // One transfer of a publication: what admitted publications hold while
    // some of it is free, else new outgoing descriptors.
    std::optional<Ticket> publication_transfer_ticket();
    void give_back(std::size_t count, Ticket::Kind kind = Ticket::Kind::plain);

    std::size_t capacity() const { return m_capacity; }
    std::size_t in_use() const { return m_in_use.load(std::memory_order_relaxed); }

private:
    bool take(std::size_t count, std::size_t limit);

    const std::size_t m_capacity;
    const std::size_t m_outgoing_limit;
    std::atomic<std::size_t> m_in_use{0};
    // Of what publications hold, the part no transfer has drawn. Below zero
    // while transfers still use what ended publications held: those are
    // given back to the budget when the transfers end.
    std::mutex m_held_mutex;
    std::ptrdiff_t m_held_free = 0;
};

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
