// SPDX-License-Identifier: Apache-2.0
#include <korvane_proto/vault/device_vault.hpp>

#include <array>
#include <utility>

#include <korvane_proto/crypto/constant_time.hpp>
#include <korvane_proto/crypto/protected_token.hpp>
#include <korvane_proto/crypto/hex.hpp>
#include <korvane_proto/crypto/secret.hpp>
#include <korvane_proto/deployment.hpp>
#include <korvane_proto/result.hpp>
#include <korvane_proto/win_sec/atomic_write.hpp>
#include <korvane_proto/win_sec/dpapi.hpp>
#include <korvane_proto/win_sec/files.hpp>
#include <korvane_proto/win_sec/machine.hpp>
#include <korvane_proto/win_sec/named_mutex.hpp>

#include "dto/debug_text.hpp"

namespace korvane_proto {

namespace dto {

// Keeps a device's identity, an Ed25519 seed and an install id, in a file sealed with DPAPI.
// Loading reads the file, unseals it and parses the JSON, where the seed is a hex string; saving
// takes the same steps in reverse. Creation looks for a vault, takes a named lock, looks again,
// and only then generates and saves a new one. Public key, signing key and machine hash are
// derived on request from the seed or the install id.
std::expected<crypto::Ed25519Seed, JsonError> JsonValueReader<crypto::Ed25519Seed>::read(JsonReader& r) {
  KV_TRY(crypto::SecretString text, JsonValueReader<crypto::SecretString>::read(r));
  auto decoded = crypto::decode_hex_32(text.view());
  // Bad hex or a wrong length becomes an ordinary reading error, raised through the reader like
  // other JSON faults.
  if (!decoded) return std::unexpected(r.error(decoded.error().display()));
  crypto::Ed25519Seed seed = crypto::Ed25519Seed::copy_of(*decoded);
  // The seed has its own copy by now, so the decoded bytes left in this buffer have to be wiped;
  // doing it any earlier would destroy the key.
  crypto::secure_wipe(*decoded);
  return seed;
}

void JsonValueWriter<crypto::Ed25519Seed>::write(JsonWriter& w, const crypto::Ed25519Seed& seed) {
  const crypto::SecretString text = crypto::hex_encode_secret(seed.bytes());
  w.string(text.view());
}

}  // namespace dto

namespace vault {

// Works in memory only; nothing lasts until save is called. The public half of the pair is
// dropped, because it can be recomputed from the seed.
std::expected<DeviceVaultData, ProtoError> DeviceVaultData::generate_new() {
  KV_TRY(crypto::Ed25519Keypair pair, crypto::generate_ed25519_keypair());
  // On failure `pair` goes out of scope here and wipes the seed.
  KV_TRY(std::string install_id, crypto::random_uuid_v4_string());
  DeviceVaultData out;
  out.device_privkey = std::move(pair.seed);
  out.install_id = std::move(install_id);
  return out;
}

crypto::Ed25519SigningKey DeviceVaultData::signing_key() const { return crypto::signing_key_from_bytes(device_privkey.bytes()); }

crypto::Ed25519PublicKey DeviceVaultData::pubkey_bytes() const {
  return crypto::verifying_key_bytes_from_seed(device_privkey.bytes());
}

std::string DeviceVaultData::pubkey_hex() const { return crypto::hex_encode(pubkey_bytes()); }

std::string DeviceVaultData::machine_fp_hash() const { return win_sec::compute_machine_fp_hash(install_id); }

std::string DeviceVaultData::debug_string() const {
  return dto::detail::DebugStruct("DeviceVaultData")
      .field("version", version)
      .field("device_id", device_id)
      .redacted("device_privkey")
      .field("install_id", install_id)
      .finish();
}

bool operator==(const DeviceVaultData& a, const DeviceVaultData& b) noexcept {
  // Computed before the && chain, so the keys are compared in full whether or not the other
  // members match.
  const bool same_key = crypto::constant_time_eq(a.device_privkey.bytes(), b.device_privkey.bytes());
  return same_key && a.version == b.version && a.device_id == b.device_id && a.install_id == b.install_id;
}

namespace device_vault {
namespace {

// DPAPI unseals only with the entropy used for sealing, so load and save must share this value,
// and changing it makes existing vaults unreadable.
constexpr std::span<const std::uint8_t> entropy() { return deployment::kVaultEntropy; }

}  // namespace

std::filesystem::path default_path() { return win_sec::korvane_data_dir() / kFileName; }

// An empty optional means that the file does not exist. A vault that cannot be read, unsealed or
// parsed is an error, which keeps load_or_create from replacing it with a new identity.
std::expected<std::optional<DeviceVaultData>, ProtoError> load(const std::filesystem::path& path) {
  auto sealed = win_sec::read_file_bytes(path);
  if (!sealed) {
    if (win_sec::is_not_found(sealed.error())) return std::optional<DeviceVaultData>{};
    return std::unexpected(std::move(sealed).error());
  }
  // The plaintext container wipes itself on every way out.
  KV_TRY(crypto::SecretBytes plain, win_sec::dpapi_unprotect(sealed->span(), entropy()));
  KV_TRY(DeviceVaultData data, dto::from_json<DeviceVaultData>(plain.span()));
  return std::optional<DeviceVaultData>{std::move(data)};
}

std::expected<void, ProtoError> save(const std::filesystem::path& path, const DeviceVaultData& data) {
  KV_TRY(crypto::SecretString json, dto::to_json_secret(data));
  auto sealed = win_sec::dpapi_protect(json.bytes(), entropy());
  // Cleared before the result is checked, so the plaintext is gone on the failure path as well as
  // during the write.
  json.clear();
  if (!sealed) return std::unexpected(std::move(sealed).error());
  return win_sec::atomic_write_file(path, *sealed);
}

std::expected<DeviceVaultData, ProtoError> load_or_create(const std::filesystem::path& path) {
  // An existing vault is only ever read, so finding one needs no lock.
  KV_TRY(std::optional<DeviceVaultData> existing, load(path));
  if (existing) return std::move(*existing);

  // The guard is held until the function returns, so the second look, the generation and the save
  // happen under one lock. Otherwise two processes could each create a vault and one identity
  // would be overwritten.
  KV_TRY(win_sec::NamedMutexGuard guard, win_sec::NamedMutexGuard::acquire(kCreateLockName, kCreateLockTimeoutMs));
  // Another process may have created it while we waited: that one is the vault.
  KV_TRY(std::optional<DeviceVaultData> created, load(path));
  if (created) return std::move(*created);

  KV_TRY(DeviceVaultData fresh, DeviceVaultData::generate_new());
  // Saved before it is returned, so a caller never receives an identity whose save failed.
  KV_TRY_VOID(save(path, fresh));  // on failure `fresh` is destroyed and its key wiped
  return fresh;
}

std::expected<DeviceVaultData, ProtoError> load_or_create_default() { return load_or_create(default_path()); }

}  // namespace device_vault
}  // namespace vault
}  // namespace korvane_proto
