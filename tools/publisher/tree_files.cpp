// SPDX-License-Identifier: Apache-2.0
#include <algorithm>
#include <random>
#include <thread>

#include <korvane_proto/result.hpp>

#include "tree_files.hpp"

namespace korvane::publisher {

// Writes, reads and locks files on top of per-platform primitives in detail, handing failures back
// as strings. Writing fills a temporary file beside the target through create_public_file, then
// replace_with renames it over the path. Both readers pull bytes from a detail::InputFile until a
// read gives 0, one into a growing vector, the other into a fixed wiping buffer. TreeLock polls
// try_lock_file and remembers the folders it found missing; its destructor unlocks before removing
// them, because the lock file sits inside. The platform writers pass their single write calls to
// write_all, which loops over them.
std::expected<void, std::string> write_atomically(const std::filesystem::path& path,
                                                  std::span<const std::uint8_t> data) {
  std::error_code ec;
  if (path.has_parent_path()) {
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) return std::unexpected(path.parent_path().string() + ": " + ec.message());
  }
  // A dot-prefixed random name: never one of the tree's resource names.
  std::random_device rd;
  std::filesystem::path tmp;
  for (int attempt = 0;; ++attempt) {
    std::string name = ".";
    name += path.filename().string();
    name += ".tmp-" + std::to_string(rd()) + std::to_string(rd());
    tmp = path.parent_path() / name;
    auto r = create_public_file(tmp, data);
    if (r) break;
    // Only a name that is already taken earns a new random one; if nothing exists at tmp, the
    // error has another cause and is returned at once. Attempts 0 to 8 make nine tries at most.
    if (attempt >= 8 || !std::filesystem::exists(tmp, ec)) return std::unexpected(r.error());
  }
  return detail::replace_with(tmp, path);
}

std::expected<std::vector<std::uint8_t>, std::string> read_whole_file(const std::filesystem::path& path,
                                                                      std::uint64_t max_bytes) {
  KV_TRY(detail::InputFile file, detail::InputFile::open(path));
  // Read straight into the result: no staging buffer.
  constexpr std::size_t kStep = 65536;
  std::vector<std::uint8_t> out;
  for (;;) {
    const std::size_t at = out.size();
    out.resize(at + kStep);
    KV_TRY(const std::size_t n, file.read_some(std::span(out).subspan(at)));
    // Trimmed to what arrived, so the size is the exact byte count for the check below and the
    // offset of the next read.
    out.resize(at + n);
    // Checked after each read, so an oversized file is dropped within one step past the limit,
    // while one of exactly max_bytes passes.
    if (out.size() > max_bytes)
      return std::unexpected(path.string() + ": larger than " + std::to_string(max_bytes) + " bytes");
    if (n == 0) return out;
  }
}

std::expected<SecretFile, std::string> read_secret_file(const std::filesystem::path& path) {
  constexpr std::size_t kMax = 4096;
  KV_TRY(detail::InputFile file, detail::InputFile::open_stream(path));
  // Straight into the wiping container: a staging buffer would be one more
  // copy of the seed to wipe. One spare byte tells "at the limit" from "over it".
  korvane_proto::crypto::SecretBytes buf(kMax + 1);
  std::size_t got = 0;
  // One read may give fewer bytes than asked, so this goes on until the end of input or a full
  // buffer.
  while (got < buf.size()) {
    KV_TRY(const std::size_t n, file.read_some(buf.span().subspan(got)));
    if (n == 0) break;
    got += n;
  }
  if (got > kMax) return std::unexpected(path.string() + ": too large for a key file");
  SecretFile out{korvane_proto::crypto::SecretBytes::copy_of(buf.span().first(got)), std::nullopt};
  // Asked of the open file rather than the path, so the answer is about the file the bytes came
  // from.
  out.problem = file.key_file_problem();
  return out;
}

std::expected<TreeLock, std::string> TreeLock::acquire(const std::filesystem::path& tree,
                                                     std::chrono::milliseconds timeout,
                                                     const std::function<void()>& on_wait) {
  namespace fs = std::filesystem;
  const fs::path path = tree / kFileName;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::vector<fs::path> created;
  bool waiting = false;
  for (;;) {
    // A refused publish removes the folders it made, so they are made again each time.
    std::error_code ec;
    std::vector<fs::path> missing;
    // Must run before the folders are created. With only "a" present, tree a/b/c records a/b/c,
    // then a/b. A root is its own parent, hence the break.
    for (fs::path p = tree; !p.empty() && fs::symlink_status(p, ec).type() == fs::file_type::not_found;
         p = p.parent_path()) {
      missing.push_back(p);
      if (p == p.parent_path()) break;
    }
    if (!fs::create_directories(tree, ec) && ec) return std::unexpected(tree.string() + ": " + ec.message());
    for (const auto& p : missing)
      if (std::find(created.begin(), created.end(), p) == created.end()) created.push_back(p);
    KV_TRY(const auto handle, detail::try_lock_file(path));
    if (handle) {
      // A child's path is longer than its parent's, so the longest first gives the order the
      // destructor needs.
      std::sort(created.begin(), created.end(), [](const fs::path& a, const fs::path& b) {
        return a.native().size() > b.native().size();
      });
      return TreeLock(path, *handle, std::move(created));
    }
    // Tested after an attempt, so a zero timeout still tries once.
    if (std::chrono::steady_clock::now() >= deadline)
      return std::unexpected("another publish into " + tree.string() + " still holds its lock (" + path.string() +
                             ") after " +
                             std::to_string(std::chrono::duration_cast<std::chrono::seconds>(timeout).count()) +
                             " s; try again when it has finished, or give a longer --lock-timeout");
    if (!waiting && on_wait) on_wait();
    waiting = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

TreeLock::~TreeLock() {
  // A moved-from lock owns nothing and must not remove the new owner's file or folders.
  if (handle_ == -1) return;
  detail::unlock_file(path_, handle_);
  std::error_code ec;
  for (const auto& dir : created_)
    if (!std::filesystem::remove(dir, ec)) break;  // not empty: it holds a tree now
}

std::expected<void, std::string> detail::write_all(const std::filesystem::path& path,
                                                   std::span<const std::uint8_t> data, const WriteSome& write_some) {
  std::size_t done = 0;
  while (done < data.size()) {
    auto n = write_some(data.subspan(done));
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return std::unexpected(path.string() + ": the system wrote no bytes");
    // Capped so that a count larger than the chunk cannot push done past the end of data.
    done += std::min(*n, data.size() - done);
  }
  return {};
}

}  // namespace korvane::publisher
