// SPDX-License-Identifier: Apache-2.0
#include <korvane_proto/dto/release.hpp>

#include <gtest/gtest.h>

namespace korvane_proto::dto {
namespace {

// The length matters: this text is 87 characters, and the columns expected in ReadingErrors count
// on from it. Appending a comma and "revoked_kids":null adds 20 characters, so that error ends up
// at column 107.
const std::string kHeadStart = R"({"schema_version":1,"channel":"release","issued_at":-5,"expires_at":9223372036854775807)";
// A complete object, unlike the two prefixes. It must stay defined above kManifestStart, which
// copies it while the globals of this file are initialised in order.
const std::string kBinary =
    R"({"filename":"korvane-launcher.exe","raw_sha256":"AB","raw_size":18446744073709551615,"blob_sha256":"cd","blob_size":0,"compression":"zstd"})";
const std::string kManifestStart =
    R"({"schema_version":1,"artifact":"launcher","channel":"release","os":"windows","arch":"x86_64","version":"1.2.3","build_number":42,"published_at":7,"binary":)" +
    kBinary;

TEST(ReleaseRecords, ChannelHeadDefaultsAndNulls) {
  auto head = from_json<ChannelHead>(kHeadStart + "}");
  ASSERT_TRUE(head) << head.error().message;
  EXPECT_EQ(head->channel, "release");
  EXPECT_EQ(head->issued_at, -5);
  EXPECT_EQ(head->expires_at, INT64_MAX);
  EXPECT_FALSE(head->launcher);
  EXPECT_FALSE(head->client);
  EXPECT_TRUE(head->revoked_kids.empty());

  head = from_json<ChannelHead>(kHeadStart +
                                R"(,"launcher":null,"client":{"build_number":-3,"manifest_sha256":"x"},"revoked_kids":["a","b"]})");
  ASSERT_TRUE(head) << head.error().message;
  // For launcher an explicit null means the same as leaving it out. That does not hold for
  // revoked_kids or min_required_build, which refuse null in ReadingErrors.
  EXPECT_FALSE(head->launcher);
  ASSERT_TRUE(head->client);
  EXPECT_EQ(head->client->build_number, -3);
  EXPECT_EQ(head->client->manifest_sha256, "x");
  EXPECT_EQ(head->client->min_required_build, 0);
  EXPECT_EQ(head->revoked_kids, (std::vector<std::string>{"a", "b"}));

  head = from_json<ChannelHead>(kHeadStart + R"(,"launcher":{"build_number":9,"manifest_sha256":"m","min_required_build":4}})");
  ASSERT_TRUE(head) << head.error().message;
  EXPECT_EQ(head->launcher->min_required_build, 4);
}

// The column depends on the kind of error. A wrong scalar is reported at its last character, a
// missing field at the closing brace of the object that lacks it, and a duplicate at the end of
// the second key: 87 characters, a comma and the 9 of "channel" with its quotes make 97.
TEST(ReleaseRecords, ReadingErrors) {
  const struct {
    std::string doc;
    std::string message;
  } cases[] = {
      {kHeadStart + R"(,"revoked_kids":null})", "invalid type: null, expected a sequence at line 1 column 107"},
      {kHeadStart + R"(,"revoked_kids":[1]})", "invalid type: integer `1`, expected a string at line 1 column 105"},
      {kHeadStart + R"(,"launcher":5})", "invalid type: integer `5`, expected struct ChannelTarget at line 1 column 100"},
      {kHeadStart + R"(,"launcher":{"build_number":1}})", "missing field `manifest_sha256` at line 1 column 117"},
      {kHeadStart + R"(,"launcher":{"build_number":1,"manifest_sha256":"m","min_required_build":null}})",
       "invalid type: null, expected i32 at line 1 column 164"},
      {kHeadStart + R"(,"channel":"x"})", "duplicate field `channel` at line 1 column 97"},
      {R"({"schema_version":1})", "missing field `channel` at line 1 column 20"},
  };
  for (const auto& c : cases) {
    auto r = from_json<ChannelHead>(c.doc);
    ASSERT_FALSE(r) << c.doc;
    EXPECT_EQ(r.error().message, c.message) << c.doc;
  }
}

TEST(ReleaseRecords, ArtifactManifest) {
  auto m = from_json<ArtifactManifest>(kManifestStart + "}");
  ASSERT_TRUE(m) << m.error().message;
  EXPECT_EQ(m->build_number, 42);
  EXPECT_EQ(m->min_launcher_build, 0);
  EXPECT_EQ(m->min_client_build, 0);
  // The largest u64 must arrive exactly; a detour through a double or a signed integer would
  // change it.
  EXPECT_EQ(m->binary.raw_size, UINT64_MAX);
  EXPECT_EQ(m->binary.raw_sha256, "AB");  // carried as received
  EXPECT_FALSE(m->assets);
  EXPECT_TRUE(m->revoked_kids.empty());

  m = from_json<ArtifactManifest>(
      kManifestStart +
      R"(,"assets":{"assets_id":"a1","raw_sha256":"r","raw_size":1,"blob_sha256":"b","blob_size":2,"compression":"none"},"min_client_build":-1,"revoked_kids":["x"]})");
  ASSERT_TRUE(m) << m.error().message;
  ASSERT_TRUE(m->assets);
  EXPECT_EQ(m->assets->assets_id, "a1");
  EXPECT_EQ(m->assets->blob_size, 2u);
  EXPECT_EQ(m->min_client_build, -1);

  EXPECT_TRUE(from_json<ArtifactManifest>(kManifestStart + R"(,"assets":null})"));
  // The other members are missing here as well, yet the bad binary is what gets reported: values
  // are checked as they are read, missing fields once the object closes.
  auto bad = from_json<ArtifactManifest>(R"({"binary":null})");
  EXPECT_EQ(bad.error().message, "invalid type: null, expected struct BinaryEntry at line 1 column 14");
  bad = from_json<ArtifactManifest>(R"({"binary":{"raw_size":-1}})");
  EXPECT_EQ(bad.error().message, "invalid value: integer `-1`, expected u64 at line 1 column 24");
  bad = from_json<ArtifactManifest>(kManifestStart + R"(,"min_launcher_build":null})");
  // The first 39 characters end inside the word "line", so this check does not depend on the
  // length of kManifestStart.
  EXPECT_EQ(bad.error().message.substr(0, 39), "invalid type: null, expected i32 at lin");
}

TEST(ReleaseRecords, AssetsIndex) {
  auto idx = from_json<AssetsIndex>(
      R"({"schema_version":1,"assets_id":"a","files":[{"path":"x/y.pak","sha256":"s","size":3},{"path":"run","sha256":"t","size":0,"executable":true}]})");
  ASSERT_TRUE(idx) << idx.error().message;
  ASSERT_EQ(idx->files.size(), 2u);
  EXPECT_EQ(idx->files[0].path, "x/y.pak");
  EXPECT_FALSE(idx->files[0].executable);
  EXPECT_TRUE(idx->files[1].executable);
  // An array is refused before its bracket is consumed, hence column 0; the number further down is
  // read first and gives column 1.
  EXPECT_EQ(from_json<AssetsIndex>("[]").error().message,
            "invalid type: sequence, expected struct AssetsIndex at line 1 column 0");
  EXPECT_EQ(from_json<AssetsIndex>(R"({"schema_version":1,"assets_id":"a","files":[{}]})").error().message,
            "missing field `path` at line 1 column 47");
  EXPECT_EQ(from_json<AssetFileEntry>("1").error().message,
            "invalid type: integer `1`, expected struct AssetFileEntry at line 1 column 1");
}

}  // namespace
}  // namespace korvane_proto::dto
