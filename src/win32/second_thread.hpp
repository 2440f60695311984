// SPDX-License-Identifier: Apache-2.0
// Work moved to a second thread while the first goes on: the digest of a
// buffer as it fills, and the release of large buffers. A second thread is
// used only where it helps: for large buffers, with at least two processors
// usable; otherwise the same work is done inline, as a single thread would.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

#include <korvane_proto/crypto/sha256.hpp>

namespace korvane::installer::win32 {

// When a second thread is used: Auto decides by size and processor count;
// Always and Never are for tests and measurements, which must reach both forms
// whatever the machine. Process-wide; thread-safe.
enum class SecondThread { Auto, Always, Never };
void set_second_thread_policy(SecondThread policy) noexcept;

// Whether work over `bytes` bytes goes to a second thread.
[[nodiscard]] bool second_thread_helps(std::size_t bytes) noexcept;

// The SHA-256 of bytes as they are produced, one pass over them: hashed
// inline, or by a second thread in cache-sized steps right behind the
// producer. Bytes given to append() must stay where they are, unchanged, until
// settle(), finish() or the object's end; append_now() hashes before it
// returns, for bytes in a buffer that is about to be reused. The result is
// the digest of all bytes appended, in order, whatever the form. One producer
// thread; not otherwise thread-safe.
class TrailingDigest {
 public:
  // `expected_size`: about how many bytes will be appended (0: not known;
  // the second thread then starts once a large part has been appended).
  explicit TrailingDigest(std::size_t expected_size);
  ~TrailingDigest();
  TrailingDigest(const TrailingDigest&) = delete;
  TrailingDigest& operator=(const TrailingDigest&) = delete;

  void append(std::span<const std::uint8_t> bytes);
  void append_now(std::span<const std::uint8_t> bytes);
  // Returns once every byte appended so far is hashed (they may then change).
  void settle();
  // The digest of everything appended; call once, last.
  [[nodiscard]] korvane_proto::crypto::Sha256Digest finish();

  // The bytes a step of the second thread hashes: they are still in the
  // shared cache when it reads them.
  static constexpr std::size_t kStep = 256u << 10;

 private:
  void start();
  void run();
  // Under `lock` (of m_): waits until the thread has hashed all published bytes.
  void drain(std::unique_lock<std::mutex>& lock);

  korvane_proto::crypto::Sha256Hasher hasher_;
  std::mutex m_;
  std::condition_variable work_, idle_;
  const std::uint8_t* base_ = nullptr;  // the region being hashed: [base_, base_ + published_)
  std::size_t published_ = 0, hashed_ = 0;
  bool waiting_ = false, flush_ = false, stop_ = false, abandon_ = false;
  bool decided_ = false;          // whether a thread was asked for (only once)
  std::size_t inline_bytes_ = 0;  // hashed inline before a thread was decided on
  std::thread thread_;  // last: started once the rest is ready
};

// Settles `digest` (if any) when the scope ends.
struct SettleOnExit {
  TrailingDigest* digest;
  ~SettleOnExit() {
    if (digest != nullptr) digest->settle();
  }
};

// Frees large buffers on a second thread (returning pages to the system takes
// time proportional to their size); small ones, or without a second thread,
// are freed at once. The destructor waits until all are freed. One owner
// thread.
class BufferReleaser {
 public:
  BufferReleaser() = default;
  ~BufferReleaser();
  BufferReleaser(const BufferReleaser&) = delete;
  BufferReleaser& operator=(const BufferReleaser&) = delete;

  void release(std::vector<std::uint8_t>&& buffer);

 private:
  std::vector<std::thread> threads_;
};

}  // namespace korvane::installer::win32
