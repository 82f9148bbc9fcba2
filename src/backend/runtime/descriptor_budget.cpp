#include "backend/runtime/descriptor_budget.h"

#include <sys/resource.h>

#include <algorithm>

namespace vestral {
namespace {

// The store, libcurl, the event loops, the logs, device.json and, in the
// desktop program, the window: their descriptors at the usual limit of 1,024.
constexpr std::uint64_t k_reserve = 128;
// Outgoing work leaves an eighth of the budget to connections.
constexpr std::size_t k_headroom_share = 8;
// What a limit reported as unlimited counts as.
constexpr std::uint64_t k_unlimited_files = 1 << 20;

}  // namespace

DescriptorBudget::DescriptorBudget(std::size_t capacity, std::size_t connection_headroom)
    : m_capacity(capacity), m_outgoing_limit(capacity > connection_headroom ? capacity - connection_headroom : 0)
{
}

bool DescriptorBudget::take(std::size_t count, std::size_t limit)
{
    std::size_t used = m_in_use.load(std::memory_order_relaxed);
    do {
        if (used + count > limit) {
            return false;
        }
    } while (!m_in_use.compare_exchange_weak(used, used + count, std::memory_order_relaxed));
    return true;
}

bool DescriptorBudget::take_one()
{
    return take(1, m_capacity);
}

bool DescriptorBudget::take_outgoing(std::size_t count)
{
    return take(count, m_outgoing_limit);
}

std::optional<DescriptorBudget::Ticket> DescriptorBudget::outgoing_ticket(std::size_t count)
{
    if (!take_outgoing(count)) {
        return std::nullopt;
    }
    return Ticket(this, count);
}

std::optional<DescriptorBudget::Ticket> DescriptorBudget::one_ticket()
{
    if (!take_one()) {
        return std::nullopt;
    }
    return Ticket(this, 1);
}

std::shared_ptr<DescriptorBudget::Reservation> DescriptorBudget::reserve_transfer()
{
    if (!take_outgoing(k_transfer_descriptors)) {
        return nullptr;
    }
    return std::shared_ptr<Reservation>(new Reservation(*this, k_transfer_descriptors));
}

void DescriptorBudget::give_back(std::size_t count)
{
    m_in_use.fetch_sub(count, std::memory_order_relaxed);
}

void DescriptorBudget::Ticket::release()
{
    if (m_source) {
        // Back into the reservation first: dropping the last hold on it
        // then gives the whole of it back to the budget.
        m_source->put_back(m_count);
        m_source.reset();
    } else if (m_owner != nullptr) {
        m_owner->give_back(m_count);
    }
    m_owner = nullptr;
    m_count = 0;
}

DescriptorBudget::Reservation::Reservation(DescriptorBudget& budget, std::size_t count)
    : m_budget(budget), m_count(count), m_free(count)
{
}

DescriptorBudget::Reservation::~Reservation()
{
    m_budget.give_back(m_count);
}

std::optional<DescriptorBudget::Ticket> DescriptorBudget::Reservation::draw(std::size_t count)
{
    std::size_t free = m_free.load(std::memory_order_relaxed);
    while (free >= count) {
        if (m_free.compare_exchange_weak(free, free - count, std::memory_order_relaxed)) {
            return Ticket(shared_from_this(), count);
        }
    }
    return m_budget.outgoing_ticket(count);
}

void DescriptorBudget::Reservation::put_back(std::size_t count)
{
    m_free.fetch_add(count, std::memory_order_relaxed);
}

std::size_t reserved_descriptors(std::uint64_t file_limit)
{
    // With a limit too small for the reserve, half of it is kept.
    return static_cast<std::size_t>(file_limit > 2 * k_reserve ? k_reserve : file_limit / 2);
}

std::size_t usable_descriptors(std::uint64_t file_limit)
{
    return static_cast<std::size_t>(std::max<std::uint64_t>(file_limit - reserved_descriptors(file_limit), 1));
}

std::uint64_t file_limit()
{
    rlimit files{};
    if (::getrlimit(RLIMIT_NOFILE, &files) != 0 || files.rlim_cur == RLIM_INFINITY) {
        return k_unlimited_files;
    }
    return files.rlim_cur;
}

void raise_file_limit()
{
    rlimit files{};
    if (::getrlimit(RLIMIT_NOFILE, &files) != 0 || files.rlim_cur == files.rlim_max) {
        return;
    }
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);
}

DescriptorBudget& descriptor_budget()
{
    // Never destroyed: tickets may be given back by threads still running
    // while the process ends.
    static auto* budget = [] {
        const std::size_t capacity = usable_descriptors(file_limit());
        return new DescriptorBudget(capacity, capacity / k_headroom_share);
    }();
    return *budget;
}

}  // namespace vestral
