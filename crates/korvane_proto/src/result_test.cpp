// SPDX-License-Identifier: Apache-2.0
#include <korvane_proto/result.hpp>

#include <gtest/gtest.h>

#include <korvane_proto/error.hpp>

namespace korvane_proto {
namespace {

template <class E>
std::expected<int, E> value_or_error(bool ok, E error) {
  if (ok) return 7;
  return std::unexpected(std::move(error));
}

template <class E>
std::expected<void, E> void_or_error(bool ok, E error) {
  if (ok) return {};
  return std::unexpected(std::move(error));
}

// The same error through each form: the plain forms keep the error as it is,
// the prefixed forms turn it into prefix + display text.
template <class E>
std::expected<int, E> plain(bool ok, E error) {
  KV_TRY(const int v, value_or_error(ok, error));
  // Called with true, so an error returned by plain comes from the value step above.
  KV_TRY_VOID(void_or_error(true, error));
  return v + 1;
}
// Separate flags let a test choose which step fails; the value step runs first, so its prefix is
// the one seen if both fail.
template <class E>
std::expected<int, std::string> prefixed(bool value_ok, bool void_ok, E error) {
  KV_TRY(const int v, value_or_error(value_ok, error), "Value step: ");
  KV_TRY_VOID(void_or_error(void_ok, error), "Void step: ");
  return v + 1;
}

TEST(Result, PlainFormsPropagateTheErrorUnchanged) {
  // The source yields 7 and plain adds 1, so 8 shows that both steps were passed.
  EXPECT_EQ(plain(true, std::string("x")), 8);
  EXPECT_EQ(plain(false, std::string("boom")).error(), "boom");
  EXPECT_EQ(plain(false, IoError::other("disk")).error(), IoError::other("disk"));
}

TEST(Result, PrefixedFormsPutThePrefixBeforeTheDisplayText) {
  // The expected text of the os row is computed with display() because the system's wording
  // varies.
  const struct {
    const char* what;
    std::expected<int, std::string> result;
    std::expected<int, std::string> expected;
  } cases[] = {
      {"success", prefixed(true, true, std::string("unused")), 8},
      {"text error", prefixed(false, true, std::string("bad head")), std::unexpected("Value step: bad head")},
      {"io error", prefixed(false, true, IoError::invalid_input("Empty host")), std::unexpected("Value step: Empty host")},
      {"proto error", prefixed(true, false, ProtoError{ProtoError::InvalidSignature{}}),
       std::unexpected("Void step: invalid signature")},
      {"os error", prefixed(true, false, IoError::os(2)),
       std::unexpected("Void step: " + IoError::os(2).display())},
  };
  for (const auto& c : cases) EXPECT_EQ(c.result, c.expected) << c.what;
}

}  // namespace
}  // namespace korvane_proto
