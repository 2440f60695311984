// SPDX-License-Identifier: Apache-2.0
#include "testing/freed_block_watch.hpp"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

#include <korvane_proto/crypto/secret.hpp>

namespace korvane_proto::testing {
namespace {

constexpr std::size_t kMaxTexts = 16;
constexpr std::size_t kMaxText = 128;
// Room in front of every block for its size, keeping the block aligned.
constexpr std::size_t kHeader = alignof(std::max_align_t);

struct Text {
  char name[48];
  unsigned char bytes[kMaxText];
  std::size_t size;
};
Text g_texts[kMaxTexts];
std::size_t g_count = 0;
std::atomic<bool> g_armed{false};
int g_hits = 0;
// Index into g_texts of the text in the first hit, or -1 while there is none.
int g_first = -1;

// Compares each 16-byte window of each text with each position in the block: a 20-byte text has 5
// windows. A block under 16 bytes cannot match, and adding the window to the offset keeps small
// sizes from wrapping below zero.
int find_window(const unsigned char* p, std::size_t n) noexcept {
  for (std::size_t t = 0; t < g_count; ++t) {
    const Text& w = g_texts[t];
    for (std::size_t off = 0; off + kWatchWindow <= w.size; ++off) {
      const unsigned char* needle = w.bytes + off;
      for (std::size_t i = 0; i + kWatchWindow <= n; ++i)
        if (p[i] == needle[0] && std::memcmp(p + i, needle, kWatchWindow) == 0) return static_cast<int>(t);
    }
  }
  return -1;
}

void* allocate(std::size_t n) noexcept {
  auto* raw = static_cast<unsigned char*>(std::malloc(n + kHeader));
  if (raw == nullptr) return nullptr;
  std::memcpy(raw, &n, sizeof n);
  return raw + kHeader;
}

[[gnu::noinline]] void release(void* p) noexcept {
  if (p == nullptr) return;
  unsigned char* raw = static_cast<unsigned char*>(p) - kHeader;
  std::size_t n = 0;
  std::memcpy(&n, raw, sizeof n);
  // The search has to come before the wipe, which zeroes what it looks for.
  if (g_armed.load()) {
    if (const int hit = find_window(static_cast<const unsigned char*>(p), n); hit >= 0) {
      if (g_hits++ == 0) g_first = hit;
    }
  }
  crypto::secure_wipe(p, n);
  std::free(raw);
}

}  // namespace

void watch_text(std::string_view name, std::string_view text) {
  if (g_count == kMaxTexts || text.size() < kWatchWindow || text.size() > kMaxText) std::abort();
  Text& t = g_texts[g_count++];
  const std::size_t n = std::min(name.size(), sizeof t.name - 1);
  std::memcpy(t.name, name.data(), n);
  t.name[n] = '\0';
  std::memcpy(t.bytes, text.data(), text.size());
  t.size = text.size();
}

// Only the count is reset; the old bytes stay until watch_text overwrites their slots.
void forget_watched_texts() { g_count = 0; }

FreedBlockHits watch_freed_blocks(const std::function<void()>& work) {
  g_hits = 0;
  g_first = -1;
  g_armed = true;
  work();
  // Disarmed before the result is built, so that only blocks the work freed are counted.
  g_armed = false;
  FreedBlockHits out;
  out.blocks = g_hits;
  if (g_first >= 0) out.first = g_texts[g_first].name;
  return out;
}

}  // namespace korvane_proto::testing

void* operator new(std::size_t n) {
  if (void* p = korvane_proto::testing::allocate(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) { return ::operator new(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  return korvane_proto::testing::allocate(n == 0 ? 1 : n);
}
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return ::operator new(n, std::nothrow); }
void operator delete(void* p) noexcept { korvane_proto::testing::release(p); }
void operator delete[](void* p) noexcept { ::operator delete(p); }
void operator delete(void* p, std::size_t) noexcept { ::operator delete(p); }
void operator delete[](void* p, std::size_t) noexcept { ::operator delete(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { ::operator delete(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { ::operator delete(p); }
