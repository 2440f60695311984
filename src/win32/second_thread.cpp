// SPDX-License-Identifier: Apache-2.0
#include "win32/second_thread.hpp"

#include <atomic>
#include <system_error>
#include <utility>

#include "win32/cpu_count.hpp"

namespace korvane::installer::win32 {
namespace {

std::atomic<SecondThread> g_policy{SecondThread::Auto};

// Below this a thread's start costs about what it could save.
constexpr std::size_t kThreadMin = std::size_t{1} << 20;

}  // namespace

void set_second_thread_policy(SecondThread policy) noexcept { g_policy.store(policy); }

bool second_thread_helps(std::size_t bytes) noexcept {
  switch (g_policy.load()) {
    case SecondThread::Always:
      return true;
    case SecondThread::Never:
      return false;
    case SecondThread::Auto:
      break;
  }
  return bytes >= kThreadMin && usable_processor_count() >= 2;
}

TrailingDigest::TrailingDigest(std::size_t expected_size) {
  // Otherwise (a size not known, or small) decided again once enough has
  // been appended.
  if (second_thread_helps(expected_size)) start();
}

void TrailingDigest::start() {
  decided_ = true;
  try {
    thread_ = std::thread([this] { run(); });
  } catch (const std::system_error&) {
    // No thread to be had: the digest is computed inline.
  }
}

TrailingDigest::~TrailingDigest() {
  if (!thread_.joinable()) return;
  {
    // Nothing more is hashed: the bytes may be gone once this returns.
    std::lock_guard lock(m_);
    abandon_ = true;
  }
  work_.notify_one();
  thread_.join();
}

void TrailingDigest::run() {
  std::unique_lock lock(m_);
  for (;;) {
    waiting_ = true;
    work_.wait(lock, [&] {
      const std::size_t ready = published_ - hashed_;
      return ready >= kStep || (ready > 0 && flush_) || stop_ || abandon_;
    });
    waiting_ = false;
    if (abandon_) return;
    const std::size_t ready = published_ - hashed_;
    if (ready == 0) {
      if (stop_) return;
      continue;
    }
    const std::size_t n = ready < kStep ? ready : kStep;
    const std::uint8_t* from = base_ + hashed_;
    lock.unlock();
    hasher_.update({from, n});
    lock.lock();
    hashed_ += n;
    if (hashed_ == published_) idle_.notify_one();
  }
}

void TrailingDigest::append(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return;
  if (!thread_.joinable()) {
    hasher_.update(bytes);
    if (!decided_ && (inline_bytes_ += bytes.size()) >= kThreadMin) {
      decided_ = true;
      if (second_thread_helps(inline_bytes_)) start();
    }
    return;
  }
  std::unique_lock lock(m_);
  if (base_ == nullptr || bytes.data() != base_ + published_) {
    // Not where the last bytes ended: the thread finishes that region first.
    drain(lock);
    base_ = bytes.data();
    published_ = hashed_ = 0;
  }
  published_ += bytes.size();
  if (waiting_ && published_ - hashed_ >= kStep) work_.notify_one();
}

void TrailingDigest::drain(std::unique_lock<std::mutex>& lock) {
  if (hashed_ == published_) return;
  flush_ = true;
  work_.notify_one();
  idle_.wait(lock, [&] { return hashed_ == published_; });
  flush_ = false;
}

void TrailingDigest::settle() {
  if (!thread_.joinable()) return;
  std::unique_lock lock(m_);
  drain(lock);
  base_ = nullptr;
  published_ = hashed_ = 0;
}

void TrailingDigest::append_now(std::span<const std::uint8_t> bytes) {
  // Once settled the thread touches the hasher no more until the next append.
  settle();
  hasher_.update(bytes);
  inline_bytes_ += bytes.size();
}

korvane_proto::crypto::Sha256Digest TrailingDigest::finish() {
  settle();
  if (thread_.joinable()) {
    {
      std::lock_guard lock(m_);
      stop_ = true;
    }
    work_.notify_one();
    thread_.join();
  }
  return hasher_.finish();
}

BufferReleaser::~BufferReleaser() {
  for (std::thread& t : threads_) t.join();
}

void BufferReleaser::release(std::vector<std::uint8_t>&& buffer) {
  std::vector<std::uint8_t> owned = std::move(buffer);
  constexpr std::size_t kReleaseMin = std::size_t{8} << 20;
  if (owned.capacity() < kReleaseMin || !second_thread_helps(owned.capacity())) return;
  try {
    threads_.reserve(threads_.size() + 1);
    threads_.emplace_back([b = std::move(owned)]() mutable { std::vector<std::uint8_t>().swap(b); });
  } catch (const std::exception&) {
    // No thread: `owned` (or what is left of it) is freed here.
  }
}

}  // namespace korvane::installer::win32
