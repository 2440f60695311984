// SPDX-License-Identifier: Apache-2.0
// The error type of the protocol library: every fallible operation of
// korvane_proto returns std::expected<T, ProtoError>.
#pragma once

#include <cstdint>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include <korvane_proto/dto/json_error.hpp>

namespace korvane_proto {

// The operating system's own text for an error code (strerror_r; on Windows
// FormatMessageW, falling back to US English and, for WinHTTP's codes, to
// winhttp.dll's table), without trailing line breaks. Thread-safe.
[[nodiscard]] std::string system_error_text(std::uint32_t code);

// An I/O failure: the library's ProtoError::Io payload and, under the name
// installer::win32::IoError, what every platform service of the installer
// returns. Either an OS error code (errno on POSIX, GetLastError() on Windows)
// or a kind with a message. The display text is the system's message followed
// by " (os error {code})" for an OS code, and the message itself otherwise.
struct IoError {
  enum class Kind : std::uint8_t {
    Os,            // `code` is the platform's error code, `message` its system text
    InvalidInput,  // `message` says what was wrong with the input
    Other,         // `message` is the whole text
  };

  Kind kind = Kind::Other;
  std::uint32_t code = 0;
  std::string message;

  // The system's text for `code` (strerror / FormatMessageW). Thread-safe.
  [[nodiscard]] static IoError os(std::uint32_t code);
  // Same, for the calling thread's last failed platform call (errno / GetLastError()).
  [[nodiscard]] static IoError last_os_error();
  [[nodiscard]] static IoError invalid_input(std::string text) { return {Kind::InvalidInput, 0, std::move(text)}; }
  [[nodiscard]] static IoError other(std::string text) { return {Kind::Other, 0, std::move(text)}; }

  [[nodiscard]] std::string display() const;
  friend bool operator==(const IoError&, const IoError&) = default;
};

// Fourteen variants in a fixed order; `kind()` names the one held. Build one
// with its payload, e.g. ProtoError{ProtoError::UnknownKeyId{kid}}.
class ProtoError {
 public:
  struct Io { IoError error; };                        // "io error: {}"
  struct Json { dto::JsonError error; };               // "json error: {}"
  struct Base64 { std::string message; };              // "base64 error: {}"
  struct Hex { std::string message; };                 // "hex error: {}"
  struct InvalidFormat { std::string message; };       // "invalid format: {}"
  struct InvalidSignature {};                          // "invalid signature"
  struct UnknownKeyId { std::string kid; };            // "unknown key id: {}"
  struct RevokedKeyId { std::string kid; };            // "revoked key id: {}"
  struct TokenExpired {};                              // "token expired"
  struct TokenNotYetValid {};                          // "token not yet valid"
  struct PipeFrameTooLarge { std::uint64_t size; };    // "pipe frame too large: {}"
  struct Crypto { std::string message; };              // "crypto error: {}"
  struct Dpapi { std::string message; };               // "dpapi error: {}"
  struct LockTimeout { std::string message; };         // "lock timeout: {}"

  enum class Kind : std::uint8_t {
    Io, Json, Base64, Hex, InvalidFormat, InvalidSignature, UnknownKeyId, RevokedKeyId,
    TokenExpired, TokenNotYetValid, PipeFrameTooLarge, Crypto, Dpapi, LockTimeout,
  };

  using Value = std::variant<Io, Json, Base64, Hex, InvalidFormat, InvalidSignature, UnknownKeyId,
                             RevokedKeyId, TokenExpired, TokenNotYetValid, PipeFrameTooLarge, Crypto,
                             Dpapi, LockTimeout>;

  template <class V>
    requires std::is_constructible_v<Value, V&&>
  ProtoError(V&& v) : value_(std::forward<V>(v)) {}  // NOLINT: implicit by design
  // The conversions the library applies wherever it propagates these errors.
  ProtoError(IoError e) : value_(Io{std::move(e)}) {}          // NOLINT
  ProtoError(dto::JsonError e) : value_(Json{std::move(e)}) {}  // NOLINT

  [[nodiscard]] Kind kind() const { return static_cast<Kind>(value_.index()); }
  [[nodiscard]] const Value& value() const { return value_; }
  // The payload of variant V, or nullptr when another variant is held.
  template <class V>
  [[nodiscard]] const V* get() const { return std::get_if<V>(&value_); }

  // The display text, e.g. "unknown key id: rel-1" or "json error: expected value at line 1 column 1".
  [[nodiscard]] std::string display() const;

  friend bool operator==(const ProtoError& a, const ProtoError& b) { return a.display() == b.display() && a.kind() == b.kind(); }

 private:
  Value value_;
};

}  // namespace korvane_proto
