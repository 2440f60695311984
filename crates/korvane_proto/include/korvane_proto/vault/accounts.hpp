// SPDX-License-Identifier: Apache-2.0
// The accounts record: the game accounts a user has signed in with, which
// one is selected, and the rules for adding, replacing, removing and
// choosing them. Only the JSON form and the rules live here; where the record
// is stored is the caller's business.
//
// Both records are read under the library's reading rules (json_reader.hpp)
// and written as compact JSON in the member order below. Every member of
// AccountsVaultData has a default, so "{}" is a valid, empty record.
//
// The tokens are crypto::ProtectedToken: wiped when released (also when an
// account is replaced or removed) and "[REDACTED]" in every diagnostic form.
//
// Plain values, used by one thread at a time; nothing here blocks or fails.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <korvane_proto/crypto/protected_token.hpp>
#include <korvane_proto/dto/json_reader.hpp>
#include <korvane_proto/dto/json_writer.hpp>
#include <korvane_proto/dto/pipe.hpp>

namespace korvane_proto::vault {

struct StoredAccount {
  std::string username;                      // required: the in-game name
  bool is_microsoft = false;                 // required: false for an offline account
  std::string uuid;                          // absent -> empty: the in-game UUID
  crypto::ProtectedToken access_token;       // absent -> empty; secret
  crypto::ProtectedToken msa_refresh_token;  // absent -> empty; secret
  std::int64_t token_expires_at = 0;         // absent -> 0; expiry of the access token

  // A Microsoft account holding copies of the texts.
  [[nodiscard]] static StoredAccount microsoft(std::string_view username, std::string_view uuid,
                                               std::string_view access_token, std::string_view msa_refresh_token,
                                               std::int64_t token_expires_at);

  // The account as the launcher hands it to the game client: "microsoft" with
  // copies of username, uuid and both tokens, or "offline" with the username
  // only (whatever tokens it holds). The expiry is not carried over.
  [[nodiscard]] dto::AccountGrant to_account_grant() const;

  // An explicit copy (a second owner of the tokens).
  [[nodiscard]] StoredAccount clone() const;

  // `StoredAccount { username: "..", is_microsoft: true, uuid: "..",
  // access_token: "[REDACTED]", msa_refresh_token: "[REDACTED]", token_expires_at: 0 }`.
  [[nodiscard]] std::string debug_string() const;
  friend bool operator==(const StoredAccount&, const StoredAccount&) = default;
};

struct AccountsVaultData {
  std::uint32_t version = 1;            // absent -> 1
  std::uint64_t selected = 0;           // absent -> 0: index into `accounts`
  std::vector<StoredAccount> accounts;  // absent -> empty

  // The account at `selected` when there is one, otherwise the first
  // account, otherwise nullptr. Valid until the list changes.
  [[nodiscard]] const StoredAccount* active_account() const noexcept;

  // Stores `account` and selects it; returns its index. It replaces the first
  // Microsoft account whose uuid equals its own with ASCII letters compared
  // regardless of case (all other bytes exactly); otherwise it is appended.
  // Offline accounts never match, usernames are not compared, and an empty
  // uuid matches nothing (accounts stored without one are distinct accounts).
  // The replaced account's tokens are wiped.
  std::size_t upsert_microsoft(StoredAccount account);

  // Removes the account at `index` (the later ones move down, its tokens are
  // wiped) and keeps `selected` on the same account where it can: 0 when the
  // list is now empty; the new last index when `selected` is past the end;
  // one less when an earlier account was removed; otherwise unchanged (so
  // removing the selected account selects the one that followed it). An
  // index past the end changes nothing. True when an account was removed.
  bool remove_at(std::size_t index);

  // `AccountsVaultData { version: 1, selected: 0, accounts: [StoredAccount { .. }, ..] }`.
  [[nodiscard]] std::string debug_string() const;
  friend bool operator==(const AccountsVaultData&, const AccountsVaultData&) = default;
};

inline std::ostream& operator<<(std::ostream& os, const StoredAccount& v) { return os << v.debug_string(); }
inline std::ostream& operator<<(std::ostream& os, const AccountsVaultData& v) { return os << v.debug_string(); }

}  // namespace korvane_proto::vault

namespace korvane_proto::dto {

template <>
struct JsonRecord<vault::StoredAccount> {
  static constexpr std::string_view name = "StoredAccount";
  static constexpr auto fields = std::tuple{
      field::required("username", &vault::StoredAccount::username),
      field::required("is_microsoft", &vault::StoredAccount::is_microsoft),
      field::defaulted("uuid", &vault::StoredAccount::uuid),
      field::defaulted("access_token", &vault::StoredAccount::access_token),
      field::defaulted("msa_refresh_token", &vault::StoredAccount::msa_refresh_token),
      field::defaulted("token_expires_at", &vault::StoredAccount::token_expires_at),
  };
};

template <>
struct JsonRecord<vault::AccountsVaultData> {
  static constexpr std::string_view name = "AccountsVaultData";
  static constexpr auto fields = std::tuple{
      field::defaulted("version", &vault::AccountsVaultData::version),
      field::defaulted("selected", &vault::AccountsVaultData::selected),
      field::defaulted("accounts", &vault::AccountsVaultData::accounts),
  };
};

}  // namespace korvane_proto::dto
