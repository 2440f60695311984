// SPDX-License-Identifier: Apache-2.0
// PKCS#11 URIs (RFC 7512): "pkcs11:" path attributes separated by ";", then
// optionally "?" and query attributes separated by "&", values
// percent-encoded. Only the attributes a signing tool acts on are taken;
// any other is refused rather than silently ignored.
#pragma once

#include <cstdint>
#include <expected>
#include <korvane_proto/crypto/secret.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvane::signer {

struct Pkcs11Uri {
  // Token selection: each given attribute must equal the token's (or slot's) field.
  std::optional<std::string> token;         // CK_TOKEN_INFO label
  std::optional<std::string> manufacturer;  // CK_TOKEN_INFO manufacturerID
  std::optional<std::string> serial;        // CK_TOKEN_INFO serialNumber
  std::optional<std::string> model;         // CK_TOKEN_INFO model
  std::optional<std::uint64_t> slot_id;     // "slot-id", decimal
  // Object selection.
  std::optional<std::string> object;            // CKA_LABEL
  std::optional<std::vector<std::uint8_t>> id;  // CKA_ID, raw bytes
  std::optional<std::string> type;              // "private", "public", ...
  // Query attributes.
  std::optional<korvane_proto::crypto::SecretString> pin_value;
  std::optional<std::string> pin_source;  // a file: "file:/path" or a path
  std::optional<std::string> module_path;

  // The URI for messages: the values of pin-value and of any attribute this
  // parser does not know replaced by "[REDACTED]".
  std::string shown;
};

// True for a text that is meant as a PKCS#11 URI (case-insensitive scheme).
[[nodiscard]] bool is_pkcs11_uri(std::string_view text);

// Failure: "{problem} in the PKCS#11 URI {shown}" (a pin-value never shown).
[[nodiscard]] std::expected<Pkcs11Uri, std::string> parse_pkcs11_uri(std::string_view text);

}  // namespace korvane::signer
