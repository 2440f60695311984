// SPDX-License-Identifier: Apache-2.0
// The device and accounts vaults' decrypted content: the JSON records that
// the user-bound protection wraps. Input: the decrypted text. Beyond no crash:
// a record that reads writes back to compact JSON that reads to an equal
// record and writes the same text (the key as 64 lower-case digits); an
// account's grant names its kind and user.
#include <korvane_proto/vault/accounts.hpp>
#include <korvane_proto/vault/device_vault.hpp>

#include "fuzz_support.hpp"

namespace dto = korvane_proto::dto;
namespace vault = korvane_proto::vault;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = korvane_fuzz::as_text(data, size);
  if (auto written = korvane_fuzz::check_round_trip<vault::DeviceVaultData>(text)) {
    auto a = dto::from_json<vault::DeviceVaultData>(text);
    auto b = dto::from_json<vault::DeviceVaultData>(*written);
    KV_FUZZ_CHECK(*a == *b, "the device vault reads back equal");
    KV_FUZZ_CHECK(a->debug_string().find("[REDACTED]") != std::string::npos, "the key is never shown");
  }
  if (auto written = korvane_fuzz::check_round_trip<vault::AccountsVaultData>(text)) {
    auto a = dto::from_json<vault::AccountsVaultData>(text);
    auto b = dto::from_json<vault::AccountsVaultData>(*written);
    KV_FUZZ_CHECK(*a == *b, "the accounts vault reads back equal");
    if (const vault::StoredAccount* active = a->active_account()) {
      const auto grant = active->to_account_grant();
      KV_FUZZ_CHECK(grant.username() == active->username, "the grant names the account's user");
      KV_FUZZ_CHECK((grant.kind() == dto::AccountGrant::Kind::Microsoft) == active->is_microsoft,
                    "the grant's kind is the account's");
    }
  }
  return 0;
}
