#pragma once

#include "backend/result.h"

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace vestral {

inline constexpr const char* k_vault_prefix = "vl1:";
inline constexpr const char* k_master_key_account = "__master_aes256__";

using MasterKey = std::array<std::uint8_t, 32>;

Result<MasterKey> load_or_create_master_key();
Result<std::string> encrypt_secret(std::string_view plain);
Result<std::string> decrypt_secret(std::string_view stored);

}  // namespace vestral
