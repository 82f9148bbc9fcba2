/*
 * Tracks admitted connections under one mutex, while each slot's idle, busy or gone state lives in
 * an atomic, so a connection begins and ends requests without the lock. When the table is full or
 * the descriptor budget is empty, admit and file_descriptor take the slot idle the longest, and
 * evict posts its close to that slot's executor. leave, called from a lease's destructor, removes
 * the slot and returns its descriptor unless an eviction got there first.
 */
#include "backend/webhook/connection_table.h"

#include <boost/asio/post.hpp>

#include <utility>

namespace vestral {

// A cap of zero becomes one: a table that can hold nothing has nothing to evict, and it would
// refuse every connection.
ConnectionTable::ConnectionTable(std::size_t cap, CapNotice notice, DescriptorBudget* budget)
    : m_cap(cap > 0 ? cap : 1), m_notice(std::move(notice)), m_budget(budget)
{
}

bool ConnectionTable::take_descriptor()
{
    return m_budget == nullptr || m_budget->take_one();
}

void ConnectionTable::give_descriptor_back()
{
    if (m_budget != nullptr) {
        m_budget->give_back(1);
    }
}

std::shared_ptr<ConnectionTable::Slot> ConnectionTable::admit(boost::asio::any_io_executor executor)
{
    auto slot = std::make_shared<Slot>();
    slot->executor = std::move(executor);
    std::shared_ptr<Slot> evicted;
    bool notice = false;
    {
        std::lock_guard lock(m_mutex);
        // A descriptor is taken only while the table is under the cap, so a full table uses none.
        bool admitted = m_slots.size() < m_cap && take_descriptor();
        if (!admitted) {
            notice = !std::exchange(m_noticed, true);
            // The connection idle the longest hands its place, and its
            // descriptor, to this one.
            evicted = take_longest_idle();
            admitted = evicted != nullptr;
        }
        if (admitted) {
            // The count only grows, so a new slot ranks as the most recently idle.
            slot->idle_since.store(m_idle_count.fetch_add(1, std::memory_order_relaxed), std::memory_order_relaxed);
            slot->place = m_slots.size();
            m_slots.push_back(slot);
        } else {
            slot = nullptr;
        }
    }
    // Both the eviction and the notice run after the lock is released; evict only posts the close.
    if (evicted) {
        evict(evicted);
    }
    if (notice && m_notice) {
        m_notice(m_cap);
    }
    return slot;
}

std::shared_ptr<ConnectionTable::Slot> ConnectionTable::take_longest_idle()
{
    for (;;) {
        std::shared_ptr<Slot> oldest;
        std::uint64_t oldest_since = 0;
        for (const auto& slot : m_slots) {
            const auto since = slot->idle_since.load(std::memory_order_acquire);
            if (slot->state.load(std::memory_order_acquire) == Slot::Idle && (!oldest || since < oldest_since)) {
                oldest = slot;
                oldest_since = since;
            }
        }
        if (!oldest) {
            return nullptr;
        }
        int idle = Slot::Idle;
        // A slot that began a request meanwhile stays; the next oldest goes.
        if (oldest->state.compare_exchange_strong(idle, Slot::Gone, std::memory_order_acq_rel)) {
            remove(oldest);
            return oldest;
        }
    }
}

void ConnectionTable::remove(const std::shared_ptr<Slot>& slot)
{
    const std::size_t place = slot->place;
    // Removal moves the last slot into the gap: removing A from [A, B, C] leaves [C, B], with C's
    // place set to 0.
    if (place + 1 != m_slots.size()) {
        m_slots[place] = std::move(m_slots.back());
        m_slots[place]->place = place;
    }
    m_slots.pop_back();
}

std::optional<DescriptorBudget::Ticket> ConnectionTable::file_descriptor()
{
    if (m_budget == nullptr) {
        return descriptor_budget().one_ticket();
    }
    if (auto ticket = m_budget->one_ticket()) {
        return ticket;
    }
    std::shared_ptr<Slot> evicted;
    {
        std::lock_guard lock(m_mutex);
        evicted = take_longest_idle();
    }
    if (!evicted) {
        return std::nullopt;
    }
    evict(evicted);
    // The closed connection's descriptor goes to the file, and back to the
    // budget with it.
    return DescriptorBudget::Ticket(m_budget, 1);
}

void ConnectionTable::evict(const std::shared_ptr<Slot>& slot)
{
    // The lambda's copy of the slot keeps it alive until the posted close runs, even after the
    // lease has let it go.
    boost::asio::post(slot->executor, [slot] {
        if (slot->close) {
            slot->close();
        } else {
            slot->closed_early = true;
        }
    });
}

bool ConnectionTable::begin_request(const std::shared_ptr<Slot>& slot)
{
    int idle = Slot::Idle;
    if (slot->state.compare_exchange_strong(idle, Slot::Busy, std::memory_order_acq_rel)) {
        return true;
    }
    // A failed exchange writes the actual state into idle: a slot that is already busy still
    // counts as begun, while gone means it was evicted.
    return idle == Slot::Busy;
}

void ConnectionTable::end_request(const std::shared_ptr<Slot>& slot)
{
    // Only a busy slot turns idle, so a slot that is already gone stays gone.
    if (slot->state.load(std::memory_order_relaxed) != Slot::Busy) {
        return;
    }
    // Its moment is set before it turns idle, so that no eviction sees it
    // idle with the moment of an earlier wait.
    slot->idle_since.store(m_idle_count.fetch_add(1, std::memory_order_relaxed), std::memory_order_release);
    slot->state.store(Slot::Idle, std::memory_order_release);
}

void ConnectionTable::leave(const std::shared_ptr<Slot>& slot)
{
    std::lock_guard lock(m_mutex);
    // An evicted slot has left the table already, and handed its descriptor on.
    if (slot->state.exchange(Slot::Gone, std::memory_order_acq_rel) == Slot::Gone) {
        return;
    }
    remove(slot);
    give_descriptor_back();
    // The cap notice is re-armed once open connections fall to half the cap, for example to 5 with
    // a cap of 10.
    if (m_slots.size() <= m_cap / 2) {
        m_noticed = false;
    }
}

ConnectionLease::ConnectionLease(std::shared_ptr<ConnectionTable> table, std::shared_ptr<ConnectionTable::Slot> slot)
    : m_table(std::move(table)), m_slot(std::move(slot))
{
}

ConnectionLease::~ConnectionLease()
{
    if (m_slot) {
        // A close still posted by an eviction then finds no closer and only sets closed_early.
        m_slot->close = nullptr;
        m_table->leave(m_slot);
    }
}

void ConnectionLease::set_closer(std::function<void()> close)
{
    m_slot->close = std::move(close);
}

std::size_t ConnectionTable::open_count() const
{
    std::lock_guard lock(m_mutex);
    return m_slots.size();
}

}  // namespace vestral
