// SPDX-License-Identifier: Apache-2.0
#include <korvane_proto/error.hpp>

#include <type_traits>

namespace korvane_proto {

// The system text is looked up here, when the error is made; display later adds just the number.
IoError IoError::os(std::uint32_t code) { return IoError{Kind::Os, code, system_error_text(code)}; }

std::string IoError::display() const {
  // Codes are shown for Os errors alone; other kinds are just their message.
  if (kind != Kind::Os) return message;
  return message + " (os error " + std::to_string(code) + ")";
}

std::string ProtoError::display() const {
  return std::visit(
      [](const auto& v) -> std::string {
        using V = std::decay_t<decltype(v)>;
        // Branches test exact types and the last one takes whatever is left, so a new alternative
        // needs its own branch above it or it would be treated as a lock timeout.
        if constexpr (std::is_same_v<V, Io>) return "io error: " + v.error.display();
        else if constexpr (std::is_same_v<V, Json>) return "json error: " + v.error.display();
        else if constexpr (std::is_same_v<V, Base64>) return "base64 error: " + v.message;
        else if constexpr (std::is_same_v<V, Hex>) return "hex error: " + v.message;
        else if constexpr (std::is_same_v<V, InvalidFormat>) return "invalid format: " + v.message;
        else if constexpr (std::is_same_v<V, InvalidSignature>) return "invalid signature";
        else if constexpr (std::is_same_v<V, UnknownKeyId>) return "unknown key id: " + v.kid;
        else if constexpr (std::is_same_v<V, RevokedKeyId>) return "revoked key id: " + v.kid;
        else if constexpr (std::is_same_v<V, TokenExpired>) return "token expired";
        else if constexpr (std::is_same_v<V, TokenNotYetValid>) return "token not yet valid";
        else if constexpr (std::is_same_v<V, PipeFrameTooLarge>) return "pipe frame too large: " + std::to_string(v.size);
        else if constexpr (std::is_same_v<V, Crypto>) return "crypto error: " + v.message;
        else if constexpr (std::is_same_v<V, Dpapi>) return "dpapi error: " + v.message;
        else return "lock timeout: " + v.message;
      },
      value_);
}

}  // namespace korvane_proto
