#include "backend/webhook/connection_table.h"

#include <boost/asio/post.hpp>

#include <utility>

namespace vestral {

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
        bool admitted = m_open < m_cap && take_descriptor();
        if (!admitted) {
            notice = !std::exchange(m_noticed, true);
            if (!m_idle.empty()) {
                // The connection idle the longest hands its place, and its
                // descriptor, to this one.
                evicted = std::move(m_idle.front());
                m_idle.pop_front();
                evicted->gone = true;
                --m_open;
                admitted = true;
            }
        }
        if (admitted) {
            ++m_open;
            slot->idle_place = m_idle.insert(m_idle.end(), slot);
        } else {
            slot = nullptr;
        }
    }
    if (evicted) {
        evict(evicted);
    }
    if (notice && m_notice) {
        m_notice(m_cap);
    }
    return slot;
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
        if (m_idle.empty()) {
            return std::nullopt;
        }
        evicted = std::move(m_idle.front());
        m_idle.pop_front();
        evicted->gone = true;
        --m_open;
    }
    evict(evicted);
    // The closed connection's descriptor goes to the file, and back to the
    // budget with it.
    return DescriptorBudget::Ticket(m_budget, 1);
}

void ConnectionTable::evict(const std::shared_ptr<Slot>& slot)
{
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
    std::lock_guard lock(m_mutex);
    if (slot->gone) {
        return false;
    }
    if (!slot->busy) {
        m_idle.erase(slot->idle_place);
        slot->busy = true;
    }
    return true;
}

void ConnectionTable::end_request(const std::shared_ptr<Slot>& slot)
{
    std::lock_guard lock(m_mutex);
    if (slot->gone || !slot->busy) {
        return;
    }
    slot->busy = false;
    slot->idle_place = m_idle.insert(m_idle.end(), slot);
}

void ConnectionTable::leave(const std::shared_ptr<Slot>& slot)
{
    std::lock_guard lock(m_mutex);
    if (slot->gone) {
        return;
    }
    slot->gone = true;
    if (!slot->busy) {
        m_idle.erase(slot->idle_place);
    }
    --m_open;
    give_descriptor_back();
    if (m_open <= m_cap / 2) {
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
    return m_open;
}

}  // namespace vestral
