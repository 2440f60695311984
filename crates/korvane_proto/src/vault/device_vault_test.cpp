// SPDX-License-Identifier: Apache-2.0
// The device vault on both backends (DPAPI under Wine, the POSIX stand-in
// natively): the record's JSON form, real files through the real protection,
// vaults that cannot be opened, and creation racing between threads.
#include <korvane_proto/vault/device_vault.hpp>

#include <array>
#include <chrono>
#include <filesystem>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <korvane_proto/crypto/ed25519.hpp>
#include <korvane_proto/crypto/hex.hpp>
#include <korvane_proto/deployment.hpp>
#include <korvane_proto/win_sec/dpapi.hpp>
#include <korvane_proto/win_sec/machine.hpp>
#include <korvane_proto/win_sec/named_mutex.hpp>

#include "support/process.hpp"

namespace korvane_proto::vault {
namespace {

namespace fs = std::filesystem;
using korvane::testing::bytes;
using korvane::testing::read_file;
using korvane::testing::TempDir;
using korvane::testing::write_file;

// The 32 bytes 00 to 1f as 64 digits, the same key that `sample()` builds in binary. The
// refused-key cases below are cut or patched from this text.
constexpr std::string_view kSeedHex = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";

// A reading error: `text`, then the position suffix.
::testing::AssertionResult is_error_at_some_position(const std::string& message, const std::string& text) {
  // `regex_match` must consume the whole remainder, so a message with anything before or after the
  // position suffix fails. A message equal to `text` alone fails too, since the suffix is
  // required.
  static const std::regex kSuffix(" at line [0-9]+ column [0-9]+");
  if (message.starts_with(text) && std::regex_match(message.substr(text.size()), kSuffix))
    return ::testing::AssertionSuccess();
  // Reached for a wrong text as well as for a missing or malformed position; the full message is
  // printed so the two can be told apart.
  return ::testing::AssertionFailure() << "got \"" << message << "\", expected \"" << text << " at line L column C\"";
}

// A record with known values, the counterpart of `json_of`. The version is left at its default,
// which the tests expect to be written as 1.
DeviceVaultData sample(std::optional<std::string> device_id = std::nullopt) {
  DeviceVaultData d;
  std::array<std::uint8_t, 32> seed{};
  // Byte i has the value i, which is what makes the key's hex form equal `kSeedHex`.
  for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<std::uint8_t>(i);
  d.device_privkey = crypto::Ed25519Seed::copy_of(seed);
  d.device_id = std::move(device_id);
  d.install_id = "3f2b8c1e-5d4a-4e6f-9a0b-1c2d3e4f5a6b";
  return d;
}

// Both arguments are pasted in unescaped. The caller therefore passes `null` or a string with its
// quotes as the device id, and any JSON escapes in the key already written out.
std::string json_of(std::string_view device_id_json, std::string_view key = kSeedHex) {
  return R"({"version":1,"device_id":)" + std::string(device_id_json) + R"(,"device_privkey":")" + std::string(key) +
         R"(","install_id":"3f2b8c1e-5d4a-4e6f-9a0b-1c2d3e4f5a6b"})";
}

// The length is passed explicitly, so zero bytes in the plaintext are kept instead of ending the
// string.
std::string text_of(std::span<const std::uint8_t> b) { return std::string(reinterpret_cast<const char*>(b.data()), b.size()); }

// The file's content opened with the build's vault entropy.
std::string decrypted(const fs::path& file) {
  const std::string sealed = read_file(file);
  auto plain = win_sec::dpapi_unprotect(bytes(sealed), korvane_proto::deployment::kVaultEntropy);
  // A failure comes back as text in angle brackets. The comparison in the calling test then fails
  // and shows the reason, with no empty result being dereferenced.
  if (!plain) return "<" + plain.error().display() + ">";
  return text_of(plain->span());
}

// What the file holds when `plaintext` is protected with `entropy`.
std::string sealed_with(std::string_view plaintext, std::span<const std::uint8_t> entropy) {
  auto sealed = win_sec::dpapi_protect(bytes(plaintext), entropy);
  EXPECT_TRUE(sealed) << sealed.error().display();
  // After a failure the test is already marked as failed; the empty string only lets the caller
  // carry on. Callers that index into the result have to check for it first.
  return sealed ? std::string(sealed->begin(), sealed->end()) : std::string();
}

// The secret form must give exactly the same text as the ordinary one, as both are compared with
// the same `json_of` output.
TEST(DeviceVaultRecord, WritesCompactJsonWithNullDeviceIdAndLowerCaseKey) {
  EXPECT_EQ(dto::to_json(sample()), json_of("null"));
  EXPECT_EQ(dto::to_json(sample("dev-7")), json_of(R"("dev-7")"));
  auto secret = dto::to_json_secret(sample());
  ASSERT_TRUE(secret);
  EXPECT_EQ(secret->view(), json_of("null"));
}

TEST(DeviceVaultRecord, ReadingRules) {
  std::string upper(kSeedHex);
  // The cast to unsigned char is needed because `toupper` is undefined for negative values other
  // than EOF.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const struct {
    const char* what;
    std::string json;
    std::optional<std::string> device_id;
  } accepted[] = {
      {"as written", json_of("null"), std::nullopt},
      {"version absent",
       R"({"device_privkey":")" + std::string(kSeedHex) + R"(","install_id":"3f2b8c1e-5d4a-4e6f-9a0b-1c2d3e4f5a6b"})",
       std::nullopt},
      {"device id set", json_of(R"("dev-7")"), "dev-7"},
      {"upper-case key", json_of("null", upper), std::nullopt},
      {"key with white space around it", json_of("null", " \\t" + std::string(kSeedHex) + "\\n"), std::nullopt},
      {"members in another order, unknown ones",
       R"({"install_id":"3f2b8c1e-5d4a-4e6f-9a0b-1c2d3e4f5a6b","extra":{"a":[]},"device_privkey":")" +
           std::string(kSeedHex) + R"(","device_id":null,"version":1})",
       std::nullopt},
  };
  // Each accepted form must give the same record as `sample()`, so the spelling of the input
  // leaves no trace: an upper-case or padded key is written back as the plain lower-case one.
  for (const auto& c : accepted) {
    SCOPED_TRACE(c.what);
    auto r = dto::from_json<DeviceVaultData>(c.json);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(*r, sample(c.device_id));
    // Written back in the one form: lower case, device_id null or a string.
    EXPECT_EQ(dto::to_json(*r), c.device_id ? json_of(R"("dev-7")") : json_of("null"));
  }

  // Two different length errors: 63 digits cannot be paired into bytes at all, while 62 digits
  // decode properly but give 31 bytes instead of 32.
  const std::string key63(kSeedHex.substr(0, 63));
  const std::string key62(kSeedHex.substr(0, 62));
  // Digits 0 to 4 are kept, the digit at index 5 (a `2`) becomes `g`, and the rest follows from
  // index 6. The length stays 64, so the digit is the only thing wrong, and the error counts its
  // position from 0.
  const std::string bad_digit = std::string(kSeedHex.substr(0, 5)) + "g" + std::string(kSeedHex.substr(6));
  const struct {
    const char* what;
    std::string json;
    std::string error;
  } refused[] = {
      {"63 digits", json_of("null", key63), "hex error: Odd number of digits"},
      {"62 digits", json_of("null", key62), "invalid format: expected 32 hex bytes, got 31"},
      {"a non-hex digit", json_of("null", bad_digit), "hex error: Invalid character 'g' at position 5"},
      {"no key", R"({"install_id":"x"})", "missing field `device_privkey`"},
      {"no install id", R"({"device_privkey":")" + std::string(kSeedHex) + R"("})",
       "missing field `install_id`"},
      {"key not a string", R"({"device_privkey":5,"install_id":"x"})",
       "invalid type: integer `5`, expected a string"},
      {"version null", R"({"version":null})", "invalid type: null, expected u32"},
      {"version negative", R"({"version":-1})", "invalid value: integer `-1`, expected u32"},
      {"device id a number", R"({"device_id":7})", "invalid type: integer `7`, expected a string"},
      {"two documents", json_of("null") + "{}", "trailing characters"},
  };
  // Several of these inputs also lack required members. `{"version":null}` has no key, yet the
  // type error is expected, so a bad value is reported before absent members are.
  for (const auto& c : refused) {
    SCOPED_TRACE(c.what);
    auto r = dto::from_json<DeviceVaultData>(c.json);
    ASSERT_FALSE(r);
    EXPECT_TRUE(is_error_at_some_position(r.error().message, c.error));
  }
}

// The key's place holds a fixed text, so the output is the same whatever the key is. The device id
// is shown as `None` or `Some("...")`.
TEST(DeviceVaultRecord, DiagnosticFormRedactsTheKey) {
  EXPECT_EQ(sample().debug_string(),
            R"(DeviceVaultData { version: 1, device_id: None, device_privkey: "[REDACTED]", )"
            R"(install_id: "3f2b8c1e-5d4a-4e6f-9a0b-1c2d3e4f5a6b" })");
  EXPECT_EQ(sample("dev-7").debug_string(),
            R"(DeviceVaultData { version: 1, device_id: Some("dev-7"), device_privkey: "[REDACTED]", )"
            R"(install_id: "3f2b8c1e-5d4a-4e6f-9a0b-1c2d3e4f5a6b" })");
}

TEST(DeviceVaultRecord, NewRecordsAreFreshAndTheirKeysAgree) {
  auto a = DeviceVaultData::generate_new();
  auto b = DeviceVaultData::generate_new();
  ASSERT_TRUE(a && b);
  // The third group must start with 4 (the UUID version) and the fourth with 8, 9, a or b (the
  // variant bits). A merely random hex string of the same shape would usually fail.
  static const std::regex kUuidV4("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  EXPECT_EQ(a->version, 1u);
  EXPECT_EQ(a->device_id, std::nullopt);
  EXPECT_TRUE(std::regex_match(a->install_id, kUuidV4)) << a->install_id;
  EXPECT_NE(a->install_id, b->install_id);
  EXPECT_NE(a->pubkey_hex(), b->pubkey_hex());

  // The signing key and the public key belong together.
  const std::string message = "POST /v1/device/register";
  const crypto::Ed25519Signature sig = a->signing_key().sign(bytes(message));
  EXPECT_TRUE(crypto::ed25519_verify_strict(a->pubkey_bytes(), bytes(message), sig));
  // The second record's key must refuse the signature; without this a verifier that accepts
  // everything would pass.
  EXPECT_FALSE(crypto::ed25519_verify_strict(b->pubkey_bytes(), bytes(message), sig));
  EXPECT_EQ(a->pubkey_hex(), crypto::hex_encode(a->signing_key().public_key()));
  EXPECT_TRUE(std::regex_match(a->pubkey_hex(), std::regex("[0-9a-f]{64}")));

  // The hash follows from the install id, so it can be recomputed from the record and is not one
  // of the stored values.
  EXPECT_EQ(a->machine_fp_hash(), win_sec::compute_machine_fp_hash(a->install_id));
}

TEST(DeviceVaultFile, DefaultPathIsVaultDatInTheDataFolder) {
  EXPECT_EQ(device_vault::default_path(), win_sec::korvane_data_dir() / "vault.dat");
}

TEST(DeviceVaultFile, CreatedOnceThenReadBackWithTheSameFourValues) {
  TempDir tmp;
  const fs::path path = tmp / "Korvane" / "nested" / "vault.dat";
  // A missing vault is a successful result holding no value. Both levels are checked here, as an
  // error and an absent vault mean different things to callers.
  auto missing = device_vault::load(path);
  ASSERT_TRUE(missing) << missing.error().display();
  EXPECT_FALSE(missing->has_value());

  auto created = device_vault::load_or_create(path);
  ASSERT_TRUE(created) << created.error().display();
  EXPECT_EQ(created->version, 1u);
  EXPECT_EQ(created->device_id, std::nullopt);
  ASSERT_TRUE(fs::is_regular_file(path));
  // The file is the protected compact JSON of the record, nothing else.
  EXPECT_EQ(decrypted(path), *dto::to_json(*created));
  // Kept for the comparison after the second `load_or_create`. The install id is a long known
  // string, so not finding it in these bytes shows that the JSON does not lie there in the clear.
  const std::string sealed = read_file(path);
  EXPECT_EQ(sealed.find(created->install_id), std::string::npos);

  auto loaded = device_vault::load(path);
  ASSERT_TRUE(loaded && loaded->has_value());
  EXPECT_EQ(**loaded, *created);
  auto again = device_vault::load_or_create(path);
  ASSERT_TRUE(again) << again.error().display();
  EXPECT_EQ(*again, *created);
  EXPECT_EQ(read_file(path), sealed);  // an existing vault is only read

  // save is the one way to change it: a device id written back.
  DeviceVaultData registered = std::move(*created);
  // The record was moved out of `created`, which is not used again from here on; the later checks
  // compare with `registered`.
  registered.device_id = "dev-42";
  ASSERT_TRUE(device_vault::save(path, registered));
  EXPECT_EQ(decrypted(path), *dto::to_json(registered));
  EXPECT_NE(decrypted(path).find(R"("device_id":"dev-42")"), std::string::npos);
  auto reread = device_vault::load(path);
  ASSERT_TRUE(reread && reread->has_value());
  EXPECT_EQ(**reread, registered);
  EXPECT_EQ((*reread)->pubkey_hex(), registered.pubkey_hex());
  // The exact set also shows that saving left no temporary file beside the vault.
  EXPECT_EQ(korvane::testing::entries(path.parent_path()), std::set<std::string>{"vault.dat"});
}

// One path lacks only the file, the other two levels of folders as well. Both must count as "no
// vault", not as an I/O error.
TEST(DeviceVaultFile, NoFileAndNoFolderAreNoVault) {
  TempDir tmp;
  for (const fs::path& p : {tmp / "vault.dat", tmp / "absent" / "deeper" / "vault.dat"}) {
    auto r = device_vault::load(p);
    ASSERT_TRUE(r) << p << ": " << r.error().display();
    EXPECT_FALSE(r->has_value()) << p;
  }
  // Looking for a vault must not create its folders; that is left to the writing side.
  EXPECT_FALSE(fs::exists(tmp / "absent"));
}

// Every vault that exists but cannot be opened or read: the same error from
// load and from load_or_create, and the file exactly as it was.
TEST(DeviceVaultFile, UnreadableVaultsAreReportedAndNeverReplaced) {
  constexpr std::string_view kCannotOpen = "dpapi error: CryptUnprotectData failed with Win32 error ";
  const std::string other_entropy = "KORVANE-VAULT-V02";
  std::string damaged = sealed_with(json_of("null"), korvane_proto::deployment::kVaultEntropy);
  // Checked before the last byte is touched, since `back()` on an empty string is undefined.
  ASSERT_FALSE(damaged.empty());
  // Flips the lowest bit of the last byte. The length stays the same, so the damage has to be
  // noticed from the content.
  damaged[damaged.size() - 1] = static_cast<char>(damaged.back() ^ 0x01);
  const struct {
    const char* what;
    std::string content;
    std::string error;  // exact (reading errors: before the position), or a prefix ending in "error "
  } cases[] = {
      {"an empty file", "", "dpapi error: empty dpapi ciphertext"},
      {"a damaged file", damaged, std::string(kCannotOpen)},
      {"not protected at all", json_of("null"), std::string(kCannotOpen)},
      {"another entropy", sealed_with(json_of("null"), bytes(other_entropy)), std::string(kCannotOpen)},
      {"no entropy", sealed_with(json_of("null"), {}), std::string(kCannotOpen)},
      {"decrypted text that is not JSON", sealed_with("not a vault", korvane_proto::deployment::kVaultEntropy),
       "json error: expected ident"},
      {"another record", sealed_with(R"({"version":1})", korvane_proto::deployment::kVaultEntropy),
       "json error: missing field `device_privkey`"},
      {"a short key", sealed_with(json_of("null", kSeedHex.substr(0, 63)), korvane_proto::deployment::kVaultEntropy),
       "json error: hex error: Odd number of digits"},
  };
  // A new folder for each case, so the single-entry check at the end of the loop is not disturbed
  // by earlier cases.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir tmp;
    const fs::path path = tmp / "vault.dat";
    write_file(path, c.content);
    auto matches = [&](const ProtoError& e) -> ::testing::AssertionResult {
      const std::string text = e.display();
      // The order of the checks matters. JSON errors carry a position and go to the suffix check.
      // Expectations ending in "error " match as a prefix, leaving the Win32 code after it open.
      // The rest, such as the one for an empty file, must match exactly.
      if (c.error.starts_with("json error: ")) return is_error_at_some_position(text, c.error);
      if (c.error.ends_with("error ") ? text.starts_with(c.error) : text == c.error)
        return ::testing::AssertionSuccess();
      return ::testing::AssertionFailure() << text;
    };
    auto loaded = device_vault::load(path);
    ASSERT_FALSE(loaded);
    EXPECT_TRUE(matches(loaded.error())) << loaded.error().display();
    auto created = device_vault::load_or_create(path);
    ASSERT_FALSE(created);
    EXPECT_TRUE(matches(created.error())) << created.error().display();
    // The messages may pass the looser prefix check, so the kinds are compared directly to show
    // that both functions report the same sort of failure.
    EXPECT_EQ(created.error().kind(), loaded.error().kind());
    // Byte for byte the same content: `load_or_create` must not take an unreadable vault for a
    // missing one and write a new key over it.
    EXPECT_EQ(read_file(path), c.content);
    EXPECT_EQ(korvane::testing::entries(tmp.path()), std::set<std::string>{"vault.dat"});
  }
}

TEST(DeviceVaultFile, APathThatCannotBeReadIsAnIoErrorAndLeftAlone) {
  TempDir tmp;
  const fs::path path = tmp / "vault.dat";
  // A folder stands where the vault file should be. The path exists but cannot be read as a file,
  // which has to stay distinct from "no vault".
  fs::create_directory(path);
  write_file(path / "keep", "x");
  auto loaded = device_vault::load(path);
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().kind(), ProtoError::Kind::Io) << loaded.error().display();
  EXPECT_TRUE(loaded.error().display().starts_with("io error: ")) << loaded.error().display();
  auto created = device_vault::load_or_create(path);
  ASSERT_FALSE(created);
  // The whole errors are equal, not only their kinds, so `load_or_create` passes on what reading
  // found instead of failing later while writing.
  EXPECT_EQ(created.error(), loaded.error());
  EXPECT_TRUE(fs::is_directory(path));
  EXPECT_EQ(korvane::testing::entries(path), std::set<std::string>{"keep"});
}

TEST(DeviceVaultFile, ThreadsRacingOnAMissingVaultAllGetTheOneOnDisk) {
  TempDir tmp;
  const fs::path path = tmp / "vault.dat";
  constexpr int kThreads = 8;
  // One slot for each thread, sized before any thread starts. No two threads touch the same slot
  // and the vector never grows, so no lock is needed. A slot still empty afterwards means its
  // thread stored nothing.
  std::vector<std::optional<std::expected<DeviceVaultData, ProtoError>>> results(kThreads);
  {
    // Leaving the inner scope destroys the threads, which joins them. The results are read only
    // after that.
    std::vector<std::jthread> threads;
    for (int i = 0; i < kThreads; ++i)
      threads.emplace_back([&, i] { results[static_cast<std::size_t>(i)] = device_vault::load_or_create(path); });
  }
  auto on_disk = device_vault::load(path);
  ASSERT_TRUE(on_disk && on_disk->has_value());
  for (const auto& slot : results) {
    ASSERT_TRUE(slot.has_value());
    const auto& r = *slot;
    ASSERT_TRUE(r) << r.error().display();
    // Compared before the whole record because differing keys print readably; two keys here would
    // mean that two threads had each created a vault.
    EXPECT_EQ(r->pubkey_hex(), (*on_disk)->pubkey_hex());
    EXPECT_EQ(*r, **on_disk);
  }
}

// Creation waits for the lock and then takes what the holder wrote; finding
// an existing vault does not wait for it at all.
TEST(DeviceVaultFile, CreationHoldsTheLockAndLooksAgainUnderIt) {
  TempDir tmp;
  const fs::path path = tmp / "vault.dat";
  // The lock is per user, so other tests running at the same time may hold it
  // for a moment: wait for it rather than test it.
  auto guard = win_sec::NamedMutexGuard::acquire(device_vault::kCreateLockName, 15000);
  ASSERT_TRUE(guard) << guard.error().display();

  // Starts out as an error unrelated to vaults, so a thread that never stored a result cannot be
  // mistaken for a success.
  std::expected<DeviceVaultData, ProtoError> waiter = std::unexpected(ProtoError::InvalidSignature{});
  // Declared after `waiter`, so on an early return from a failed assertion the thread is joined
  // before the variable it writes to goes away.
  std::jthread t([&] { waiter = device_vault::load_or_create(path); });
  // Give the thread time to find no vault and queue for the lock; the
  // outcome below must hold however far it got.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // The marked device id tells this vault from one that the waiting thread would generate, whose
  // device id would be null.
  const DeviceVaultData mine = sample("written-by-the-holder");
  ASSERT_TRUE(device_vault::save(path, mine));

  // While the lock is still held, a reader of the existing vault gets it at
  // once (waiting for the lock would end in LockTimeout).
  std::expected<DeviceVaultData, ProtoError> reader = std::unexpected(ProtoError::InvalidSignature{});
  // Runs on a thread of its own because the lock is recursive: on this thread the call would get
  // through even if it did ask for the lock. The temporary thread is joined at once, so `reader`
  // is set when the next line reads it.
  std::jthread([&] { reader = device_vault::load_or_create(path); }).join();
  ASSERT_TRUE(reader) << reader.error().display();
  EXPECT_EQ(*reader, mine);

  // Must come before the join. The waiting thread may be queued for this lock, and joining first
  // would leave it waiting until its timeout.
  guard->release();
  t.join();
  ASSERT_TRUE(waiter) << waiter.error().display();
  // Holds whether the thread found the vault before asking for the lock or only when it looked
  // again under it.
  EXPECT_EQ(*waiter, mine);
  // The waiter returned the holder's vault and also did not write one of its own over it.
  EXPECT_EQ(decrypted(path), *dto::to_json(mine));
}

// A caller that already holds the creation lock on its thread creates the
// vault under it: the lock is recursive on its owning thread.
TEST(DeviceVaultFile, ACallerHoldingTheLockCreatesTheVaultUnderIt) {
  TempDir tmp;
  const fs::path path = tmp / "vault.dat";
  auto guard = win_sec::NamedMutexGuard::acquire(device_vault::kCreateLockName, 15000);
  ASSERT_TRUE(guard) << guard.error().display();
  // Asks for the same lock a second time on this thread. With a lock that is not recursive, the
  // call would wait for its own caller.
  auto made = device_vault::load_or_create(path);
  ASSERT_TRUE(made) << made.error().display();
  auto on_disk = device_vault::load(path);
  ASSERT_TRUE(on_disk && on_disk->has_value());
  EXPECT_EQ(*made, **on_disk);
}

}  // namespace
}  // namespace korvane_proto::vault
