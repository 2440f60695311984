// SPDX-License-Identifier: Apache-2.0
// No copy of a seed is released unwiped. This executable replaces the global
// allocator: while a seed is being read, turned into a signing key, used and
// dropped, every block freed is searched for any 16 bytes of the seed (raw,
// as hex text, as Base64 text); afterwards the stack the work ran on is
// searched the same way. Every block freed is zeroed here too, so that a copy
// left by the test's own set-up cannot show up later in a block's unused tail.
#include <gtest/gtest.h>
#include <sodium.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <new>
#include <string>

#include <korvane_proto/crypto/base64.hpp>
#include <korvane_proto/crypto/ed25519.hpp>
#include <korvane_proto/crypto/hex.hpp>
#include <korvane_proto/crypto/keys.hpp>
#include <korvane_proto/crypto/secret.hpp>
#include <korvane_proto/crypto/sha256.hpp>

#include "publisher.hpp"
#include "support/process.hpp"

namespace korvane::testing {
std::size_t usable_block_size(void* p) noexcept;  // seed_wipe_block_size_{posix,win}.cpp
}

namespace {

namespace fs = std::filesystem;
namespace crypto = korvane_proto::crypto;
namespace pub = korvane::publisher;

// ---- what is searched for: every 16-byte window of each pattern ----------

constexpr std::size_t kWindow = 16;
constexpr std::size_t kMaxPatterns = 8;
constexpr std::size_t kMaxPatternSize = 64;

struct Pattern {
  char name[32];
  unsigned char bytes[kMaxPatternSize];
  std::size_t size;
};
struct WindowKey {
  std::uint64_t head;  // the window's first 8 bytes
  std::uint16_t pattern;
  std::uint16_t offset;
};

// Static storage: the test's own copies of the seeds must not be heap blocks.
Pattern g_patterns[kMaxPatterns];
std::size_t g_pattern_count = 0;
WindowKey g_keys[kMaxPatterns * kMaxPatternSize];
std::size_t g_key_count = 0;

std::atomic<bool> g_armed{false};
std::atomic<int> g_heap_hits{0};
std::atomic<int> g_first_heap_hit{-1};

// The index of a pattern with a window inside [p, p + n), or -1. Allocates nothing.
int find_window(const unsigned char* p, std::size_t n) noexcept {
  if (n < kWindow) return -1;
  const auto less = [](const WindowKey& k, std::uint64_t h) { return k.head < h; };
  for (std::size_t i = 0; i + kWindow <= n; ++i) {
    std::uint64_t head = 0;
    std::memcpy(&head, p + i, sizeof head);
    for (auto* it = std::lower_bound(g_keys, g_keys + g_key_count, head, less);
         it != g_keys + g_key_count && it->head == head; ++it) {
      if (std::memcmp(p + i, g_patterns[it->pattern].bytes + it->offset, kWindow) == 0) return it->pattern;
    }
  }
  return -1;
}

void add_pattern(const char* name, const void* data, std::size_t size) {
  ASSERT_LT(g_pattern_count, kMaxPatterns);
  ASSERT_LE(size, kMaxPatternSize);
  Pattern& pat = g_patterns[g_pattern_count];
  std::snprintf(pat.name, sizeof pat.name, "%s", name);
  std::memcpy(pat.bytes, data, size);
  pat.size = size;
  for (std::size_t off = 0; off + kWindow <= size; ++off) {
    WindowKey& k = g_keys[g_key_count++];
    std::memcpy(&k.head, pat.bytes + off, sizeof k.head);
    k.pattern = static_cast<std::uint16_t>(g_pattern_count);
    k.offset = static_cast<std::uint16_t>(off);
  }
  ++g_pattern_count;
  std::sort(g_keys, g_keys + g_key_count, [](const WindowKey& a, const WindowKey& b) { return a.head < b.head; });
}

void inspect_and_wipe(void* p) noexcept {
  if (p == nullptr) return;
  const std::size_t n = korvane::testing::usable_block_size(p);
  if (g_armed.load()) {
    if (const int hit = find_window(static_cast<const unsigned char*>(p), n); hit >= 0) {
      if (g_heap_hits++ == 0) g_first_heap_hit = hit;
    }
  }
  crypto::secure_wipe(p, n);
}

void* allocate(std::size_t n) noexcept { return std::malloc(n == 0 ? 1 : n); }
// Out of line, so that the compiler does not pair operator new's caller with free().
[[gnu::noinline]] void release(void* p) noexcept {
  inspect_and_wipe(p);
  std::free(p);
}

}  // namespace

void* operator new(std::size_t n) {
  if (void* p = allocate(n)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) { return ::operator new(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return allocate(n); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return allocate(n); }
void operator delete(void* p) noexcept { release(p); }
void operator delete[](void* p) noexcept { ::operator delete(p); }
void operator delete(void* p, std::size_t) noexcept { ::operator delete(p); }
void operator delete[](void* p, std::size_t) noexcept { ::operator delete(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { ::operator delete(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { ::operator delete(p); }

namespace {

// ---- the stack the work ran on ----------------------------------------------
// The work runs below a pad, in stack that was zeroed just before; after it
// returns, that stack is copied out (the copying frame sits inside the pad)
// and searched.

constexpr std::size_t kPad = 16 << 10;
constexpr std::size_t kDepth = 384 << 10;
unsigned char g_stack_copy[kDepth];

[[gnu::noinline]] const unsigned char* stack_top() {
  return static_cast<const unsigned char*>(__builtin_frame_address(0));
}

[[gnu::noinline, gnu::no_sanitize_address]] void zero_stack_below() {
  volatile unsigned char area[kPad + kDepth + 4096];
  for (std::size_t i = 0; i < sizeof area; ++i) area[i] = 0;
}

[[gnu::noinline]] void run_below_pad(const std::function<void()>& work) {
  volatile unsigned char pad[kPad];
  pad[0] = 1;
  work();
  pad[kPad - 1] = pad[0];
}

[[gnu::noinline, gnu::no_sanitize_address]] void copy_stack_below(const unsigned char* top) {
  const volatile unsigned char* from = top - kPad - kDepth;
  for (std::size_t i = 0; i < kDepth; ++i) g_stack_copy[i] = from[i];
}

struct Leaks {
  int heap_hits = 0;
  std::string heap_pattern;
  std::string stack_pattern;
};

// Runs `work` with the allocator armed and on freshly zeroed stack, and
// reports what it left behind.
[[gnu::noinline]] Leaks run_watched(const std::function<void()>& work) {
  g_heap_hits = 0;
  g_first_heap_hit = -1;
  const unsigned char* top = stack_top();
  zero_stack_below();
  g_armed = true;
  run_below_pad(work);
  g_armed = false;
  copy_stack_below(top);
  Leaks l;
  l.heap_hits = g_heap_hits;
  if (g_first_heap_hit >= 0) l.heap_pattern = g_patterns[g_first_heap_hit].name;
  if (const int hit = find_window(g_stack_copy, sizeof g_stack_copy); hit >= 0) l.stack_pattern = g_patterns[hit].name;
  return l;
}

void reset_patterns() {
  g_pattern_count = 0;
  g_key_count = 0;
}

// The seed and its two text forms, as patterns; the text forms as returned
// strings (set-up only: they are freed before anything is armed).
struct SeedTexts {
  std::string hex;
  std::string base64;
};
SeedTexts watch_seed(const char* name, const std::array<std::uint8_t, 32>& seed) {
  SeedTexts t{crypto::hex_encode(seed), crypto::base64_encode(seed)};
  const std::string n(name);
  add_pattern((n + " raw").c_str(), seed.data(), seed.size());
  add_pattern((n + " hex").c_str(), t.hex.data(), t.hex.size());
  add_pattern((n + " base64").c_str(), t.base64.data(), t.base64.size());
  return t;
}

std::array<std::uint8_t, 32> seed_from(std::uint8_t salt) {
  std::array<std::uint8_t, 32> s{};
  for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<std::uint8_t>(salt ^ (i * 29 + 0x5B));
  return s;
}

void expect_no_leak(const Leaks& l) {
  EXPECT_EQ(l.heap_hits, 0) << "a freed heap block held the " << l.heap_pattern;
  EXPECT_EQ(l.stack_pattern, "") << "the released stack held the " << l.stack_pattern;
}

class SeedWipe : public ::testing::Test {
 protected:
  void SetUp() override { reset_patterns(); }
  korvane::testing::TempDir tmp;
};

TEST_F(SeedWipe, EverySeedTextFormLeavesNoCopyBehind) {
  const auto seed = seed_from(0xA7);
  const SeedTexts t = watch_seed("seed", seed);
  const auto expected_pub = crypto::ed25519_public_key_from_seed(seed).value();
  const struct {
    const char* name;
    std::string file;
    bool loads;
  } cases[] = {
      {"hex and a line feed", t.hex + "\n", true},
      {"hex in white space", "  " + t.hex + " \r\n", true},
      {"Base64", t.base64, true},
      {"Base64 and a line feed", t.base64 + "\n", true},
      // Decoding stops at the last digit, with 31 seed bytes decoded so far.
      {"hex with a bad last digit", t.hex.substr(0, 63) + "z", false},
      {"Base64 with a bad last symbol", t.base64.substr(0, 42) + "!", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = tmp / "seed.txt";
    korvane::testing::write_file(file, c.file);
    fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);
    bool loaded = false, right_key = false;
    const Leaks l = run_watched([&] {
      auto key = pub::load_signing_key(file, "--release-seed");
      loaded = key.has_value();
      if (key) {
        const std::uint8_t msg[] = {1, 2, 3};
        const auto sig = key->sign(msg);
        right_key = key->public_key() == expected_pub && crypto::ed25519_verify_strict(expected_pub, msg, sig).has_value();
      }
    });
    EXPECT_EQ(loaded, c.loads);
    EXPECT_EQ(right_key, c.loads);
    expect_no_leak(l);
  }
}

TEST_F(SeedWipe, TheLibrarysSeedTextDecodingLeavesNoCopyBehind) {
  const auto seed = seed_from(0x3C);
  const SeedTexts t = watch_seed("seed", seed);
  // The caller's text itself is the caller's to wipe; here it is static storage.
  static char text[80];
  for (const std::string* form : {&t.hex, &t.base64}) {
    std::snprintf(text, sizeof text, "%s", form->c_str());
    bool ok = false;
    const Leaks l = run_watched([&] { ok = crypto::Ed25519SigningKey::from_seed_text(text).has_value(); });
    EXPECT_TRUE(ok);
    expect_no_leak(l);
    crypto::secure_wipe(text, sizeof text);
  }
}

TEST_F(SeedWipe, APublishLeavesNoCopyOfEitherSeed) {
  const auto rel = seed_from(0x11), rec = seed_from(0xE4);
  const SeedTexts rel_t = watch_seed("release seed", rel);
  const SeedTexts rec_t = watch_seed("head seed", rec);
  korvane::testing::write_file(tmp / "rel.seed", rel_t.hex + "\n");
  korvane::testing::write_file(tmp / "rec.seed", rec_t.base64 + "\n");
  for (const char* f : {"rel.seed", "rec.seed"}) fs::permissions(tmp / f, fs::perms::owner_read | fs::perms::owner_write);
  korvane::testing::write_file(tmp / "launcher.exe", std::string(200000, 'L'));
  const fs::path root = fs::path(KORVANE_SOURCE_DIR) / "testing/fixtures/root-launcher/KorvaneLauncher.exe";

  pub::PublishOptions o;
  o.tree = tmp / "tree";
  o.root_launcher = root;
  o.launcher = tmp / "launcher.exe";
  o.build = 3;
  o.release_seed = tmp / "rel.seed";
  o.kid = "rel-x";
  o.head_seed = tmp / "rec.seed";
  o.head_kid = "rec-x";
  o.dry_run = true;
  o.trust.keys = {
      crypto::RuntimePubKey::from_hex("rel-x", false, crypto::hex_encode(crypto::ed25519_public_key_from_seed(rel).value())).value(),
      crypto::RuntimePubKey::from_hex("rec-x", true, crypto::hex_encode(crypto::ed25519_public_key_from_seed(rec).value())).value()};
  o.trust.root_launcher_sha256 = crypto::sha256_hex(korvane::testing::bytes(korvane::testing::read_file(root)));
  std::string outcome;
  const Leaks l = run_watched([&] {
    auto r = pub::publish(o);
    outcome = r ? "ok" : r.error();
  });
  EXPECT_EQ(outcome, "ok");
  expect_no_leak(l);
}

// keygen draws its seed from libsodium's random source; this executable swaps
// in a source that yields a known seed, so the seed is known beforehand.
std::array<std::uint8_t, 32> g_keygen_seed = seed_from(0x77);
void known_buf(void* buf, std::size_t size) {
  auto* out = static_cast<std::uint8_t*>(buf);
  for (std::size_t i = 0; i < size; ++i) out[i] = g_keygen_seed[i % g_keygen_seed.size()];
}
std::uint32_t known_random() { return 0x5EED5EEDu; }
const char* known_name() { return "known seed"; }
randombytes_implementation g_known_random = {known_name, known_random, nullptr, nullptr, known_buf, nullptr};
// Before anything calls sodium_init.
const int g_random_swapped = randombytes_set_implementation(&g_known_random);

TEST_F(SeedWipe, KeygenLeavesNoCopyBehind) {
  ASSERT_EQ(g_random_swapped, 0);
  watch_seed("new seed", g_keygen_seed);
  std::string outcome;
  const Leaks l = run_watched([&] {
    auto r = pub::keygen(tmp / "new.seed", tmp / "new.pub");
    outcome = r ? "ok" : r.error();
  });
  ASSERT_EQ(outcome, "ok");
  expect_no_leak(l);
  EXPECT_EQ(korvane::testing::read_file(tmp / "new.seed"), crypto::hex_encode(g_keygen_seed) + "\n")
      << "the known random source was not the one keygen used";
}

}  // namespace
