// SPDX-License-Identifier: Apache-2.0
#include <korvane_proto/vault/accounts.hpp>

#include <utility>

#include "dto/debug_text.hpp"

namespace korvane_proto::vault {
namespace {

// Builds, copies and prints stored accounts, and keeps a list of them together with the index of
// the selected one. Uuids are compared without regard to ASCII letter case, which decides whether
// a new Microsoft account replaces a stored one or is appended. Adding and removing both adjust
// the selection, while reading the active account tolerates an index past the end. Tokens are
// cloned explicitly and are redacted in the diagnostic text.
char ascii_lower(char c) noexcept { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool same_uuid(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  return true;
}

}  // namespace

StoredAccount StoredAccount::microsoft(std::string_view username, std::string_view uuid, std::string_view access_token,
                                       std::string_view msa_refresh_token, std::int64_t token_expires_at) {
  StoredAccount out;
  out.username = std::string(username);
  out.is_microsoft = true;
  out.uuid = std::string(uuid);
  out.access_token = crypto::ProtectedToken(access_token);
  out.msa_refresh_token = crypto::ProtectedToken(msa_refresh_token);
  out.token_expires_at = token_expires_at;
  return out;
}

// The grant gets its own clones of the tokens, and the expiry stays behind. An offline account
// passes on only its username, even if it holds a uuid or tokens.
dto::AccountGrant StoredAccount::to_account_grant() const {
  if (is_microsoft)
    return dto::AccountGrant::microsoft(username, uuid, access_token.clone(), msa_refresh_token.clone());
  return dto::AccountGrant::offline(username);
}

// Copies member by member, so a member added to StoredAccount must be added here too or clones
// lose it.
StoredAccount StoredAccount::clone() const {
  StoredAccount out;
  out.username = username;
  out.is_microsoft = is_microsoft;
  out.uuid = uuid;
  out.access_token = access_token.clone();
  out.msa_refresh_token = msa_refresh_token.clone();
  out.token_expires_at = token_expires_at;
  return out;
}

std::string StoredAccount::debug_string() const {
  return dto::detail::DebugStruct("StoredAccount")
      .field("username", username)
      .field("is_microsoft", is_microsoft)
      .field("uuid", uuid)
      .redacted("access_token")
      .redacted("msa_refresh_token")
      .field("token_expires_at", token_expires_at)
      .finish();
}

// The pointer refers into accounts, so adding or removing an account can leave it dangling. With
// two accounts, selected 5 yields the first one.
const StoredAccount* AccountsVaultData::active_account() const noexcept {
  // The bound is checked before the cast, so the index always fits std::size_t.
  if (selected < accounts.size()) return &accounts[static_cast<std::size_t>(selected)];
  return accounts.empty() ? nullptr : &accounts.front();
}

std::size_t AccountsVaultData::upsert_microsoft(StoredAccount account) {
  // Accounts stored without a uuid would all "match" one another: an empty
  // uuid identifies nothing.
  if (!account.uuid.empty()) {
    for (std::size_t i = 0; i < accounts.size(); ++i) {
      if (accounts[i].is_microsoft && same_uuid(accounts[i].uuid, account.uuid)) {
        accounts[i] = std::move(account);  // the old tokens are wiped by the assignment
        selected = i;
        return i;
      }
    }
  }
  accounts.push_back(std::move(account));
  selected = accounts.size() - 1;
  return accounts.size() - 1;
}

// An index past the end changes nothing. Otherwise the selection follows its account: with three
// accounts and selected 1, removing 0 gives 0. If the selected account itself goes, its successor
// takes over, or the new last one if there is none.
bool AccountsVaultData::remove_at(std::size_t index) {
  if (index >= accounts.size()) return false;
  accounts.erase(accounts.begin() + static_cast<std::ptrdiff_t>(index));
  const std::size_t count = accounts.size();
  if (count == 0)
    selected = 0;
  else if (selected >= count)
    selected = count - 1;
  else if (index < selected)
    selected -= 1;
  return true;
}

std::string AccountsVaultData::debug_string() const {
  return dto::detail::DebugStruct("AccountsVaultData")
      .field("version", version)
      .field("selected", selected)
      .field("accounts", accounts)
      .finish();
}

}  // namespace korvane_proto::vault
