// SPDX-License-Identifier: Apache-2.0
// The vault and accounts subcommands, through the real executable: vaults
// written by one process and read by another (the tool and this test), the
// refusals that leave a vault as it is, and processes racing to create one.
// On POSIX the test process and the tools it runs share a throwaway
// protection key (cmd_vault_posix_test.cpp); on Windows they are one user.
#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <korvane_proto/deployment.hpp>
#include <korvane_proto/dto/json_writer.hpp>
#include <korvane_proto/vault/device_vault.hpp>
#include <korvane_proto/win_sec/dpapi.hpp>

#include "proto_cli_test_support.hpp"
#include "support/process.hpp"

namespace korvane::proto_cli {
namespace {

namespace fs = std::filesystem;
namespace device_vault = korvane_proto::vault::device_vault;
using korvane::testing::ProcessResult;
using korvane::testing::read_file;
using korvane::testing::TempDir;
using korvane::testing::write_file;
using korvane_proto::vault::DeviceVaultData;
using test::run_tool;

// A refusal: exit 1, nothing on stdout, one line on stderr starting with `line`.
void expect_refused(const ProcessResult& r, const std::string& line, bool whole = true) {
  // The standard error text is attached to the failure, since it usually tells why the exit status
  // differs.
  EXPECT_EQ(r.exit_code, 1) << r.err;
  EXPECT_EQ(r.out, "");
  if (whole) {
    EXPECT_EQ(r.err, line + "\n");
  } else {
    // The prefix form is for messages whose tail is a system text, an error number or a column.
    // The next check still demands a single line: the first line feed must be the last character.
    // For empty text both of its sides would be npos, so it is this prefix check that rejects an
    // empty message.
    EXPECT_TRUE(r.err.starts_with(line)) << r.err;
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
  }
}

// The output is compared in full, so callers add the closing line feed themselves. Anything on
// standard error fails the check, even with exit status 0.
void expect_printed(const ProcessResult& r, const std::string& out) {
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, out);
  EXPECT_EQ(r.err, "");
}

// The same text serves as the argument and inside the expected "no vault at" message, so both
// spell the path alike.
std::string path_arg(const fs::path& p) { return p.string(); }

// Without a vault this records a failure and returns an empty record, so the calling test goes on
// to its comparisons instead of dereferencing nothing.
DeviceVaultData loaded(const fs::path& p) {
  auto r = device_vault::load(p);
  EXPECT_TRUE(r && r->has_value()) << (r ? "no vault" : r.error().display());
  return r && r->has_value() ? std::move(**r) : DeviceVaultData{};
}

// Unseals the file directly, without device_vault::load, so a test can see the exact text stored
// inside. On failure the error text is returned in its place, and the caller's comparison then
// fails showing the reason.
std::string decrypted(const fs::path& file) {
  const std::string sealed = read_file(file);
  auto plain = korvane_proto::win_sec::dpapi_unprotect(korvane::testing::bytes(sealed),
                                                        korvane_proto::deployment::kVaultEntropy);
  return plain ? std::string(reinterpret_cast<const char*>(plain->data()), plain->size()) : plain.error().display();
}

TEST(ProtoCliVault, AVaultMadeByTheToolReadsTheSameHereAndBack) {
  TempDir tmp;
  // The "data" folder does not exist yet, so init has to create the parent folder as well as the
  // file.
  const fs::path path = tmp / "data" / "vault.dat";
  expect_refused(run_tool({"vault", "show", path_arg(path)}), "no vault at " + path_arg(path));
  expect_refused(run_tool({"vault", "pubkey", path_arg(path)}), "no vault at " + path_arg(path));
  // The reading commands must not create a vault as a side effect; only init does.
  EXPECT_FALSE(fs::exists(path));

  const ProcessResult init = run_tool({"vault", "init", path_arg(path)});
  ASSERT_EQ(init.exit_code, 0) << init.err;
  // The install id is random, so only its shape is matched: 36 characters of lower-case hex digits
  // and hyphens. The line feed before the closing parenthesis belongs to the raw string and
  // matches the one print_line adds.
  static const std::regex kShown(
      R"(DeviceVaultData \{ version: 1, device_id: None, device_privkey: "\[REDACTED\]", install_id: "[0-9a-f-]{36}" \}
)");
  EXPECT_TRUE(std::regex_match(init.out, kShown)) << init.out;

  // The tool's record, read in this process: the same four values.
  const DeviceVaultData here = loaded(path);
  EXPECT_EQ(here.debug_string() + "\n", init.out);
  expect_printed(run_tool({"vault", "pubkey", path_arg(path)}), here.pubkey_hex() + "\n");
  expect_printed(run_tool({"vault", "fp", path_arg(path)}), here.machine_fp_hash() + "\n");
  expect_printed(run_tool({"vault", "show", path_arg(path)}), init.out);
  // A second init must return the stored record. A newly made one would show another install id
  // and fail here.
  expect_printed(run_tool({"vault", "init", path_arg(path)}), init.out);
  // The sealed content is exactly the compact JSON of the record, with nothing before or after it.
  EXPECT_EQ(decrypted(path), *korvane_proto::dto::to_json(here));

  // A record saved here, with a device id, read by the tool.
  auto mine = DeviceVaultData::generate_new();
  ASSERT_TRUE(mine);
  // The vault made by the tool has no device id, so this one sets it: together the two files cover
  // both the text and the null form in the output.
  mine->device_id = "dev-42";
  const fs::path other = tmp / "other.dat";
  ASSERT_TRUE(device_vault::save(other, *mine));
  expect_printed(run_tool({"vault", "show", path_arg(other)}), mine->debug_string() + "\n");
  EXPECT_NE(mine->debug_string().find(R"(device_id: Some("dev-42"))"), std::string::npos);
  // --json: the same values as one line of JSON, the key's public half for the key.
  expect_printed(run_tool({"vault", "show", "--json", path_arg(other)}),
                 R"({"version":1,"device_id":"dev-42","install_id":")" + mine->install_id + R"(","pubkey":")" +
                     mine->pubkey_hex() + R"(","machine_fp_hash":")" + mine->machine_fp_hash() + "\"}\n");
  // The option comes after the path this time, and null stands for the missing device id.
  expect_printed(run_tool({"vault", "show", path_arg(path), "--json"}),
                 R"({"version":1,"device_id":null,"install_id":")" + here.install_id + R"(","pubkey":")" +
                     here.pubkey_hex() + R"(","machine_fp_hash":")" + here.machine_fp_hash() + "\"}\n");
  expect_printed(run_tool({"vault", "pubkey", path_arg(other)}), mine->pubkey_hex() + "\n");
  expect_printed(run_tool({"vault", "init", path_arg(other)}), mine->debug_string() + "\n");
  // The init just above must have left the saved record alone, device id included.
  EXPECT_EQ(loaded(other), *mine);
}

TEST(ProtoCliVault, VaultsThatCannotBeOpenedAreRefusedAndKept) {
  TempDir tmp;
  std::string sealed_json;
  {
    // This blob unseals correctly because it uses the vault's own entropy, so the refusal has to
    // come from reading the JSON array as a vault record. With other entropy the case would stop
    // one step earlier.
    auto s = korvane_proto::win_sec::dpapi_protect(korvane::testing::bytes("[1,2]"), korvane_proto::deployment::kVaultEntropy);
    ASSERT_TRUE(s);
    // The sealed bytes are copied by iterator range, so zero bytes among them are kept.
    sealed_json.assign(s->begin(), s->end());
  }
  // Each row gives the file content and the refusal it must cause. The last field is passed on to
  // expect_refused: true compares the whole line, false only its beginning, where the rest is an
  // error number, a position or a system text.
  const struct {
    const char* what;
    std::optional<std::string> content;  // none: a folder at the path
    std::string error;
    bool whole;
  } cases[] = {
      {"empty", "", "dpapi error: empty dpapi ciphertext", true},
      {"damaged", "not a protected blob", "dpapi error: CryptUnprotectData failed with Win32 error ", false},
      {"not a vault inside", sealed_json, "json error: invalid type: sequence, expected struct DeviceVaultData", false},
      {"a folder", std::nullopt, "io error: ", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The case name is also the file name, so the names must differ from each other.
    const fs::path path = tmp / c.what;
    if (c.content)
      write_file(path, *c.content);
    else
      fs::create_directory(path);
    // init belongs in this list: a vault that is there but cannot be opened must not be replaced
    // by a new one, as that would lose the device key.
    for (const char* verb : {"init", "show", "pubkey", "fp"}) {
      SCOPED_TRACE(verb);
      expect_refused(run_tool({"vault", verb, path_arg(path)}), c.error, c.whole);
    }
    // Checked after all four verbs have run: the file has the same bytes as before, and the folder
    // is still a folder with nothing left in it.
    if (c.content)
      EXPECT_EQ(read_file(path), *c.content);
    else
      EXPECT_TRUE(fs::is_directory(path) && fs::is_empty(path));
  }
}

// Eight processes find no vault at once. Each prints the record that
// load_or_create returned; a record's install id is fresh with its key, so
// equal lines are one key, and it is the one on disk.
TEST(ProtoCliVault, EightProcessesCreatingAtOnceGetTheOneVaultOnDisk) {
  TempDir tmp;
  const fs::path path = tmp / "vault.dat";
  // All eight elements exist before the threads start, so the vector never reallocates, and each
  // thread writes only its own element without a lock.
  std::vector<ProcessResult> results(8);
  {
    // A jthread joins in its destructor, so the end of this block waits for all eight runs.
    // Reading the results inside the block would race with the threads.
    std::vector<std::jthread> runs;
    // r is captured by reference and names the vector element itself, so it stays valid after the
    // loop moves on.
    for (auto& r : results) runs.emplace_back([&r, &path] { r = run_tool({"vault", "init", path_arg(path)}); });
  }
  // The file is loaded only after every run has ended, and this one record is what all eight
  // outputs must equal.
  const DeviceVaultData on_disk = loaded(path);
  for (const auto& r : results) expect_printed(r, on_disk.debug_string() + "\n");
  expect_printed(run_tool({"vault", "pubkey", path_arg(path)}), on_disk.pubkey_hex() + "\n");
  // No temporary or lock file may remain beside the vault, neither from the run that created it
  // nor from those that found it there.
  EXPECT_EQ(korvane::testing::entries(tmp.path()), std::set<std::string>{"vault.dat"});
}

TEST(ProtoCliVault, UsageErrors) {
  // The files named here need not exist: arguments are refused before any file is read, which
  // gives exit 2 and not the 1 of a failed read. The single "-" for upsert-microsoft fails because
  // the missing FILE means standard input too, and 18446744073709551616 is 2 to the power 64, one
  // more than the index type holds.
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"vault"},
           {"vault", "init", "a", "b"},
           {"vault", "show", "--path", "a"},
           {"vault", "pubkey", "a", "b"},
           {"vault", "fp", "a", "b"},
           {"accounts"},
           {"accounts", "active", "a", "b"},
           {"accounts", "grant", "a", "b"},
           {"accounts", "upsert-microsoft"},
           {"accounts", "upsert-microsoft", "-"},
           {"accounts", "upsert-microsoft", "-", "-"},
           {"accounts", "upsert-microsoft", "a", "b", "c"},
           {"accounts", "remove-at"},
           {"accounts", "remove-at", "-1", "f"},
           {"accounts", "remove-at", "+1", "f"},
           {"accounts", "remove-at", "1x", "f"},
           {"accounts", "remove-at", "18446744073709551616", "f"},
           {"accounts", "remove-at", "1", "a", "b"},
       }) {
    // The group names alone, "vault" and "accounts", have no second word to show.
    SCOPED_TRACE(args.size() > 1 ? args[0] + " " + args[1] : args[0]);
    const auto r = run_tool(args);
    EXPECT_EQ(r.exit_code, 2) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("; usage: korvane-proto "), std::string::npos) << r.err;
    // The message and the usage text must share one line, so the first line feed has to be the
    // last character.
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
  }
}

// The fields stand in the order the writer emits them, and none is left out, because these texts
// are used both as input and as the exact expected output.
const std::string kSteve =
    R"({"username":"Steve","is_microsoft":true,"uuid":"069a79f4-44e9-4726-a5be-fca90e38aaf5",)"
    R"("access_token":"at-steve","msa_refresh_token":"rt-steve","token_expires_at":1700000000})";
const std::string kAlex =
    R"({"username":"Alex","is_microsoft":false,"uuid":"","access_token":"","msa_refresh_token":"","token_expires_at":0})";

std::string accounts_json(std::uint64_t selected, const std::vector<std::string>& accounts) {
  std::string out = R"({"version":1,"selected":)" + std::to_string(selected) + R"(,"accounts":[)";
  // A comma goes before every account but the first, so two accounts give [a,b] and an empty list
  // gives [].
  for (std::size_t i = 0; i < accounts.size(); ++i) out += (i ? "," : "") + accounts[i];
  return out + "]}";
}

TEST(ProtoCliAccounts, ActiveAccountAndItsGrant) {
  TempDir tmp;
  const fs::path file = tmp / "accounts.json";
  // The third row selects index 5 in a list of two, and the answer is the account at index 0,
  // Alex. The last row is an empty object, which reads as a record without accounts.
  const struct {
    const char* what;
    std::string json;
    std::string active;  // empty: none
    std::string grant;
  } cases[] = {
      {"the selected Microsoft account", accounts_json(0, {kSteve, kAlex}),
       R"(StoredAccount { username: "Steve", is_microsoft: true, uuid: "069a79f4-44e9-4726-a5be-fca90e38aaf5", )"
       R"(access_token: "[REDACTED]", msa_refresh_token: "[REDACTED]", token_expires_at: 1700000000 })",
       R"({"kind":"microsoft","username":"Steve","uuid":"069a79f4-44e9-4726-a5be-fca90e38aaf5",)"
       R"("access_token":"at-steve","msa_refresh_token":"rt-steve"})"},
      {"the selected offline account", accounts_json(1, {kSteve, kAlex}),
       R"(StoredAccount { username: "Alex", is_microsoft: false, uuid: "", access_token: "[REDACTED]", )"
       R"(msa_refresh_token: "[REDACTED]", token_expires_at: 0 })",
       R"({"kind":"offline","username":"Alex"})"},
      {"a selection past the end: the first", R"({"selected":5,"accounts":[)" + kAlex + "," + kSteve + "]}",
       R"(StoredAccount { username: "Alex", is_microsoft: false, uuid: "", access_token: "[REDACTED]", )"
       R"(msa_refresh_token: "[REDACTED]", token_expires_at: 0 })",
       R"({"kind":"offline","username":"Alex"})"},
      {"no accounts", "{}", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    write_file(file, c.json);
    // An empty expected text marks the row without an active account, where both commands must
    // refuse with the same message.
    if (c.active.empty()) {
      expect_refused(run_tool({"accounts", "active", path_arg(file)}), "no active account");
      expect_refused(run_tool({"accounts", "grant", path_arg(file)}), "no active account");
      continue;
    }
    expect_printed(run_tool({"accounts", "active", path_arg(file)}), c.active + "\n");
    // The grant carries the tokens in clear where the line above redacts them, leaves out the
    // expiry time, and for an offline account has only the kind and the name.
    expect_printed(run_tool({"accounts", "grant", path_arg(file)}), c.grant + "\n");
  }
  // The other fields of an account may be missing and get defaults, but is_microsoft may not. The
  // column is left out of the comparison.
  write_file(file, R"({"accounts":[{"username":"x"}]})");
  expect_refused(run_tool({"accounts", "active", path_arg(file)}), "json error: missing field `is_microsoft` at line 1 column ",
                 false);
  expect_refused(run_tool({"accounts", "grant", path_arg(tmp / "absent.json")}), "io error: ", false);
}

TEST(ProtoCliAccounts, UpsertMicrosoftAndRemoveAtPrintTheRecord) {
  TempDir tmp;
  const fs::path file = tmp / "accounts.json";
  const fs::path account = tmp / "account.json";
  // Alex at index 1 is selected to begin with, so the next check can see the selection move to the
  // account that was replaced.
  write_file(file, accounts_json(1, {kSteve, kAlex}));

  // The same uuid in upper case: Steve's place, selected.
  const std::string renamed =
      R"({"username":"Steve2","is_microsoft":true,"uuid":"069A79F4-44E9-4726-A5BE-FCA90E38AAF5",)"
      R"("access_token":"at-2","msa_refresh_token":"rt-2","token_expires_at":5})";
  write_file(account, renamed);
  // Matching ignores the case of the uuid, so the count stays at two and index 0 is reused. The
  // new uuid is written as given, in upper case.
  expect_printed(run_tool({"accounts", "upsert-microsoft", path_arg(account), path_arg(file)}),
                 "0\n" + accounts_json(0, {renamed, kAlex}) + "\n");

  // Two accounts without a uuid are two accounts.
  const std::string no_uuid_a = R"({"username":"A","is_microsoft":true})";
  const std::string no_uuid_b = R"({"username":"B","is_microsoft":true})";
  const std::string written_a =
      R"({"username":"A","is_microsoft":true,"uuid":"","access_token":"","msa_refresh_token":"","token_expires_at":0})";
  const std::string written_b =
      R"({"username":"B","is_microsoft":true,"uuid":"","access_token":"","msa_refresh_token":"","token_expires_at":0})";
  write_file(file, R"({"accounts":[)" + no_uuid_a + "]}");
  write_file(account, no_uuid_b);
  // If empty uuids counted as equal, B would take A's place at index 0. It is appended at index 1
  // instead, and the fields missing from both inputs are written with their defaults.
  expect_printed(run_tool({"accounts", "upsert-microsoft", path_arg(account), path_arg(file)}),
                 "1\n" + accounts_json(1, {written_a, written_b}) + "\n");

  write_file(account, R"({"username":"C"})");
  expect_refused(run_tool({"accounts", "upsert-microsoft", path_arg(account), path_arg(file)}),
                 "json error: missing field `is_microsoft` at line 1 column ", false);

  // remove-at: the selection follows the rules; nothing removed answers false.
  write_file(file, accounts_json(2, {kSteve, kAlex, written_a}));
  // The selected account stays the same while its index shifts: it was at 2, and after the removal
  // of index 0 it is at 1.
  expect_printed(run_tool({"accounts", "remove-at", "0", path_arg(file)}),
                 "true\n" + accounts_json(1, {kAlex, written_a}) + "\n");
  // Index 3 is one past the last of three accounts. The expected record still has all three and
  // selection 2, which also shows that the removal above did not change the file.
  const ProcessResult none = run_tool({"accounts", "remove-at", "3", path_arg(file)});
  // expect_refused does not fit here, because the exit status is 1 but the answer is on standard
  // output and standard error stays empty.
  EXPECT_EQ(none.exit_code, 1);
  EXPECT_EQ(none.out, "false\n" + accounts_json(2, {kSteve, kAlex, written_a}) + "\n");
  EXPECT_EQ(none.err, "");
}

TEST(ProtoCliAccounts, VaultRecordsByName) {
  TempDir tmp;
  const fs::path file = tmp / "record.json";
  write_file(file, kSteve);
  expect_printed(run_tool({"record", "StoredAccount", path_arg(file)}),
                 R"(StoredAccount { username: "Steve", is_microsoft: true, uuid: "069a79f4-44e9-4726-a5be-fca90e38aaf5", )"
                 R"(access_token: "[REDACTED]", msa_refresh_token: "[REDACTED]", token_expires_at: 1700000000 })"
                 "\n");
  // An empty object is a valid accounts record: the version defaults to 1, the selection to 0 and
  // the list to empty.
  write_file(file, "{}");
  expect_printed(run_tool({"record", "AccountsVaultData", path_arg(file)}),
                 "AccountsVaultData { version: 1, selected: 0, accounts: [] }\n");
  // The key is 64 hex digits in mixed case, which the reader takes. The version and the device id
  // are missing and get their defaults, and an install id need not look like a UUID.
  write_file(file, R"({"device_privkey":"000102030405060708090A0B0C0D0E0F101112131415161718191a1b1c1d1e1f","install_id":"i"})");
  expect_printed(run_tool({"record", "DeviceVaultData", path_arg(file)}),
                 R"(DeviceVaultData { version: 1, device_id: None, device_privkey: "[REDACTED]", install_id: "i" })"
                 "\n");
  // The four digits are two bytes, and the message counts bytes, hence "got 2".
  write_file(file, R"({"device_privkey":"0001","install_id":"i"})");
  expect_refused(run_tool({"record", "DeviceVaultData", path_arg(file)}),
                 "json error: invalid format: expected 32 hex bytes, got 2 at line 1 column ", false);
}

}  // namespace
}  // namespace korvane::proto_cli
