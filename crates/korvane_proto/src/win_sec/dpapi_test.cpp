// SPDX-License-Identifier: Apache-2.0
// User-bound protection on both backends (DPAPI under Wine, the key-file
// cipher on POSIX): round trips, entropy, damaged blobs, and the size checks
// in their order.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include <korvane_proto/win_sec/dpapi.hpp>

#include "support/process.hpp"

namespace korvane_proto::win_sec {
namespace {

using korvane::testing::bytes;
using korvane::testing::running_under_wine;

// The decimal error code follows this prefix directly, so expect_refused can cut the prefix off
// and examine the rest on its own.
constexpr std::string_view kUnprotectFailed = "dpapi error: CryptUnprotectData failed with Win32 error ";

// The length is passed explicitly so that zero bytes inside the data survive; reading up to a
// terminator would cut the binary case short at its first byte.
std::string text_of(const crypto::SecretBytes& b) { return std::string(reinterpret_cast<const char*>(b.data()), b.size()); }

// An unprotect that must fail with the Win32 error text: ERROR_INVALID_DATA
// (13) on Windows and POSIX. Wine's own codes vary (some above 2^31), so
// there only the form is checked.
void expect_refused(const std::expected<crypto::SecretBytes, ProtoError>& r, const std::string& what) {
  // A failed ASSERT returns from this helper only, not from the calling test, so a loop over
  // damaged blobs goes on and reports each one that opened.
  ASSERT_FALSE(r.has_value()) << what << ": opened";
  const std::string text = r.error().display();
  ASSERT_TRUE(text.starts_with(kUnprotectFailed)) << what << ": " << text;
  // The ASSERT above has shown that the prefix is there, so the offset lies within the text.
  const std::string code = text.substr(kUnprotectFailed.size());
  EXPECT_FALSE(code.empty()) << what;
  // An empty code would pass this search, hence the separate check before it. A code above 2^31
  // has to be printed unsigned, since a minus sign is not in the digit set.
  EXPECT_EQ(code.find_first_not_of("0123456789"), std::string::npos) << what << ": " << text;
  if (running_under_wine()) {
    if (code != "13") std::cout << "[   INFO   ] Wine: " << what << " fails with Win32 error " << code << "\n";
  } else {
    EXPECT_EQ(code, "13") << what;
  }
}

TEST(LibDpapi, ProtectedDataOpensWithTheSameEntropy) {
  std::string binary;
  for (int i = 0; i < 1000; ++i) binary.push_back(static_cast<char>(i * 7));
  struct Case {
    const char* what;
    std::string plaintext;
    std::string entropy;
  };
  const Case cases[] = {
      {"no entropy", "device key bytes", ""},
      {"with entropy", "device key bytes", "KORVANE-VAULT-V01"},
      {"binary data", binary, std::string("\0\x01\xff", 3)},
      {"one byte", "x", "e"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto sealed = dpapi_protect(bytes(c.plaintext), bytes(c.entropy));
    ASSERT_TRUE(sealed.has_value()) << sealed.error().display();
    EXPECT_GT(sealed->size(), c.plaintext.size());
    if (c.plaintext.size() >= 16) {  // not in the clear (shorter texts may occur by chance)
      EXPECT_EQ(std::string(sealed->begin(), sealed->end()).find(c.plaintext.substr(0, 16)), std::string::npos);
    }
    auto opened = dpapi_unprotect(*sealed, bytes(c.entropy));
    ASSERT_TRUE(opened.has_value()) << opened.error().display();
    EXPECT_EQ(text_of(*opened), c.plaintext);
  }
}

TEST(LibDpapi, EveryProtectionDiffersAndEachOpens) {
  auto a = dpapi_protect(bytes("same"), {});
  auto b = dpapi_protect(bytes("same"), {});
  ASSERT_TRUE(a.has_value() && b.has_value());
  EXPECT_NE(*a, *b);
  for (const auto* blob : {&*a, &*b}) {
    auto opened = dpapi_unprotect(*blob, {});
    ASSERT_TRUE(opened.has_value()) << opened.error().display();
    EXPECT_EQ(text_of(*opened), "same");
  }
}

TEST(LibDpapi, EmptyPlaintextGivesABlobThatOpensEmpty) {
  auto sealed = dpapi_protect({}, bytes("entropy"));
  if (running_under_wine()) {
    // Wine refuses a zero count with a null pointer (Windows accepts it).
    ASSERT_FALSE(sealed.has_value());
    // The exact text is compared, so another code from Wine fails the test here instead of being
    // hidden by the skip, which returns from the test.
    EXPECT_EQ(sealed.error().display(), "dpapi error: CryptProtectData failed with Win32 error 13");
    GTEST_SKIP() << "Wine's CryptProtectData refuses an empty plaintext (error 13); Windows protects it";
  }
  ASSERT_TRUE(sealed.has_value()) << sealed.error().display();
  // The blob must hold something even for empty plaintext, because dpapi_unprotect refuses an
  // empty ciphertext with an error of its own.
  EXPECT_FALSE(sealed->empty());
  auto opened = dpapi_unprotect(*sealed, bytes("entropy"));
  ASSERT_TRUE(opened.has_value()) << opened.error().display();
  EXPECT_TRUE(opened->empty());
}

TEST(LibDpapi, OtherEntropyDoesNotOpen) {
  struct Case {
    const char* what;
    std::string protect_with;
    std::string open_with;
  };
  // Leaving entropy out and adding it are separate cases because the Windows backend passes a null
  // pointer for empty entropy. The last pair differs only by a trailing zero byte, 7 against 8
  // bytes, which a comparison of C strings would treat as equal.
  const Case cases[] = {
      {"different entropy", "entropy-A", "entropy-B"},
      {"entropy left out", "entropy-A", ""},
      {"entropy added", "", "entropy-A"},
      {"one byte longer", "entropy", std::string("entropy\0", 8)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto sealed = dpapi_protect(bytes("secret"), bytes(c.protect_with));
    ASSERT_TRUE(sealed.has_value()) << sealed.error().display();
    expect_refused(dpapi_unprotect(*sealed, bytes(c.open_with)), c.what);
  }
}

TEST(LibDpapi, DamagedBlobsDoNotOpen) {
  auto sealed = dpapi_protect(bytes("a secret worth keeping"), bytes("entropy"));
  ASSERT_TRUE(sealed.has_value()) << sealed.error().display();
  const std::vector<std::uint8_t>& blob = *sealed;
  // Wine does not notice changes in some header fields of its blob (it opens
  // it anyway, or fails with 0x80090009); the encrypted tail it checks.
  const std::size_t first = running_under_wine() && blob.size() > 48 ? blob.size() - 48 : 0;
  if (first > 0) std::cout << "[   INFO   ] Wine: flipping only the last 48 of " << blob.size() << " bytes\n";
  // Each pass damages one byte. Outside Wine the walk starts at 0 and covers the whole blob; under
  // Wine a blob of 200 bytes would be walked from 152 to 199.
  for (std::size_t i = first; i < blob.size(); ++i) {
    // A fresh copy per pass keeps exactly one bit wrong; reusing the vector would pile up the
    // earlier flips.
    std::vector<std::uint8_t> damaged = blob;
    damaged[i] ^= 0x01;
    expect_refused(dpapi_unprotect(damaged, bytes("entropy")), "bit flipped at " + std::to_string(i));
  }
  // No length is 0 here: an empty ciphertext is refused earlier with a different text, which
  // expect_refused would not accept.
  for (std::size_t keep : {std::size_t{1}, blob.size() / 2, blob.size() - 1}) {
    const std::span<const std::uint8_t> cut(blob.data(), keep);
    expect_refused(dpapi_unprotect(cut, bytes("entropy")), "cut to " + std::to_string(keep) + " bytes");
  }
}

// The checks come first and in this order, so no oversized input is ever
// copied. The oversized spans are never read.
TEST(LibDpapi, SizeChecksInTheirOrder) {
  static const std::uint8_t one[1] = {1};
  const std::span<const std::uint8_t> small(one, 1);
  const std::span<const std::uint8_t> huge(one, std::size_t{1} << 32);  // 2^32 bytes: one too many
  const std::span<const std::uint8_t> empty;
  struct Case {
    const char* what;
    bool protect;
    std::span<const std::uint8_t> data;
    std::span<const std::uint8_t> entropy;
    const char* expected;
  };
  const Case cases[] = {
      {"protect: plaintext", true, huge, small, "dpapi error: plaintext too large"},
      {"protect: plaintext before entropy", true, huge, huge, "dpapi error: plaintext too large"},
      {"protect: entropy", true, small, huge, "dpapi error: entropy too large"},
      {"protect: empty plaintext, entropy", true, empty, huge, "dpapi error: entropy too large"},
      {"unprotect: empty first", false, empty, huge, "dpapi error: empty dpapi ciphertext"},
      {"unprotect: empty", false, empty, empty, "dpapi error: empty dpapi ciphertext"},
      {"unprotect: ciphertext before entropy", false, huge, huge, "dpapi error: ciphertext too large"},
      {"unprotect: entropy", false, small, huge, "dpapi error: entropy too large"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::optional<ProtoError> e;
    if (c.protect) {
      if (auto r = dpapi_protect(c.data, c.entropy); !r) e = r.error();
    } else {
      if (auto r = dpapi_unprotect(c.data, c.entropy); !r) e = r.error();
    }
    ASSERT_TRUE(e.has_value()) << "accepted";
    EXPECT_EQ(e->kind(), ProtoError::Kind::Dpapi);
    EXPECT_EQ(e->display(), c.expected);
  }
}

}  // namespace
}  // namespace korvane_proto::win_sec
