// SPDX-License-Identifier: Apache-2.0
// The signing keys of the publishing tools: an Ed25519 key from a seed file
// or one that stays in a PKCS#11 token (an HSM, a smart card, SoftHSM) and
// signs there with CKM_EDDSA. Either way a signature is the 64-byte RFC 8032
// Ed25519 signature, so verifiers cannot tell them apart.
//
// Errors are one line. Token errors name the PKCS#11 return value
// ("... C_Login: CKR_PIN_INCORRECT"); on every path the session is closed and
// the module finalised. A PIN is never printed and never put in a message.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <korvane_proto/crypto/ed25519.hpp>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace korvane::signer {

using korvane_proto::crypto::Ed25519PublicKey;
using korvane_proto::crypto::Ed25519Signature;
using korvane_proto::crypto::Ed25519SigningKey;

// How a token is reached, from the tool's options.
struct TokenSettings {
  // --pkcs11-module. Empty: the URI's module-path, else the environment's
  // KORVANE_PKCS11_MODULE, else p11-kit's proxy module where it is installed.
  std::string module;
  // --pin-file: a file (owner-only) holding the PIN. Else the URI's pin-value
  // or pin-source, else a prompt without echo on the terminal.
  std::optional<std::filesystem::path> pin_file;
};

// True for "pkcs11:..." (RFC 7512): the key is in a token, not a seed file.
[[nodiscard]] bool is_token_key(std::string_view key);

// The one-line warning for a token key given on the command line as
// `option` whose URI carries the PIN (pin-value): the arguments of a process
// are visible to every local user. nullopt when it carries none.
[[nodiscard]] std::optional<std::string> command_line_pin_warning(std::string_view option, std::string_view key);

class Signer {
 public:
  explicit Signer(Ed25519SigningKey seed_key);
  // The private Ed25519 key named by `uri`. Opens the token, logs in, checks
  // that the key is an Ed25519 key (CKK_EC_EDWARDS on edwards25519) and reads
  // its public half from the public key object beside it; then closes again.
  // The PIN is asked for (or read) once and kept in a wiping container.
  [[nodiscard]] static std::expected<Signer, std::string> open_token(std::string_view uri,
                                                                     const TokenSettings& settings);
  // A seed file (through `load_seed`, the tool's own reader) or, for a
  // "pkcs11:" text, open_token.
  using SeedLoader = std::function<std::expected<Ed25519SigningKey, std::string>(std::string_view path)>;
  [[nodiscard]] static std::expected<Signer, std::string> open(std::string_view key, const TokenSettings& settings,
                                                               const SeedLoader& load_seed);

  Signer(Signer&&) noexcept;
  Signer& operator=(Signer&&) noexcept;
  ~Signer();

  [[nodiscard]] const Ed25519PublicKey& public_key() const noexcept;
  [[nodiscard]] bool in_token() const noexcept;
  // The Ed25519 signature of `message` (a token session of its own).
  [[nodiscard]] std::expected<Ed25519Signature, std::string> sign(std::span<const std::uint8_t> message) const;

  friend std::ostream& operator<<(std::ostream& os, const Signer&) { return os << "[REDACTED]"; }

 private:
  struct Token;
  explicit Signer(std::unique_ptr<Token> token);
  std::variant<Ed25519SigningKey, std::unique_ptr<Token>> key_;
};

// Generates an Ed25519 key pair on the token that `uri` names, labelled with
// its object= and with its id= (16 random bytes if none): the private key
// sensitive, never extractable, for signing only. Refuses a URI without
// object= and a label or id already on the token. `keep` runs with the new
// public key before the session closes; when it fails, both objects are
// destroyed again and its message returned.
[[nodiscard]] std::expected<Ed25519PublicKey, std::string> generate_token_key(
    std::string_view uri, const TokenSettings& settings,
    const std::function<std::expected<void, std::string>(const Ed25519PublicKey&)>& keep);

}  // namespace korvane::signer
