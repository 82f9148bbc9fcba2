#pragma once

#include "backend/base/result.h"
#include "backend/security_service/secret_store.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vestral {

inline constexpr const char* k_vault_prefix = "vl1:";
inline constexpr const char* k_master_key_account = "__master_aes256__";

using MasterKey = std::array<std::uint8_t, 32>;

// The error text of a master key that the store does not hold.
inline constexpr const char* k_master_key_missing = "master key missing";

// Each gives its value or the error text; a secret store that could not be
// reached while the master key was read is kept apart in the error.
//
// A read never makes a master key: load_master_key gives the stored one, or
// k_master_key_missing (with `master_key_missing` set) when there is none.
// Only a save makes one, and only when none is stored: load_or_create_master_key
// (under encrypt_secret), or make_master_key_if_missing, which also tells
// whether this call made it.
AccessResult<MasterKey> load_master_key();
AccessResult<MasterKey> load_or_create_master_key();
AccessResult<bool> make_master_key_if_missing();
// Whether a usable master key is stored, without handing it out.
AccessResult<void> check_master_key();
// Whether encrypt_secret would seal `plain` (and so need the master key):
// not for the empty text or a text that is vault text already.
bool needs_sealing(std::string_view plain);

// While one lives on a thread, the vault reads (or makes) the master key at
// most once there: the first operation that needs the key asks the store and
// the others of the same job take that answer, so that a request which opens
// a dozen values pays one store read for the key, not one per value. The
// key's copy is wiped when the scope ends, so nothing outlives the job. Each
// store job opens one (run_store); a scope opened inside another is the same
// scope.
class MasterKeyScope {
public:
    MasterKeyScope();
    ~MasterKeyScope();
    MasterKeyScope(const MasterKeyScope&) = delete;
    MasterKeyScope& operator=(const MasterKeyScope&) = delete;

private:
    friend AccessResult<MasterKey> load_master_key();
    friend AccessResult<bool> make_master_key_if_missing();

    bool m_outer;
    // The answer of the one read (a key or its failure), once made; a key
    // made later in the job replaces it.
    std::optional<AccessResult<MasterKey>> m_answer;
};
AccessResult<std::string> encrypt_secret(std::string_view plain);
AccessResult<std::string> decrypt_secret(std::string_view stored);

}  // namespace vestral
