// SPDX-License-Identifier: Apache-2.0
#include "fuzz_support.hpp"

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include <korvane_proto/crypto/ticket.hpp>

namespace korvane_fuzz {

// Looks the name up in a function-local map first, so a key file is read and parsed on the first
// request and later calls return the stored key. The returned reference stays valid while other
// keys are added, because std::map does not move its nodes on insertion.
const korvane_proto::crypto::Ed25519SigningKey& fixture_key(const char* name) {
  static std::map<std::string, korvane_proto::crypto::Ed25519SigningKey> keys;
  if (auto it = keys.find(name); it != keys.end()) return it->second;
  std::ifstream in(std::filesystem::path(KORVANE_SOURCE_DIR) / "testing/fixtures/keys" / name);
  std::stringstream text;
  text << in.rdbuf();
  auto key = korvane_proto::crypto::Ed25519SigningKey::from_seed_text(text.str());
  if (!key) {
    std::fprintf(stderr, "fuzz: test key testing/fixtures/keys/%s missing or unreadable\n", name);
    std::abort();
  }
  return keys.emplace(name, std::move(*key)).first->second;
}

// Fills the block from a fixed start value with no other input, so make_seeds and the delta target
// get identical bytes. Changing the size, the constant or the pattern makes the existing delta
// seeds refer to another base.
const std::vector<std::uint8_t>& delta_fuzz_base() {
  static const std::vector<std::uint8_t> base = [] {
    std::vector<std::uint8_t> b(48 * 1024);
    std::uint32_t x = 2463534242u;
    // The generator steps for structured bytes too, so the noise at an index does not depend on
    // the 40-byte split. Bytes 64 to 103 are 7 and 104 to 127 are noise; block 37 gives 259,
    // stored as 3.
    for (std::size_t i = 0; i < b.size(); ++i) {
      x ^= x << 13;
      x ^= x >> 17;
      x ^= x << 5;
      // Mostly structure (repeated code-like runs), some noise.
      b[i] = (i % 64 < 40) ? static_cast<std::uint8_t>(i / 64 * 7) : static_cast<std::uint8_t>(x);
    }
    return b;
  }();
  return base;
}

namespace {
// Runs the given decoder and aborts on failure, so the callers' statics hold decoded keys or the
// process has ended.
template <class Make>
std::vector<korvane_proto::crypto::RuntimePubKey> decoded(Make make) {
  auto keys = make();
  KV_FUZZ_CHECK(keys.has_value(), "the build's pinned keys decode");
  return std::move(*keys);
}
}  // namespace

const std::vector<korvane_proto::crypto::RuntimePubKey>& pinned_manifest_keys() {
  static const auto keys = decoded(korvane_proto::crypto::pinned_manifest_pubkeys);
  return keys;
}

const std::vector<korvane_proto::crypto::RuntimePubKey>& pinned_ticket_keys() {
  static const auto keys = decoded(korvane_proto::crypto::pinned_ticket_pubkeys);
  return keys;
}

}  // namespace korvane_fuzz
