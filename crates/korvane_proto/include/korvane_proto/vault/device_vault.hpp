// SPDX-License-Identifier: Apache-2.0
// The device vault: the identity of one installation on a device (its
// Ed25519 device key, a random install identifier and the device identifier
// the service gave it), kept in the file "vault.dat" of the per-user data
// folder. The whole file is the user-bound protection of win_sec/dpapi.hpp
// (DPAPI on Windows), with the build's 17-byte vault entropy
// (KORVANE_VAULT_ENTROPY_HEX), applied to the record's compact JSON:
//
//   {"version":1,"device_id":null,"device_privkey":"<64 hex digits>","install_id":"<uuid>"}
//
// No header or magic outside the protected bytes; only this user, with this
// entropy, can open it.
//
// Reading follows the library's rules (json_reader.hpp): `version` absent ->
// 1; `device_id` absent or null -> none (written as null when none);
// `device_privkey` and `install_id` required. The key text is decoded with
// crypto::decode_hex_32 (surrounding white space ignored, either case, exactly
// 32 bytes); a failure is a reading error whose message is that ProtoError's
// display text with the position suffix, e.g. "invalid format: expected 32
// hex bytes, got 31 at line 1 column {c}". The key is written as 64 lower-case
// digits. Every text that holds the key, and the decrypted file, is wiped
// before its buffer is released.
//
// Records are plain values used by one thread at a time. The file operations
// are safe to call from any thread and any number of processes: every write
// is an atomic replacement (readers see the old or the new file), and
// load_or_create serialises creation between the processes of the user.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <tuple>

#include <korvane_proto/crypto/ed25519.hpp>
#include <korvane_proto/crypto/keygen.hpp>
#include <korvane_proto/dto/json_reader.hpp>
#include <korvane_proto/dto/json_writer.hpp>
#include <korvane_proto/error.hpp>

namespace korvane_proto::vault {

struct DeviceVaultData {
  std::uint32_t version = 1;             // a new vault has 1
  std::optional<std::string> device_id;  // a new vault has none
  crypto::Ed25519Seed device_privkey;    // secret: the RFC 8032 private key (seed)
  std::string install_id;                // random version 4 UUID text, made with the vault

  // A fresh record: version 1, no device id, a key from the OS random
  // source, a new install identifier. Failure: ProtoError::Crypto
  // "csprng failed: ..." (nothing of the key is left behind).
  [[nodiscard]] static std::expected<DeviceVaultData, ProtoError> generate_new();

  // The signing key of `device_privkey`, for signing device requests.
  [[nodiscard]] crypto::Ed25519SigningKey signing_key() const;
  // Its public key; the expanded secret is wiped before returning.
  [[nodiscard]] crypto::Ed25519PublicKey pubkey_bytes() const;
  // The public key as 64 lower-case hex digits.
  [[nodiscard]] std::string pubkey_hex() const;
  // win_sec::compute_machine_fp_hash with `install_id` as the fallback identity.
  [[nodiscard]] std::string machine_fp_hash() const;

  // `DeviceVaultData { version: 1, device_id: None, device_privkey:
  // "[REDACTED]", install_id: ".." }` (device_id as Some("..") when set).
  [[nodiscard]] std::string debug_string() const;

  // All four values equal (the keys compared in constant time).
  friend bool operator==(const DeviceVaultData& a, const DeviceVaultData& b) noexcept;
};

inline std::ostream& operator<<(std::ostream& os, const DeviceVaultData& v) { return os << v.debug_string(); }

namespace device_vault {

inline constexpr std::string_view kFileName = "vault.dat";

// The cross-process lock (win_sec::NamedMutexGuard) taken by load_or_create
// when it finds no vault, and how long it waits for it. Any program that
// creates vault files itself should take the same lock.
inline constexpr std::string_view kCreateLockName = "Local\\KorvaneDeviceVaultLock";
inline constexpr std::uint32_t kCreateLockTimeoutMs = 10'000;

// win_sec::korvane_data_dir() / "vault.dat"; the folder is not created here.
[[nodiscard]] std::filesystem::path default_path();

// The vault at `path`; nothing when the file or one of its folders does not
// exist. Failures, nothing partial returned:
//   any other read failure                         Io
//   empty, damaged, another user's or another
//   entropy's file                                 Dpapi
//   decrypted content that is not a record         Json
[[nodiscard]] std::expected<std::optional<DeviceVaultData>, ProtoError> load(const std::filesystem::path& path);

// Writes `data` to `path` (missing folders created, an existing file
// replaced in one step with win_sec::atomic_write_file, which reports its own
// failures). Json for a text that is not valid UTF-8, Dpapi when protection
// fails; the file is untouched on every failure.
[[nodiscard]] std::expected<void, ProtoError> save(const std::filesystem::path& path, const DeviceVaultData& data);

// The vault at `path`, created (generate_new, then save) when there is none.
// Every failure of load is returned as it is: a file that exists but cannot
// be read or opened is never replaced. Creation holds kCreateLockName (up to
// kCreateLockTimeoutMs; LockTimeout or Io when it cannot be had) and looks
// for the file again under it, so processes that race on a missing vault
// all return the one record that ends up on disk. Blocks the calling thread.
[[nodiscard]] std::expected<DeviceVaultData, ProtoError> load_or_create(const std::filesystem::path& path);

// load_or_create(default_path()).
[[nodiscard]] std::expected<DeviceVaultData, ProtoError> load_or_create_default();

}  // namespace device_vault
}  // namespace korvane_proto::vault

namespace korvane_proto::dto {

// A 32-byte seed in JSON: a string of 64 hex digits, read with
// crypto::decode_hex_32 (a decoding failure becomes the reader's error with
// that ProtoError's display text) and written in lower case. Every copy of
// the text is wiped.
template <>
struct JsonValueReader<crypto::Ed25519Seed> {
  [[nodiscard]] static std::expected<crypto::Ed25519Seed, JsonError> read(JsonReader& r);
};
template <>
struct JsonValueWriter<crypto::Ed25519Seed> {
  static void write(JsonWriter& w, const crypto::Ed25519Seed& seed);
};

template <>
struct JsonRecord<vault::DeviceVaultData> {
  static constexpr std::string_view name = "DeviceVaultData";
  static constexpr auto fields = std::tuple{
      field::defaulted("version", &vault::DeviceVaultData::version),
      field::nullable("device_id", &vault::DeviceVaultData::device_id),
      field::required("device_privkey", &vault::DeviceVaultData::device_privkey),
      field::required("install_id", &vault::DeviceVaultData::install_id),
  };
};

}  // namespace korvane_proto::dto
