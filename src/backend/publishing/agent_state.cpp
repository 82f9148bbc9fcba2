/*
 * Keeps the registry of publications under way behind a plain mutex, so it can be read from any
 * thread without awaiting. It also formats the wall-clock time.
 */
#include "backend/publishing/agent_state.h"

#include <chrono>
#include <mutex>

namespace vestral {

AgentState::Flight AgentState::take_off(LastPublish record)
{
    const std::lock_guard lock(m_flights_mutex);
    // Ids only grow, so each flight removes exactly its own entry even when records repeat a
    // publish_id.
    const std::uint64_t id = m_next_flight++;
    m_flights.emplace_back(id, std::move(record));
    return Flight(*this, id);
}

std::vector<LastPublish> AgentState::in_flight() const
{
    std::vector<LastPublish> records;
    // Records are copied under the lock, so callers get a snapshot.
    const std::lock_guard lock(m_flights_mutex);
    for (const auto& [id, record] : m_flights) {
        records.push_back(record);
    }
    return records;
}

void AgentState::land(std::uint64_t id)
{
    const std::lock_guard lock(m_flights_mutex);
    // Removing an id that is no longer present does nothing.
    std::erase_if(m_flights, [id](const auto& flight) { return flight.first == id; });
}

std::string unix_seconds_text()
{
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
    // Times before 1970 come out as "0".
    return seconds < 0 ? std::string("0") : std::to_string(seconds);
}

}  // namespace vestral
