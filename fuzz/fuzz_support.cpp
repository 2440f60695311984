#include "fuzz_support.hpp"

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

namespace korvane_fuzz {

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

}  // namespace korvane_fuzz
