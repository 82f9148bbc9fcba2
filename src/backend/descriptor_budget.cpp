#include "backend/descriptor_budget.h"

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

bool DescriptorBudget::room_for_outgoing(std::size_t count) const
{
    return in_use() + count <= m_outgoing_limit;
}

std::optional<DescriptorBudget::Ticket> DescriptorBudget::publication_ticket()
{
    if (!take_outgoing(k_transfer_descriptors)) {
        return std::nullopt;
    }
    std::lock_guard lock(m_held_mutex);
    m_held_free += static_cast<std::ptrdiff_t>(k_transfer_descriptors);
    return Ticket(this, k_transfer_descriptors, Ticket::Kind::reservation);
}

std::optional<DescriptorBudget::Ticket> DescriptorBudget::publication_transfer_ticket()
{
    {
        std::lock_guard lock(m_held_mutex);
        if (m_held_free >= static_cast<std::ptrdiff_t>(k_transfer_descriptors)) {
            m_held_free -= static_cast<std::ptrdiff_t>(k_transfer_descriptors);
            return Ticket(this, k_transfer_descriptors, Ticket::Kind::drawn);
        }
    }
    return outgoing_ticket(k_transfer_descriptors);
}

void DescriptorBudget::give_back(std::size_t count, Ticket::Kind kind)
{
    if (kind != Ticket::Kind::plain) {
        const auto held = static_cast<std::ptrdiff_t>(count);
        std::lock_guard lock(m_held_mutex);
        if (kind == Ticket::Kind::reservation) {
            // While a transfer still uses what this publication held, the
            // descriptors stay counted until that transfer ends.
            m_held_free -= held;
            if (m_held_free < 0) {
                return;
            }
        } else {
            const bool owed = m_held_free < 0;
            m_held_free += held;
            if (!owed) {
                return;
            }
        }
    }
    m_in_use.fetch_sub(count, std::memory_order_relaxed);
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
