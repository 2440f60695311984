// SPDX-License-Identifier: Apache-2.0
// A bearer text (launch ticket, nonce, access token) that must not leak into
// diagnostics: its debug form is always "ProtectedToken([REDACTED])" and its
// buffer is wiped when released. Read from and written to JSON as a plain
// string. Move-only; not thread-safe (one owner at a time).
#pragma once

#include <expected>
#include <ostream>
#include <string>
#include <string_view>

#include <korvane_proto/crypto/secret.hpp>
#include <korvane_proto/dto/json_reader.hpp>
#include <korvane_proto/dto/json_writer.hpp>

namespace korvane_proto::crypto {

class ProtectedToken {
 public:
  ProtectedToken() noexcept = default;
  explicit ProtectedToken(std::string_view text) : text_(text) {}
  explicit ProtectedToken(SecretString text) noexcept : text_(std::move(text)) {}

  // The token text itself; only for the code that sends or checks it.
  [[nodiscard]] std::string_view expose() const noexcept { return text_.view(); }
  [[nodiscard]] bool empty() const noexcept { return text_.empty(); }
  [[nodiscard]] ProtectedToken clone() const { return ProtectedToken(text_.clone()); }

  [[nodiscard]] std::string debug_string() const { return "ProtectedToken([REDACTED])"; }
  friend std::ostream& operator<<(std::ostream& os, const ProtectedToken&) {
    return os << "ProtectedToken([REDACTED])";
  }
  friend bool operator==(const ProtectedToken& a, const ProtectedToken& b) noexcept { return a.text_ == b.text_; }

 private:
  SecretString text_;
};

}  // namespace korvane_proto::crypto

namespace korvane_proto::dto {

// Secret texts in records: read as JSON strings straight into a wiping buffer.
template <>
struct JsonValueReader<crypto::SecretString> {
  [[nodiscard]] static std::expected<crypto::SecretString, JsonError> read(JsonReader& r) {
    KORVANE_PROTO_TRY(auto tok, r.peek());
    if (tok != JsonReader::Token::String) return std::unexpected(r.unexpected_value("a string"));
    return r.read_secret_string();
  }
};

template <>
struct JsonValueReader<crypto::ProtectedToken> {
  [[nodiscard]] static std::expected<crypto::ProtectedToken, JsonError> read(JsonReader& r) {
    KORVANE_PROTO_TRY(crypto::SecretString text, JsonValueReader<crypto::SecretString>::read(r));
    return crypto::ProtectedToken(std::move(text));
  }
};

template <>
struct JsonValueWriter<crypto::ProtectedToken> {
  static void write(JsonWriter& w, const crypto::ProtectedToken& v) { w.string(v.expose()); }
};

}  // namespace korvane_proto::dto
