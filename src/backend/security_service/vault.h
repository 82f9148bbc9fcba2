#pragma once

#include "backend/result.h"
#include "backend/security_service/secret_store.h"

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace vestral {

inline constexpr const char* k_vault_prefix = "vl1:";
inline constexpr const char* k_master_key_account = "__master_aes256__";

using MasterKey = std::array<std::uint8_t, 32>;

// Each gives its value or the error text; a secret store that could not be
// reached while the master key was read is kept apart in the error.
AccessResult<MasterKey> load_or_create_master_key();
AccessResult<std::string> encrypt_secret(std::string_view plain);
AccessResult<std::string> decrypt_secret(std::string_view stored);

}  // namespace vestral
