// SPDX-License-Identifier: Apache-2.0
#include <korvane_proto/update/delta.hpp>

#include <gtest/gtest.h>
#include <zstd.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

#include <korvane_proto/crypto/sha256.hpp>

#include "support/process.hpp"

namespace korvane_proto::update {
namespace {

using Bytes = std::vector<std::uint8_t>;

// An executable-like build: mostly structured, some noise.
Bytes build_bytes(std::size_t size, unsigned seed) {
  // The caller's seed fixes the generator, so the same size and seed give the same bytes each
  // time. In every 64-byte block the first 48 bytes hold the block number cut to one byte and the
  // last 16 are noise: offset 130 is position 2 of block 2 and gets 2, offset 180 is position 52
  // and gets a random byte.
  std::mt19937 gen(seed);
  Bytes b(size);
  for (std::size_t i = 0; i < size; ++i) b[i] = (i % 64 < 48) ? static_cast<std::uint8_t>(i / 64) : gen() & 0xFF;
  return b;
}

// What the publisher makes: one frame, the base as its prefix.
Bytes patch(const Bytes& base, const Bytes& target, int level = 19) {
  ZSTD_CCtx* c = ZSTD_createCCtx();
  ZSTD_CCtx_setParameter(c, ZSTD_c_compressionLevel, level);
  // The window is sized from the base, not from the target, because a frame whose window passes
  // the base's is refused when the delta is applied.
  ZSTD_CCtx_setParameter(c, ZSTD_c_windowLog, static_cast<int>(delta_window_log(base.size())));
  // zstd keeps only a reference to the prefix and uses it for the next frame alone, so base must
  // stay alive and unchanged until ZSTD_compress2 returns.
  ZSTD_CCtx_refPrefix(c, base.data(), base.size());
  // The worst-case size, so one call has room for the whole frame even if the input does not
  // shrink.
  Bytes out(ZSTD_compressBound(target.size()));
  const std::size_t n = ZSTD_compress2(c, out.data(), out.size(), target.data(), target.size());
  ZSTD_freeCCtx(c);
  // A fatal ASSERT cannot be used in a function that returns a value. On failure n is an error
  // code, which read as a size is huge, so the blob becomes empty instead of being resized to it.
  EXPECT_FALSE(ZSTD_isError(n));
  out.resize(ZSTD_isError(n) ? 0 : n);
  return out;
}

// One consistent update: blob turns base into target, delta describes base and blob, and binary
// describes target. A test that edits one part must refresh the digests and sizes that depend on
// it, or an earlier check answers in place of the one it aims at.
struct Release {
  Bytes base, target, blob;
  dto::DeltaEntry delta;
  dto::BinaryEntry binary;
};

Release release() {
  Release r;
  r.base = build_bytes(300000, 1);
  r.target = r.base;
  // Flips bits in 30 bytes, at 1000, 10973 and so on up to 290217; XOR with a nonzero value
  // changes each of them.
  for (std::size_t i = 1000; i < r.target.size(); i += 9973) r.target[i] ^= 0x5A;
  // The insertion moves everything after offset 5000 by 700 bytes, so the patch has to find
  // matches at shifted offsets. The target ends up 300700 bytes long.
  r.target.insert(r.target.begin() + 5000, 700, 0x90);
  r.blob = patch(r.base, r.target);
  r.delta = {crypto::sha256_hex(r.base), crypto::sha256_hex(r.blob), r.blob.size(), "zstd-patch"};
  // The "00" digest and the size 1 belong to the full download and match nothing here, so a test
  // expecting "ok" also requires that applying a delta does not look at them.
  r.binary = {"korvane-launcher.exe", crypto::sha256_hex(r.target), r.target.size(), "00", 1, "zstd"};
  return r;
}

// Folds the three outcomes into one string, so a single comparison tells success, wrong output and
// the exact error text apart.
std::string failure(const Release& r) {
  auto out = apply_verified_delta(r.base, r.blob, r.delta, r.binary);
  if (out) return out == r.target ? "ok" : "wrong bytes returned";
  return out.error().display();
}

TEST(ApplyVerifiedDelta, RebuildsTheTargetFromASmallPatch) {
  const Release r = release();
  // The limit is about 15 KB, while the noise alone makes up a quarter of the target, some 75 KB
  // that does not compress. Only a patch that really copies from the base can be this small.
  EXPECT_LT(r.blob.size() * 20, r.target.size());
  EXPECT_EQ(failure(r), "ok");
}

TEST(ApplyVerifiedDelta, EveryCheckRefusesItsFault) {
  struct Case {
    const char* name;
    std::function<void(Release&)> edit;
    std::string expected;
  };
  // The full message shows which check fired, and some cases also fix the order of checks: a
  // truncated blob has a wrong digest too but must fail on size, and the blob over the cap keeps
  // its old digest, so the cap must be tested before hashing.
  const std::vector<Case> cases = {
      {"another format", [](Release& r) { r.delta.compression = "bsdiff"; },
       "invalid format: unsupported delta compression: bsdiff"},
      {"base changed", [](Release& r) { r.base[10] ^= 1; }, "invalid format: delta base SHA-256 mismatch"},
      {"digest in upper case", [](Release& r) { for (char& c : r.delta.from_raw_sha256) c = static_cast<char>(std::toupper(c)); },
       "invalid format: delta base SHA-256 mismatch"},
      {"blob truncated", [](Release& r) { r.blob.pop_back(); }, "invalid format: delta blob size mismatch"},
      {"blob with one flipped byte", [](Release& r) { r.blob[r.blob.size() / 2] ^= 1; },
       "invalid format: delta blob SHA-256 mismatch"},
      {"blob over the cap", [](Release& r) { r.blob.resize(kDeltaBlobCap + 1); r.delta.blob_size = r.blob.size(); },
       "invalid format: delta blob over the 67108864-byte limit"},
      {"a second frame",
       [](Release& r) {
         // Copied first, because inserting a vector's own range into itself is undefined once the
         // insertion moves its elements. The digest and size are then recomputed so that the
         // doubled blob gets as far as the decoder.
         const Bytes again = r.blob;
         r.blob.insert(r.blob.end(), again.begin(), again.end());
         r.delta.blob_sha256 = crypto::sha256_hex(r.blob);
         r.delta.blob_size = r.blob.size();
       },
       "invalid format: delta decode failed: more than one frame"},
      {"manifest raw_size smaller", [](Release& r) { r.binary.raw_size -= 1; },
       "invalid format: delta decode failed: declared size is not the manifest's raw_size"},
      {"result differs from the manifest", [](Release& r) { r.binary.raw_sha256 = crypto::sha256_hex(r.base); },
       "invalid format: delta result SHA-256 mismatch"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh release for each case, so no edit carries over into the next one.
    Release r = release();
    c.edit(r);
    EXPECT_EQ(failure(r), c.expected);
  }
}

// A patch made against another base that its entry passes off as this one
// (every digest of the entry matching): the frame decodes against the real
// base to other bytes, or not at all, and nothing is returned.
TEST(ApplyVerifiedDelta, PatchAgainstAnotherBaseNeverReturnsBytes) {
  Release r = release();
  Bytes other = r.base;
  // Changes 2971 bytes spread over the whole base, so matches copied from the real base are likely
  // to bring in wrong bytes.
  for (std::size_t i = 0; i < other.size(); i += 101) other[i] ^= 0xFF;
  r.target = other;
  for (std::size_t i = 1000; i < r.target.size(); i += 9973) r.target[i] ^= 0x5A;
  // r.base and from_raw_sha256 stay as they were, so the base check passes. With the blob and
  // target entries rewritten to match, only the decoder or the final digest can notice the
  // mismatch.
  r.blob = patch(other, r.target);
  r.delta.blob_sha256 = crypto::sha256_hex(r.blob);
  r.delta.blob_size = r.blob.size();
  r.binary.raw_sha256 = crypto::sha256_hex(r.target);
  r.binary.raw_size = r.target.size();
  const std::string why = failure(r);
  EXPECT_TRUE(why == "invalid format: delta result SHA-256 mismatch" || why.starts_with("invalid format: delta decode failed"))
      << why;
}

// A base read from its file: mapped, hashed in pieces and let go of as the
// output grows (here over several steps of it), with the same result and
// the same refusals as in memory.
TEST(ApplyVerifiedDelta, ABaseFileGivesWhatTheBytesGive) {
  korvane::testing::TempDir tmp;
  Release r;
  r.base = build_bytes(std::size_t{20} << 20, 3);
  r.target = r.base;
  for (std::size_t i = 4096; i < r.target.size(); i += 65521) r.target[i] ^= 0x33;
  r.target.insert(r.target.begin() + (9 << 20), 4000, 0xCC);
  r.blob = patch(r.base, r.target, 3);
  r.delta = {crypto::sha256_hex(r.base), crypto::sha256_hex(r.blob), r.blob.size(), "zstd-patch"};
  r.binary = {"korvane-launcher.exe", crypto::sha256_hex(r.target), r.target.size(), "00", 1, "zstd"};
  // Built from an iterator range, so zero bytes in the base are kept.
  korvane::testing::write_file(tmp / "base", std::string(r.base.begin(), r.base.end()));

  auto base = DeltaBase::open_file(tmp / "base");
  ASSERT_TRUE(base.has_value()) << base.error().display();
  EXPECT_EQ(base->sha256(), r.delta.from_raw_sha256);
  auto out = apply_verified_delta(*base, r.blob, r.delta, r.binary);
  ASSERT_TRUE(out.has_value()) << out.error().display();
  EXPECT_TRUE(*out == r.target);
  // Applied twice from the same base: letting pages go lost nothing.
  auto again = apply_verified_delta(*base, r.blob, r.delta, r.binary);
  ASSERT_TRUE(again.has_value()) << again.error().display();
  EXPECT_TRUE(*again == r.target);

  // Names the base's digest as the expected result. The size is still right, so decoding completes
  // and the last check alone refuses the output.
  dto::BinaryEntry other = r.binary;
  other.raw_sha256 = r.delta.from_raw_sha256;
  auto wrong = apply_verified_delta(*base, r.blob, r.delta, other);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().display(), "invalid format: delta result SHA-256 mismatch");

  auto missing = DeltaBase::open_file(tmp / "absent");
  ASSERT_FALSE(missing);
  // A file that cannot be opened is reported as an Io error, not as an invalid format.
  EXPECT_EQ(missing.error().get<ProtoError::Io>() != nullptr, true) << missing.error().display();
}

// The exponent is the base size rounded up to a power of two, and at least 10: 1024 is exactly
// 2^10 and gives 10, 1025 gives 11, and 72 MiB lies between 2^26 and 2^27 and gives 27.
TEST(ApplyVerifiedDelta, WindowFollowsTheBase) {
  EXPECT_EQ(delta_window_log(0), 10u);
  EXPECT_EQ(delta_window_log(1024), 10u);
  EXPECT_EQ(delta_window_log(1025), 11u);
  EXPECT_EQ(delta_window_log(72u << 20), 27u);
}

// A frame whose window passes the base's is refused before decoding.
TEST(ApplyVerifiedDelta, RefusesAWindowLargerThanTheBase) {
  Release r = release();
  // A 2000-byte base needs a window of only 2^11, far less than the frame below asks for. Its
  // digest is refreshed so that the base check passes.
  r.base.resize(2000);
  r.delta.from_raw_sha256 = crypto::sha256_hex(r.base);
  ZSTD_CCtx* c = ZSTD_createCCtx();
  ZSTD_CCtx_setParameter(c, ZSTD_c_windowLog, 20);
  // A frame that does not state its content size has to state its window in the header, and that
  // is the value under test.
  ZSTD_CCtx_setParameter(c, ZSTD_c_contentSizeFlag, 0);
  ZSTD_CCtx_refPrefix(c, r.base.data(), r.base.size());
  Bytes out(ZSTD_compressBound(r.target.size()));
  ZSTD_inBuffer in{r.target.data(), r.target.size(), 0};
  ZSTD_outBuffer o{out.data(), out.size(), 0};
  // Zero means the frame is complete and fully flushed. One call is enough because the output
  // buffer has the worst-case size.
  ASSERT_EQ(ZSTD_compressStream2(c, &o, &in, ZSTD_e_end), 0u);
  ZSTD_freeCCtx(c);
  out.resize(o.pos);
  r.blob = out;
  r.delta.blob_sha256 = crypto::sha256_hex(r.blob);
  r.delta.blob_size = r.blob.size();
  EXPECT_EQ(failure(r), "invalid format: delta decode failed: window larger than the base");
}

// Left without its closing brace, so that each case can append a member before the brace is added.
const std::string kManifest =
    R"({"schema_version":1,"artifact":"launcher","channel":"release","os":"windows","arch":"x86_64","version":"1","build_number":2,"published_at":7,"binary":{"filename":"f","raw_sha256":"a","raw_size":1,"blob_sha256":"b","blob_size":1,"compression":"zstd"})";
const std::string kEntry = R"({"from_raw_sha256":"f","blob_sha256":"d","blob_size":9,"compression":"zstd-patch","note":1})";

TEST(ManifestDeltas, ReadLenientlySoTheFullDownloadNeverDependsOnThem) {
  struct Case {
    const char* name;
    std::string member;  // appended to the manifest
    std::size_t entries;
  };
  // A value of the wrong shape counts as no deltas, and a bad entry is dropped by itself: of the
  // four items in the last case only kEntry survives.
  const std::vector<Case> cases = {
      {"absent", "", 0},
      {"null", R"(,"deltas":null)", 0},
      {"not a list", R"(,"deltas":{"from_raw_sha256":"f"})", 0},
      {"empty", R"(,"deltas":[])", 0},
      {"one entry with an unknown key", R"(,"deltas":[)" + kEntry + "]", 1},
      {"bad entries dropped", R"(,"deltas":[1,{"blob_sha256":"d"},)" + kEntry + R"(,{"from_raw_sha256":5}])", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = dto::from_json<dto::ArtifactManifest>(kManifest + c.member + "}");
    ASSERT_TRUE(m) << m.error().message;
    // Fatal, because the checks below index the first entry.
    ASSERT_EQ(m->deltas.size(), c.entries);
    if (c.entries) {
      EXPECT_EQ(m->deltas[0].from_raw_sha256, "f");
      EXPECT_EQ(m->deltas[0].blob_size, 9u);
      EXPECT_EQ(m->deltas[0].compression, "zstd-patch");
    }
    EXPECT_EQ(m->binary.raw_sha256, "a");  // members after it still read
  }
  // Faults of the JSON text itself still fail the document.
  auto broken = dto::from_json<dto::ArtifactManifest>(kManifest + R"(,"deltas":[{"a":tru}]})");
  ASSERT_FALSE(broken);
  // Both lists are empty and well formed, so the repeated member name alone makes the document
  // fail.
  auto twice = dto::from_json<dto::ArtifactManifest>(kManifest + R"(,"deltas":[],"deltas":[]})");
  ASSERT_FALSE(twice);
  EXPECT_NE(twice.error().message.find("duplicate field `deltas`"), std::string::npos) << twice.error().message;
}

}  // namespace
}  // namespace korvane_proto::update
