// SPDX-License-Identifier: Apache-2.0
#include <korvane_proto/crypto/hex.hpp>
#include <korvane_proto/crypto/sha256.hpp>

#include <gtest/gtest.h>

#include <fstream>

namespace korvane_proto::crypto {
namespace {

// Checks the in-memory hash against known digests and then uses it as the reference for the file
// hash. The file tests write into a directory of their own, which is removed afterwards. The view
// returned here doesn't own its text, which must outlive it.
std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

TEST(Sha256, KnownDigests) {
  EXPECT_EQ(sha256_hex({}), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex(bytes_of("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // This message has 56 bytes. The padding byte and 8-byte length bring it to 65, one more than a
  // block holds, so a second block is needed.
  EXPECT_EQ(hex_encode(sha256_bytes(bytes_of("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"))),
            "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
}

class Sha256File : public ::testing::Test {
 protected:
  // The test's name is part of the path, so tests running at the same time don't delete each
  // other's files.
  std::filesystem::path dir_ = std::filesystem::path(::testing::TempDir()) /
                               ("kv_sha256_" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
  void SetUp() override { std::filesystem::create_directories(dir_); }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::filesystem::path write(const std::string& name, const std::string& content) {
    const auto p = dir_ / name;
    // The temporary stream is closed at the end of this statement, so the content is on file
    // before the path is returned.
    std::ofstream(p, std::ios::binary) << content;
    return p;
  }
};

TEST_F(Sha256File, EmptyAndMultiBlockFiles) {
  EXPECT_EQ(sha256_file(write("empty", "")).value(), sha256_hex({}));
  // Spans several 64 KiB reads and a partial last one.
  std::string big(3 * 65536 + 123, '\0');
  // The shift term changes the pattern every 512 bytes: position 0 gives 0 and position 512 gives
  // 1. Plain repetition could hide a misplaced piece.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 31 + (i >> 9));
  EXPECT_EQ(sha256_file(write("big.bin", big)).value(), sha256_hex(bytes_of(big)));
  // A file of exactly one buffer gives one full read, then an empty one that must end the loop
  // without adding data.
  EXPECT_EQ(sha256_file(write("exact", std::string(65536, 'x'))).value(), sha256_hex(bytes_of(std::string(65536, 'x'))));
}

TEST_F(Sha256File, MissingFileIsIoError) {
  auto r = sha256_file(dir_ / "missing");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ProtoError::Kind::Io);
  const std::string text = r.error().display();
  EXPECT_TRUE(text.starts_with("io error: ")) << text;
  EXPECT_TRUE(text.ends_with(" (os error 2)")) << text;  // ENOENT and ERROR_FILE_NOT_FOUND are both 2
  // Longer than the fixed parts together, so the system's own message must be there between them.
  EXPECT_GT(text.size(), std::string("io error:  (os error 2)").size()) << text;
}

}  // namespace
}  // namespace korvane_proto::crypto
