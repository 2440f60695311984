// SPDX-License-Identifier: Apache-2.0
// vault, accounts: the device vault file and the accounts record.
#include <charconv>
#include <filesystem>
#include <optional>

#include <korvane_proto/crypto/secret.hpp>
#include <korvane_proto/dto/json_reader.hpp>
#include <korvane_proto/dto/json_writer.hpp>
#include <korvane_proto/dto/pipe.hpp>
#include <korvane_proto/result.hpp>
#include <korvane_proto/vault/accounts.hpp>
#include <korvane_proto/vault/device_vault.hpp>
#include <korvane_proto/win_sec/files.hpp>

#include "cli_support.hpp"
#include "tool_io.hpp"

namespace korvane::proto_cli {
namespace {

namespace dto = korvane_proto::dto;
namespace vault = korvane_proto::vault;
namespace device_vault = korvane_proto::vault::device_vault;
namespace win_sec = korvane_proto::win_sec;

// ---- vault init/show/pubkey/fp [PATH] --------------------------------------------

// A vault that cannot be opened because the protection key is gone says
// which file that is: the library's text alone names only a Windows code.
int fail_vault(const ProtoError& error) {
  std::string text = error.display();
  if (error.kind() == ProtoError::Kind::Dpapi && text.find("CryptUnprotectData") != std::string::npos)
    if (auto key = missing_protection_key())
      text += " (the protection key " + *key +
              " is missing: the vault was sealed under a key that is gone, and cannot be opened without it)";
  return fail(text);
}

// PATH, or the default vault of this user.
std::filesystem::path vault_path(const std::vector<std::string>& p) {
  // Only the first argument is looked at, so callers bound the list first: every command here that
  // takes a PATH goes through positionals(args, 0, 1).
  return p.empty() ? device_vault::default_path() : win_sec::path_from_utf8(p[0]);
}

int cmd_vault_init(const Command& self, const Args& args) {
  auto p = positionals(args, 0, 1);
  if (!p) return usage_error(self, p.error());
  auto data = device_vault::load_or_create(vault_path(*p));
  if (!data) return fail_vault(data.error());
  print_line(data->debug_string());
  return kOk;
}

// Runs `show` on the vault at PATH; a missing one is "no vault at PATH".
template <class Show>
int with_vault(const Command& self, const Args& args, Show show) {
  auto p = positionals(args, 0, 1);
  if (!p) return usage_error(self, p.error());
  const std::filesystem::path path = vault_path(*p);
  auto data = device_vault::load(path);
  if (!data) return fail_vault(data.error());
  if (!data->has_value()) return fail("no vault at " + win_sec::path_to_utf8(path));
  print_line(show(**data));
  return kOk;
}

int cmd_vault_show(const Command& self, const Args& args) {
  if (!json_output())
    return with_vault(self, args, [](const vault::DeviceVaultData& d) { return d.debug_string(); });
  // The key itself is never shown; its public half stands for it.
  return with_vault(self, args, [](const vault::DeviceVaultData& d) {
    // Keys come out in the order of these calls, and the tests compare the whole line, so moving a
    // call changes the output.
    dto::JsonWriter w;
    w.begin_object();
    w.key("version");
    w.unsigned_integer(d.version);
    w.key("device_id");
    // A vault without a device id still gets the key, with null as its value, so the object has
    // the same five keys either way.
    if (d.device_id) w.string(*d.device_id);
    else w.null();
    w.key("install_id");
    w.string(d.install_id);
    w.key("pubkey");
    w.string(d.pubkey_hex());
    w.key("machine_fp_hash");
    w.string(d.machine_fp_hash());
    w.end_object();
    auto text = w.finish();
    return text ? std::move(*text) : std::string("{}");
  });
}
int cmd_vault_pubkey(const Command& self, const Args& args) {
  return with_vault(self, args, [](const vault::DeviceVaultData& d) { return d.pubkey_hex(); });
}
int cmd_vault_fp(const Command& self, const Args& args) {
  return with_vault(self, args, [](const vault::DeviceVaultData& d) { return d.machine_fp_hash(); });
}

// ---- accounts ... [FILE] ----------------------------------------------------------

// A FILE argument (standard input without one) in a buffer wiped on release:
// the records carry tokens.
std::expected<crypto::SecretString, ProtoError> read_secret(const std::optional<std::string>& file) {
  // A missing FILE is turned into "-", so leaving it out and writing "-" take the same path
  // through read_input.
  KV_TRY(std::string text, read_input(file ? *file : std::string("-")));
  // The copy has to come before the wipe: out takes its characters from text, and wiping clears
  // the plain string that would otherwise leave the tokens in freed memory.
  crypto::SecretString out(text);
  crypto::wipe_string(text);
  return out;
}

template <class T>
std::expected<T, ProtoError> read_document(const std::optional<std::string>& file) {
  // The secret buffer stays alive through the parse, since view() lends its characters to
  // from_json.
  KV_TRY(crypto::SecretString text, read_secret(file));
  KV_TRY(T value, dto::from_json<T>(text.view()));
  return value;
}

// `first` on one line, then the record's compact JSON on the next.
int print_with_record(std::string_view first, const vault::AccountsVaultData& record) {
  // The record is serialized before anything is printed, so a failure here leaves standard output
  // empty.
  auto json = dto::to_json_secret(record);
  if (!json) return fail(ProtoError(json.error()));
  // Both lines are built in one secret buffer, because the JSON holds tokens in clear.
  // print_binary adds no line feed, unlike print_line, so each one is appended by hand.
  crypto::SecretString out(first);
  out.storage() += '\n';
  out.storage() += json->view();
  out.storage() += '\n';
  print_binary(out.view());
  return kOk;
}

// An index past the end gives nullopt, which read_document takes to mean standard input. With
// {"a.json"}, nth(p, 1) is empty.
std::optional<std::string> nth(const std::vector<std::string>& p, std::size_t i) {
  return i < p.size() ? std::optional<std::string>(p[i]) : std::nullopt;
}

// The active account of the record in [FILE], handed to `show`, which gives
// the exit status.
template <class Show>
int with_active_account(const Command& self, const Args& args, Show show) {
  auto p = positionals(args, 0, 1);
  if (!p) return usage_error(self, p.error());
  auto record = read_document<vault::AccountsVaultData>(nth(*p, 0));
  if (!record) return fail(record.error());
  // The pointer is used only while record is alive: show runs to its end before this function
  // returns and releases the record.
  const vault::StoredAccount* active = record->active_account();
  if (active == nullptr) return fail("no active account");
  return show(*active);
}

int cmd_accounts_active(const Command& self, const Args& args) {
  return with_active_account(self, args, [](const vault::StoredAccount& active) {
    print_line(active.debug_string());
    return kOk;
  });
}

// For a Microsoft account the grant contains the tokens in clear, so it stays in the secret string
// up to the write, whereas accounts active prints the redacted debug text with print_line.
int cmd_accounts_grant(const Command& self, const Args& args) {
  return with_active_account(self, args, [](const vault::StoredAccount& active) {
    auto json = dto::to_json_secret(active.to_account_grant());
    if (!json) return fail(ProtoError(json.error()));
    json->storage() += '\n';
    print_binary(json->view());
    return kOk;
  });
}

int cmd_accounts_upsert_microsoft(const Command& self, const Args& args) {
  auto p = positionals(args, 1, 2);
  if (!p) return usage_error(self, p.error());
  const std::optional<std::string> file = nth(*p, 1);
  // A missing FILE also means standard input, so both "upsert-microsoft -" and "upsert-microsoft -
  // -" are refused: the first document would use up the input and leave nothing for the second.
  if ((*p)[0] == "-" && (!file || *file == "-")) return usage_error(self, "only one FILE can be standard input");
  auto account = read_document<vault::StoredAccount>((*p)[0]);
  if (!account) return fail(account.error());
  auto record = read_document<vault::AccountsVaultData>(file);
  if (!record) return fail(record.error());
  // Only the record in memory changes. The caller gets the new record on standard output, and FILE
  // is not written.
  const std::size_t index = record->upsert_microsoft(std::move(*account));
  return print_with_record(std::to_string(index), *record);
}

int cmd_accounts_remove_at(const Command& self, const Args& args) {
  auto p = positionals(args, 1, 2);
  if (!p) return usage_error(self, p.error());
  const std::string& n = (*p)[0];
  std::uint64_t index = 0;
  // from_chars skips no spaces and takes no plus sign, nor a minus for an unsigned type. It also
  // stops quietly at the first non-digit, so "1x" parses as 1 and is caught only by comparing ptr
  // with the end. 18446744073709551616, one above the maximum, sets ec instead.
  const auto parsed = std::from_chars(n.data(), n.data() + n.size(), index);
  if (n.empty() || parsed.ec != std::errc() || parsed.ptr != n.data() + n.size())
    return usage_error(self, "N takes an unsigned 64-bit decimal, got " + n);
  auto record = read_document<vault::AccountsVaultData>(nth(*p, 1));
  if (!record) return fail(record.error());
  const bool removed = record->remove_at(index);
  // Like a check: nothing removed is an answer, not a failure, and exits 1.
  const int printed = print_with_record(removed ? "true" : "false", *record);
  // A failed print keeps its own status. Otherwise a removal gives kOk, and an index that matched
  // no account gives kRefused although the unchanged record was printed.
  return printed != kOk || removed ? printed : kRefused;
}

// The first text of each entry is spelled as in the help table, where help_for compares whole
// strings, so a renamed command has to change in both places.
constexpr Command kCommands[] = {
    {"vault init", "[PATH]", cmd_vault_init},
    {"vault show", "[--json] [PATH]", cmd_vault_show},
    {"vault pubkey", "[PATH]", cmd_vault_pubkey},
    {"vault fp", "[PATH]", cmd_vault_fp},
    {"accounts active", "[FILE]", cmd_accounts_active},
    {"accounts grant", "[FILE]", cmd_accounts_grant},
    {"accounts upsert-microsoft", "ACCOUNT [FILE]", cmd_accounts_upsert_microsoft},
    {"accounts remove-at", "N [FILE]", cmd_accounts_remove_at},
};

}  // namespace

// The span refers to a table with static storage, so it stays valid for the whole run.
std::span<const Command> vault_commands() { return kCommands; }

}  // namespace korvane::proto_cli
