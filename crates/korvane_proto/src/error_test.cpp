// SPDX-License-Identifier: Apache-2.0
#include <korvane_proto/error.hpp>

#include <gtest/gtest.h>

namespace korvane_proto {
namespace {

TEST(ProtoError, DisplayTextsInDeclarationOrder) {
  const struct {
    // The Io and Json rows convert implicitly from the wrapped error types; the other rows use
    // structs nested in ProtoError.
    ProtoError error;
    ProtoError::Kind kind;
    const char* text;
  } cases[] = {
      {IoError{IoError::Kind::Os, 2, "No such file or directory"}, ProtoError::Kind::Io,
       "io error: No such file or directory (os error 2)"},
      {dto::JsonError{"expected value at line 1 column 1"}, ProtoError::Kind::Json,
       "json error: expected value at line 1 column 1"},
      {ProtoError::Base64{"Invalid padding"}, ProtoError::Kind::Base64, "base64 error: Invalid padding"},
      {ProtoError::Hex{"Odd number of digits"}, ProtoError::Kind::Hex, "hex error: Odd number of digits"},
      {ProtoError::InvalidFormat{"x"}, ProtoError::Kind::InvalidFormat, "invalid format: x"},
      {ProtoError::InvalidSignature{}, ProtoError::Kind::InvalidSignature, "invalid signature"},
      {ProtoError::UnknownKeyId{"k1"}, ProtoError::Kind::UnknownKeyId, "unknown key id: k1"},
      {ProtoError::RevokedKeyId{"k2"}, ProtoError::Kind::RevokedKeyId, "revoked key id: k2"},
      {ProtoError::TokenExpired{}, ProtoError::Kind::TokenExpired, "token expired"},
      {ProtoError::TokenNotYetValid{}, ProtoError::Kind::TokenNotYetValid, "token not yet valid"},
      {ProtoError::PipeFrameTooLarge{18446744073709551615u}, ProtoError::Kind::PipeFrameTooLarge,
       "pipe frame too large: 18446744073709551615"},
      {ProtoError::Crypto{"c"}, ProtoError::Kind::Crypto, "crypto error: c"},
      {ProtoError::Dpapi{"d"}, ProtoError::Kind::Dpapi, "dpapi error: d"},
      {ProtoError::LockTimeout{"l"}, ProtoError::Kind::LockTimeout, "lock timeout: l"},
  };
  // Rows must stand in the order of ProtoError::Kind, starting at 0, since the last check compares
  // each kind's number with its row.
  int index = 0;
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.display(), c.text);
    EXPECT_EQ(c.error.kind(), c.kind);
    EXPECT_EQ(static_cast<int>(c.error.kind()), index++);
  }
}

TEST(ProtoError, IoErrorWithoutCodeIsItsMessage) {
  EXPECT_EQ(ProtoError(IoError::other("short read")).display(), "io error: short read");
  // The wording for code 2 differs between systems, so the suffix alone is checked.
  EXPECT_EQ(IoError::os(2).display().ends_with(" (os error 2)"), true);
}

}  // namespace
}  // namespace korvane_proto
