// SPDX-License-Identifier: Apache-2.0
// Test-only: the throwaway signing keys of testing/fixtures/keys, read from
// the source tree (KORVANE_SOURCE_DIR).
#pragma once

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <utility>

#include <korvane_proto/crypto/ed25519.hpp>

namespace korvane_proto::crypto::test {

// The key whose seed file is testing/fixtures/keys/{name}; nullopt when the
// file is missing or holds no seed.
[[nodiscard]] inline std::optional<Ed25519SigningKey> fixture_key(const char* name) {
  std::ifstream in(std::filesystem::path(KORVANE_SOURCE_DIR) / "testing/fixtures/keys" / name);
  std::stringstream text;
  text << in.rdbuf();
  auto key = Ed25519SigningKey::from_seed_text(text.str());
  if (!key) return std::nullopt;
  return std::move(*key);
}

}  // namespace korvane_proto::crypto::test
