// SPDX-License-Identifier: Apache-2.0
// Whole-file reads with a "not found" that callers can tell apart, and paths
// as UTF-8, against real files.
#include <gtest/gtest.h>

#include <string>

#include <korvane_proto/win_sec/files.hpp>

#include "support/process.hpp"

namespace korvane_proto::win_sec {
namespace {

namespace fs = std::filesystem;
using korvane::testing::TempDir;
using korvane::testing::write_file;

// Checks file reading, the "not found" test and path conversion against real files in temporary
// folders, comparing contents as strings through this helper.
std::string text_of(const crypto::SecretBytes& b) {
  return std::string(reinterpret_cast<const char*>(b.data()), b.size());
}

TEST(LibReadFileBytes, ReadsTheWholeFile) {
  TempDir tmp;
  // Larger than the 16384-byte read buffer: six full chunks make 98304 bytes and a seventh brings
  // the last 1696.
  const std::string big(100000, 'v');
  // The explicit length keeps the bytes after the NUL, where a plain C string would end.
  const std::string with_nul("a\0b\xff", 4);
  for (const std::string& content : {std::string(), with_nul, big}) {
    write_file(tmp / "f", content);
    auto r = read_file_bytes(tmp / "f");
    ASSERT_TRUE(r.has_value()) << r.error().display();
    EXPECT_EQ(text_of(*r), content);
  }
}

TEST(LibReadFileBytes, MissingFileOrFolderIsNotFoundOtherFailuresAreNot) {
  TempDir tmp;
  fs::create_directory(tmp / "folder");
  struct Case {
    const char* what;
    fs::path path;
    bool not_found;
  };
  // The folder exists but cannot be read as a file, so it must fail without counting as missing.
  const Case cases[] = {
      {"missing file", tmp / "vault.dat", true},
      {"missing folder", tmp / "nowhere" / "vault.dat", true},
      {"a folder", tmp / "folder", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = read_file_bytes(c.path);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), ProtoError::Kind::Io);
    EXPECT_TRUE(r.error().display().starts_with("io error: ")) << r.error().display();
    EXPECT_EQ(is_not_found(r.error()), c.not_found) << r.error().display();
  }
  // The words "not found" in a message must not matter; only an operating system error code
  // decides.
  EXPECT_FALSE(is_not_found(ProtoError(IoError::other("not found"))));
  EXPECT_FALSE(is_not_found(ProtoError(ProtoError::Dpapi{"not found"})));
}

TEST(LibPathText, Utf8NamesReachTheFileSystemAndComeBack) {
  TempDir tmp;
  // Covers UTF-8 sequences of two, three and four bytes; the last needs a surrogate pair in
  // UTF-16.
  const std::string name = "vault-\xc3\xbc\xe2\x82\xac\xf0\x9f\x8e\xae.dat";  // ü € and a character outside the BMP
  const fs::path p = tmp.path() / path_from_utf8(name);
  write_file(p, "x");
  EXPECT_TRUE(fs::exists(p));
  EXPECT_EQ(path_to_utf8(p.filename()), name);
  EXPECT_EQ(path_to_utf8(path_from_utf8("a/b")), "a/b");
  EXPECT_EQ(path_to_utf8(path_from_utf8("")), "");
}

}  // namespace
}  // namespace korvane_proto::win_sec
