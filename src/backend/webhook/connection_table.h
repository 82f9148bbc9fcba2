#pragma once

#include "backend/runtime/descriptor_budget.h"

#include <boost/asio/any_io_executor.hpp>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace vestral {

// The agent's open connections, under one cap for the whole process. A
// connection is idle while it waits for a request or reads its header, and
// busy from the end of the header to the end of the reply. A connection past
// the cap makes room by closing the connection idle the longest; when every
// open connection is busy it is refused. Any thread may call; the close of an
// evicted connection runs on that connection's executor.
class ConnectionTable {
public:
    struct Slot {
        boost::asio::any_io_executor executor;
        // Set by the connection's lease on its executor, and cleared by it
        // before the socket goes: closes its socket.
        std::function<void()> close;
        // Set on the executor when the close came before the connection had
        // set `close`: the connection must end as soon as it begins.
        bool closed_early = false;

    private:
        friend class ConnectionTable;
        enum State : int { Idle, Busy, Gone };  // Gone: evicted, or ended
        // A request begins and ends without the table's lock: the connection
        // turns its own slot busy and idle, and an eviction takes only a slot
        // that it turns from idle to gone.
        std::atomic<int> state{Idle};
        // When the slot last became idle, in the table's count of such
        // moments: the lowest is the one idle the longest.
        std::atomic<std::uint64_t> idle_since{0};
        std::size_t place = 0;  // in m_slots; under the table's lock
    };

    // Called outside the table's lock when a connection finds the table full:
    // the first time, and again only after the open connections had fallen
    // to half the cap.
    using CapNotice = std::function<void(std::size_t cap)>;

    // With a budget, each open connection also holds one of its descriptors,
    // and a connection that finds none left is handled as one past the cap.
    ConnectionTable(std::size_t cap, CapNotice notice, DescriptorBudget* budget = nullptr);

    // A place for a connection served on `executor`, or none: refused.
    std::shared_ptr<Slot> admit(boost::asio::any_io_executor executor);

    // The connection's request header is in. False when it was evicted
    // meanwhile: it must end without answering.
    bool begin_request(const std::shared_ptr<Slot>& slot);
    // Its reply is out; it waits for the next request.
    void end_request(const std::shared_ptr<Slot>& slot);
    // The connection has ended.
    void leave(const std::shared_ptr<Slot>& slot);

    std::size_t open_count() const;

    // A descriptor for a file that a connection sends: from the budget while
    // any is left, else that of the connection idle the longest, which is
    // closed for it as for a connection past the cap; none when every open
    // connection is busy. A table without a budget of its own draws on the
    // process's.
    std::optional<DescriptorBudget::Ticket> file_descriptor();

private:
    void evict(const std::shared_ptr<Slot>& slot);

    bool take_descriptor();
    void give_descriptor_back();

    const std::size_t m_cap;
    const CapNotice m_notice;
    DescriptorBudget* const m_budget;
    // Takes the idle slot idle the longest out of the table, or none when
    // every slot is busy. Under the lock.
    std::shared_ptr<Slot> take_longest_idle();
    void remove(const std::shared_ptr<Slot>& slot);

    mutable std::mutex m_mutex;
    // The open connections (admitted, not evicted, not left), in no order.
    std::vector<std::shared_ptr<Slot>> m_slots;
    std::atomic<std::uint64_t> m_idle_count{0};
    bool m_noticed = false;
};

// A connection's hold on its place in the table, from its admission to its
// end. However the connection ends, an exception included, the lease's end
// clears the closer (which refers to the connection's stream) and gives the
// place back, so the table never keeps a place nobody holds nor closes a
// stream that is gone. Declare it after the stream it closes: it goes first.
// Used on the connection's executor only.
class ConnectionLease {
public:
    ConnectionLease(std::shared_ptr<ConnectionTable> table, std::shared_ptr<ConnectionTable::Slot> slot);
    ConnectionLease(ConnectionLease&& other) noexcept = default;
    ConnectionLease& operator=(ConnectionLease&&) = delete;
    ConnectionLease(const ConnectionLease&) = delete;
    ConnectionLease& operator=(const ConnectionLease&) = delete;
    ~ConnectionLease();

    // What an eviction calls to close the connection.
    void set_closer(std::function<void()> close);
    // The table closed the connection before it had set its closer.
    bool closed_early() const { return m_slot->closed_early; }

    bool begin_request() { return m_table->begin_request(m_slot); }
    void end_request() { m_table->end_request(m_slot); }

private:
    std::shared_ptr<ConnectionTable> m_table;
    std::shared_ptr<ConnectionTable::Slot> m_slot;  // none once moved from
};

}  // namespace vestral
