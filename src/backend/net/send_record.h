#pragma once

#include <atomic>

namespace vestral::net {

// What became of the requests a client sent, for a caller that must know
// whether one that failed may still have reached its server: "in doubt" once
// a request may have gone out and no whole answer came back for it (a time
// limit, a connection lost after the request was written, an answer cut
// off). A request that never left (no connection could be made, the name did
// not resolve, the TLS handshake failed) leaves the record as it was.
class SendRecord {
public:
    void note_in_doubt() { m_in_doubt.store(true, std::memory_order_relaxed); }
    bool in_doubt() const { return m_in_doubt.load(std::memory_order_relaxed); }

private:
    std::atomic<bool> m_in_doubt{false};
};

}  // namespace vestral::net
