// SPDX-License-Identifier: Apache-2.0
// The accounts record: its JSON form, the grant it hands to the game client,
// and the selection rules of active_account, upsert_microsoft and remove_at.
#include <korvane_proto/vault/accounts.hpp>

#include <cstdint>
#include <limits>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace korvane_proto::vault {
namespace {

using dto::from_json;
using dto::to_json;

// A reading error: `text`, then the position suffix.
::testing::AssertionResult is_error_at_some_position(const std::string& message, const std::string& text) {
  static const std::regex kSuffix(" at line [0-9]+ column [0-9]+");
  if (message.starts_with(text) && std::regex_match(message.substr(text.size()), kSuffix))
    return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "got \"" << message << "\", expected \"" << text << " at line L column C\"";
}

// The tokens are derived from the name, so comparing whole accounts also shows whose tokens are
// stored: ms("N", "u") holds "at-N" and "rt-N".
StoredAccount ms(std::string name, std::string uuid) {
  return StoredAccount::microsoft(name, uuid, "at-" + name, "rt-" + name, 100);
}
// Leaves is_microsoft and the tokens at their defaults. The uuid can be given to show that an
// offline account is not matched by it.
StoredAccount offline(std::string name, std::string uuid = "") {
  StoredAccount a;
  a.username = std::move(name);
  a.uuid = std::move(uuid);
  return a;
}

// A list of move-only accounts (an initializer list would copy them).
template <class... A>
std::vector<StoredAccount> list_of(A... a) {
  // The fold below moves the arguments in from left to right, so the list keeps the order of the
  // call; a call without arguments gives an empty list.
  std::vector<StoredAccount> out;
  (out.push_back(std::move(a)), ...);
  return out;
}

// The selection is stored unchecked, which lets tests build records whose index lies past the end.
AccountsVaultData with(std::vector<StoredAccount> accounts, std::uint64_t selected) {
  AccountsVaultData v;
  v.selected = selected;
  v.accounts = std::move(accounts);
  return v;
}

// The usernames in order: enough to tell which accounts stand where.
std::vector<std::string> names(const AccountsVaultData& v) {
  std::vector<std::string> out;
  for (const auto& a : v.accounts) out.push_back(a.username);
  return out;
}

// Only username and is_microsoft are required. Leaving out another member gives its default, but
// writing it as null is an error, as the uuid case shows.
TEST(VaultStoredAccount, ReadsWithDefaultsAndRefusesMissingRequiredMembers) {
  auto minimal = from_json<StoredAccount>(R"({"username":"Steve","is_microsoft":false})");
  ASSERT_TRUE(minimal) << minimal.error().message;
  EXPECT_EQ(minimal->username, "Steve");
  EXPECT_FALSE(minimal->is_microsoft);
  EXPECT_EQ(minimal->uuid, "");
  EXPECT_TRUE(minimal->access_token.empty());
  EXPECT_TRUE(minimal->msa_refresh_token.empty());
  EXPECT_EQ(minimal->token_expires_at, 0);

  // No value is coerced: 1 is not taken as true, and 9223372036854775808, one more than the
  // largest signed 64-bit number, is refused instead of wrapping to a negative expiry.
  const struct {
    const char* json;
    const char* error;
  } refused[] = {
      {R"({"is_microsoft":true})", "missing field `username`"},
      {R"({"username":"Steve"})", "missing field `is_microsoft`"},
      {R"({"username":"Steve","is_microsoft":true,"uuid":null})", "invalid type: null, expected a string"},
      {R"({"username":"Steve","is_microsoft":1})", "invalid type: integer `1`, expected a boolean"},
      {R"({"username":"S","is_microsoft":true,"token_expires_at":9223372036854775808})",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {R"(["Steve",true])", "invalid type: sequence, expected struct StoredAccount"},
  };
  for (const auto& c : refused) {
    auto r = from_json<StoredAccount>(c.json);
    // Fatal, because asking a successful result for its error would be undefined.
    ASSERT_FALSE(r) << c.json;
    EXPECT_TRUE(is_error_at_some_position(r.error().message, c.error)) << c.json;
  }
}

// Compares the exact text, so reordering the written members breaks this test. The values cover a
// non-ASCII name written as plain UTF-8, a quote that needs escaping and a negative expiry.
TEST(VaultStoredAccount, WritesCompactJsonInMemberOrderAndReadsItBack) {
  const StoredAccount a = StoredAccount::microsoft("Łukasz", "069a79f4-44e9-4726-a5be-fca90e38aaf5", "eyJ\"at",
                                                   "M.R3_refresh", -12);
  const std::string json =
      R"({"username":"Łukasz","is_microsoft":true,"uuid":"069a79f4-44e9-4726-a5be-fca90e38aaf5",)"
      R"("access_token":"eyJ\"at","msa_refresh_token":"M.R3_refresh","token_expires_at":-12})";
  EXPECT_EQ(to_json(a), json);
  auto back = from_json<StoredAccount>(json);
  ASSERT_TRUE(back) << back.error().message;
  // Compares the whole account, tokens included, so a member lost in either direction shows up.
  EXPECT_EQ(*back, a);
  // Members in another order, and unknown ones, read the same.
  auto shuffled = from_json<StoredAccount>(
      R"({"token_expires_at":-12,"note":[1,{}],"msa_refresh_token":"M.R3_refresh","access_token":"eyJ\"at",)"
      R"("uuid":"069a79f4-44e9-4726-a5be-fca90e38aaf5","is_microsoft":true,"username":"Łukasz"})");
  ASSERT_TRUE(shuffled) << shuffled.error().message;
  EXPECT_EQ(*shuffled, a);
}

// The offline account has empty tokens and still prints the placeholder, so the text does not tell
// whether a token is present.
TEST(VaultStoredAccount, DiagnosticFormRedactsTheTokens) {
  const StoredAccount a = StoredAccount::microsoft("Steve", "u-1", "secret-access", "secret-refresh", 1700000000);
  EXPECT_EQ(a.debug_string(),
            R"(StoredAccount { username: "Steve", is_microsoft: true, uuid: "u-1", access_token: "[REDACTED]", )"
            R"(msa_refresh_token: "[REDACTED]", token_expires_at: 1700000000 })");
  EXPECT_EQ(offline("Alex").debug_string(),
            R"(StoredAccount { username: "Alex", is_microsoft: false, uuid: "", access_token: "[REDACTED]", )"
            R"(msa_refresh_token: "[REDACTED]", token_expires_at: 0 })");
  AccountsVaultData v = with({}, 0);
  // Accounts can only be moved, and a is const, so the list gets a clone.
  v.accounts.push_back(a.clone());
  v.accounts.push_back(offline("Alex"));
  const std::string text = v.debug_string();
  EXPECT_TRUE(text.starts_with("AccountsVaultData { version: 1, selected: 0, accounts: [StoredAccount { username: \"Steve\""))
      << text;
  EXPECT_TRUE(text.ends_with("token_expires_at: 0 }] }")) << text;
  // Both tokens start with "secret-", so one search covers them both, at any depth of the nested
  // text.
  EXPECT_EQ(text.find("secret-"), std::string::npos) << text;
  // The selection is printed as stored, even when it points at no account.
  EXPECT_EQ(with({}, 3).debug_string(), "AccountsVaultData { version: 1, selected: 3, accounts: [] }");
}

// The expiry 55 has no place in the grant, as the exact JSON shows. The tokens do appear there in
// plain text, since the JSON form, unlike the diagnostic one, has to carry them.
TEST(VaultStoredAccount, GrantCarriesTheAccountButNotTheExpiry) {
  const StoredAccount m = StoredAccount::microsoft("Steve", "u-1", "at", "rt", 55);
  const dto::AccountGrant grant = m.to_account_grant();
  EXPECT_EQ(grant, dto::AccountGrant::microsoft("Steve", "u-1", crypto::ProtectedToken("at"), crypto::ProtectedToken("rt")));
  EXPECT_EQ(to_json(grant), R"({"kind":"microsoft","username":"Steve","uuid":"u-1","access_token":"at","msa_refresh_token":"rt"})");

  // An offline account yields the username only, even when it holds tokens.
  StoredAccount o = offline("Alex", "u-2");
  // Tokens left on an offline account must not leak into its grant, so the choice has to rest on
  // is_microsoft and not on whether tokens are present.
  o.access_token = crypto::ProtectedToken("leftover");
  o.msa_refresh_token = crypto::ProtectedToken("leftover");
  EXPECT_EQ(o.to_account_grant(), dto::AccountGrant::offline("Alex"));
  EXPECT_EQ(to_json(o.to_account_grant()), R"({"kind":"offline","username":"Alex"})");
}

// Every member of the record is optional, and an empty object gives version 1, selection 0 and no
// accounts, which is also what is written back.
TEST(VaultAccounts, EmptyObjectIsAnEmptyRecord) {
  auto v = from_json<AccountsVaultData>("{}");
  ASSERT_TRUE(v) << v.error().message;
  EXPECT_EQ(v->version, 1u);
  EXPECT_EQ(v->selected, 0u);
  EXPECT_TRUE(v->accounts.empty());
  EXPECT_EQ(v->active_account(), nullptr);
  EXPECT_EQ(to_json(*v), R"({"version":1,"selected":0,"accounts":[]})");

  // The selection is 2^64 - 1, which must survive unrounded, and it lies far past the single
  // account. Reading neither clamps it nor replaces version 2; coping with the range is left to
  // active_account.
  const std::string full =
      R"({"version":2,"selected":18446744073709551615,"accounts":[{"username":"A","is_microsoft":false,"uuid":"",)"
      R"("access_token":"","msa_refresh_token":"","token_expires_at":0}]})";
  auto f = from_json<AccountsVaultData>(full);
  ASSERT_TRUE(f) << f.error().message;
  EXPECT_EQ(f->selected, std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(to_json(*f), full);

  // One bad account fails the whole record instead of being dropped, and a null list is not taken
  // as an empty one.
  const struct {
    const char* json;
    const char* error;
  } refused[] = {
      {R"({"accounts":null})", "invalid type: null, expected a sequence"},
      {R"({"selected":-1})", "invalid value: integer `-1`, expected u64"},
      {R"({"accounts":[{"username":"A"}]})", "missing field `is_microsoft`"},
      {R"({"version":1,"version":1})", "duplicate field `version`"},
  };
  for (const auto& c : refused) {
    auto r = from_json<AccountsVaultData>(c.json);
    ASSERT_FALSE(r) << c.json;
    EXPECT_TRUE(is_error_at_some_position(r.error().message, c.error)) << c.json;
  }
}

// The pair of two accounts and selected 2 is the boundary: the index equals the size, is just out
// of range and falls back to the first account.
TEST(VaultAccounts, ActiveAccountIsTheSelectedOneElseTheFirst) {
  const struct {
    std::size_t count;
    std::uint64_t selected;
    // Without a value, a null pointer is expected, which happens only when the list is empty.
    std::optional<std::string> active;
  } cases[] = {
      {2, 5, "a0"},  {2, 1, "a1"}, {2, 2, "a0"}, {3, 0, "a0"},
      {1, std::numeric_limits<std::uint64_t>::max(), "a0"},
      {0, 0, std::nullopt}, {0, 3, std::nullopt},
  };
  for (const auto& c : cases) {
    std::vector<StoredAccount> list;
    // The names carry their index, so "a1" can only be the second account.
    for (std::size_t i = 0; i < c.count; ++i) list.push_back(offline("a" + std::to_string(i)));
    const AccountsVaultData v = with(std::move(list), c.selected);
    const StoredAccount* active = v.active_account();
    SCOPED_TRACE(std::to_string(c.count) + " accounts, selected " + std::to_string(c.selected));
    if (!c.active) {
      EXPECT_EQ(active, nullptr);
    } else {
      // Fatal, because the next check dereferences the pointer.
      ASSERT_NE(active, nullptr);
      EXPECT_EQ(active->username, *c.active);
    }
  }
}

TEST(VaultAccounts, UpsertMicrosoftReplacesTheSameUuidOrAppends) {
  struct Case {
    const char* what;
    // Functions instead of values, because the accounts are move-only and cannot be copied out of
    // a table. They also let given() be called twice: one account is consumed by the upsert, and
    // an equal one is left to compare with. Lambdas without captures convert to these pointers.
    std::vector<StoredAccount> (*before)();
    StoredAccount (*given)();
    // Expected both as the return value and as the new selection.
    std::size_t index;
    std::vector<std::string> after;
  };
  // The two non-ASCII uuids are the UTF-8 forms of a small and a capital letter. Their second
  // bytes, 0xa9 and 0x89, differ by 0x20, just as ASCII cases do, so folding that ignored the A to
  // Z range would match them by mistake.
  const Case cases[] = {
      {"uuid differing in letter case replaces the Microsoft account",
       [] { return list_of(ms("A", "abc-DEF-1"), ms("B", "x")); },
       [] { return ms("N", "ABC-def-1"); }, 0, {"N", "B"}},
      {"the same uuid on an offline account does not match",
       [] { return list_of(offline("O", "abc")); }, [] { return ms("N", "abc"); }, 1, {"O", "N"}},
      {"an empty uuid matches no account stored without one",
       [] { return list_of(ms("E", ""), ms("F", "")); }, [] { return ms("N", ""); }, 2,
       {"E", "F", "N"}},
      {"the first match from the start",
       [] { return list_of(ms("A", "u"), ms("B", "U")); }, [] { return ms("N", "u"); }, 0,
       {"N", "B"}},
      {"usernames are not compared", [] { return list_of(ms("Steve", "u1")); },
       [] { return ms("Steve", "u2"); }, 1, {"Steve", "Steve"}},
      {"only ASCII letters ignore case", [] { return list_of(ms("A", "\xc3\xa9-1")); },
       [] { return ms("N", "\xc3\x89-1"); }, 1, {"A", "N"}},
      {"a longer uuid is another one", [] { return list_of(ms("A", "abc")); },
       [] { return ms("N", "abcd"); }, 1, {"A", "N"}},
      {"an empty list", [] { return list_of(); }, [] { return ms("N", "u"); }, 0, {"N"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Selection 7 is past the end of every list here, so finding c.index afterwards proves that
    // the upsert set it.
    AccountsVaultData v = with(c.before(), 7);
    EXPECT_EQ(v.upsert_microsoft(c.given()), c.index);
    EXPECT_EQ(names(v), c.after);
    EXPECT_EQ(v.selected, c.index);
    // The account standing there is the given one, tokens and all.
    EXPECT_EQ(v.accounts[c.index], c.given());
  }
}

// Removing the selected first account of three leaves the index at 0, which now means B. A refused
// removal does not repair the record either: an empty list keeps its selection of 4.
TEST(VaultAccounts, RemoveAtKeepsTheSelection) {
  // The expected names and selection belong together, since the same index can mean another
  // account after the removal.
  const struct {
    std::size_t count;
    std::uint64_t selected;
    std::size_t index;
    bool removed;
    std::vector<std::string> after;
    std::uint64_t selected_after;
  } cases[] = {
      {3, 2, 2, true, {"A", "B"}, 1},        // the selected last one: the new last one
      {3, 2, 0, true, {"B", "C"}, 1},        // an earlier one: the same account stays selected
      {3, 0, 1, true, {"A", "C"}, 0},        // a later one: unchanged
      {3, 1, 1, true, {"A", "C"}, 1},        // the selected one: the one that followed it
      {3, 0, 0, true, {"B", "C"}, 0},
      {2, 7, 0, true, {"B"}, 0},             // a selection past the end: the new last one
      {1, 0, 0, true, {}, 0},                // the only account
      {3, 1, 3, false, {"A", "B", "C"}, 1},  // past the end: nothing changes
      {3, 1, std::numeric_limits<std::size_t>::max(), false, {"A", "B", "C"}, 1},
      {0, 4, 0, false, {}, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.count) + " accounts, selected " + std::to_string(c.selected) + ", remove " +
                 std::to_string(c.index));
    std::vector<StoredAccount> list;
    // All accounts share one uuid, so the result depends on the position alone. The names run A,
    // B, C in order.
    for (std::size_t i = 0; i < c.count; ++i) list.push_back(ms(std::string(1, static_cast<char>('A' + i)), "u"));
    AccountsVaultData v = with(std::move(list), c.selected);
    EXPECT_EQ(v.remove_at(c.index), c.removed);
    EXPECT_EQ(names(v), c.after);
    EXPECT_EQ(v.selected, c.selected_after);
  }
}

}  // namespace
}  // namespace korvane_proto::vault
