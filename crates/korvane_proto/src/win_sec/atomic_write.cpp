// SPDX-License-Identifier: Apache-2.0
#include <korvane_proto/win_sec/atomic_write.hpp>

#include <array>
#include <string>
#include <thread>

#include <korvane_proto/crypto/hex.hpp>
#include <korvane_proto/crypto/random.hpp>
#include <korvane_proto/text/utf8.hpp>

#include "win_sec/atomic_write_detail.hpp"

namespace korvane_proto::win_sec {
namespace detail {
namespace {

// The path's native form picks the check: UTF-8 bytes on POSIX, UTF-16 on Windows.
[[maybe_unused]] bool is_valid_name(std::string_view utf8) { return text::is_valid_utf8(utf8); }
// Only one of the two overloads is called on a given platform, hence the attribute on both.
[[maybe_unused]] bool is_valid_name(std::wstring_view wide) { return text::is_valid_wide(wide); }

}  // namespace

std::expected<void, ProtoError> replace_with_retries(const std::function<std::expected<void, MoveFailure>()>& attempt,
                                                     const std::function<void(std::chrono::milliseconds)>& pause) {
  IoError last;
  for (int k = 1; k <= kReplaceAttempts; ++k) {
    auto r = attempt();
    if (r) return {};
    last = std::move(r.error().error);
    if (!r.error().busy) break;
    if (pause) pause(replace_pause(k));
    else std::this_thread::sleep_for(replace_pause(k));
  }
  return std::unexpected(ProtoError(std::move(last)));
}

std::filesystem::path temporary_path(const std::filesystem::path& target, std::uint32_t pid,
                                     std::span<const std::uint8_t, 16> random) {
  const std::filesystem::path file = target.filename();
  const bool usable = !file.empty() && file != "." && file != ".." && is_valid_name(file.native());
  std::filesystem::path name = ".";
  name += usable ? file : std::filesystem::path("file");
  std::string tail = ".";
  tail += std::to_string(pid);
  tail += '.';
  tail += crypto::hex_encode(random.first<4>());
  tail += ".tmp";
  name += tail;
  const std::filesystem::path parent = target.parent_path();
  return parent.empty() ? name : parent / name;
}

std::expected<void, ProtoError> atomic_write_file_with(const std::filesystem::path& target,
                                                       std::span<const std::uint8_t> data, const RandomSource& random) {
  const std::filesystem::path parent = target.parent_path();
  if (!parent.empty()) {
    if (auto made = make_directories(parent); !made) return std::unexpected(ProtoError(std::move(made).error()));
  }

  std::array<std::uint8_t, 16> bytes{};
  // Drawn before any file exists, so a failing source leaves nothing to remove.
  if (auto r = random(bytes); !r) return std::unexpected(std::move(r).error());
  const std::filesystem::path temp = temporary_path(target, current_process_id(), bytes);

  bool created = false;
  if (auto written = write_new_file(temp, data, created); !written) {
    // Only a file this call made: after a failed exclusive create the name
    // may belong to another writer.
    if (created) remove_file_quietly(temp);
    return std::unexpected(ProtoError(std::move(written).error()));
  }
  if (auto moved = replace_file_atomic(temp, target); !moved) {
    remove_file_quietly(temp);
    return moved;
  }
  return {};
}

}  // namespace detail

std::expected<void, ProtoError> atomic_write_file(const std::filesystem::path& target,
                                                  std::span<const std::uint8_t> data) {
  return detail::atomic_write_file_with(target, data, crypto::fill_random);
}

}  // namespace korvane_proto::win_sec
