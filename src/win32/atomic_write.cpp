// SPDX-License-Identifier: Apache-2.0
// The portable algorithm of atomic_write_file over the backend primitives
// declared in atomic_write_detail.hpp.
#include <string>
#include <system_error>
#include <thread>
#include <type_traits>

#include <korvane_proto/crypto/hex.hpp>
#include <korvane_proto/result.hpp>
#include <korvane_proto/text/utf8.hpp>

#include "win32/atomic_write.hpp"
#include "win32/atomic_write_detail.hpp"
#include "win32/file_io.hpp"

namespace korvane::installer::win32 {

namespace detail {

// Replaces a file by writing the new content under a temporary name and renaming that over the
// target. atomic_write_file creates the parent folders, takes a name from temporary_path, hands
// the data to write_flushed and then drives rename_over through rename_with_retries. The order
// matters: the target is touched only by the rename, once the content is flushed.
// remove_stale_temporaries works backwards from the names in the folder, so is_temporary_suffix
// must accept exactly the form that temporary_path builds, and the two have to change together.
std::expected<void, IoError> rename_with_retries(
    const std::function<std::expected<void, RenameFailure>()>& attempt,
    const std::function<void(std::chrono::milliseconds)>& pause) {
  IoError last;
  for (int k = 1; k <= kRenameAttempts; ++k) {
    auto r = attempt();
    if (r) return {};
    last = std::move(r.error().error);
    if (!r.error().busy) break;
    // An empty `pause`, the default, falls through to a real sleep; a test can pass its own
    // function and run without waiting.
    if (pause) pause(rename_pause(k));
    else std::this_thread::sleep_for(rename_pause(k));
  }
  return std::unexpected(std::move(last));
}

bool is_valid_utf16(std::wstring_view s) { return korvane_proto::text::is_valid_wide(s); }

namespace {

// The path's native form picks the check: UTF-8 bytes on POSIX, UTF-16 on Windows.
template <class Str>
bool is_valid_name(const Str& name) {
  if constexpr (std::is_same_v<typename Str::value_type, char>) return korvane_proto::text::is_valid_utf8(name);
  else return is_valid_utf16(name);
}

// ".tmp.{decimal pid}.{32 lower-case hex digits}", in either character type.
template <class Char>
bool is_temporary_suffix(std::basic_string_view<Char> s) {
  constexpr std::string_view kTmp = ".tmp.";
  // Keeps the indexing in the loop below inside the string.
  if (s.size() < kTmp.size()) return false;
  for (std::size_t i = 0; i < kTmp.size(); ++i)
    if (s[i] != static_cast<Char>(kTmp[i])) return false;
  s.remove_prefix(kTmp.size());
  std::size_t digits = 0;
  while (digits < s.size() && s[digits] >= Char('0') && s[digits] <= Char('9')) ++digits;
  // The size test comes before s[digits], as a name may end with its digits: "12" leaves digits ==
  // 2 with nothing to read.
  if (digits == 0 || digits >= s.size() || s[digits] != Char('.')) return false;
  s.remove_prefix(digits + 1);
  if (s.size() != 32) return false;
  for (const Char c : s)
    if (!((c >= Char('0') && c <= Char('9')) || (c >= Char('a') && c <= Char('f')))) return false;
  return true;
}

}  // namespace

std::filesystem::path temporary_path(const std::filesystem::path& target, std::uint32_t pid, const Random16& random) {
  const std::filesystem::path file = target.filename();
  const bool special = file == "." || file == "..";
  std::filesystem::path name = "payload";
  if (!file.empty() && !special && is_valid_name(file.native())) name = file;
  // 16 random bytes encode to 32 digits, the length is_temporary_suffix demands.
  name += ".tmp." + std::to_string(pid) + "." + korvane_proto::crypto::hex_encode(random);
  // replace_filename would drop the dots and turn "dir/.." into a name in "dir", so here the name
  // is appended instead.
  if (special) return target / name;
  std::filesystem::path temp = target;
  temp.replace_filename(name);
  return temp;
}

bool is_temporary_name_of(const std::filesystem::path& file, const std::filesystem::path& name) {
  using Char = std::filesystem::path::value_type;
  const std::basic_string_view<Char> f = file.native();
  const std::basic_string_view<Char> n = name.native();
  // Every string starts with an empty one, so without the first test an empty `name` would claim
  // other targets' bare suffixes.
  return !n.empty() && f.starts_with(n) && is_temporary_suffix(f.substr(n.size()));
}

}  // namespace detail

std::expected<void, IoError> atomic_write_file(const std::filesystem::path& target,
                                               std::span<const std::uint8_t> data, FileMode mode) {
  const std::filesystem::path parent = target.parent_path();
  // A bare file name has an empty parent and needs no folder.
  if (!parent.empty()) KV_TRY_VOID(win32::create_directories(parent));

  // random_16_bytes: the OS source, or the clock and process id if it fails.
  const std::filesystem::path temp = detail::temporary_path(target, current_process_id(), random_16_bytes());
  KV_TRY_VOID(detail::write_flushed(temp, data, mode));  // on failure the temporary file is left for inspection

  auto renamed = detail::rename_with_retries([&] { return detail::rename_over(temp, target); });
  if (!renamed) {
    (void)win32::remove_file(temp);  // a failure to delete changes nothing for the caller
    return renamed;
  }
  return {};
}

void remove_stale_temporaries(const std::filesystem::path& target) {
  const std::filesystem::path name = target.filename();
  const std::filesystem::path parent = target.parent_path();
  std::error_code ec;
  // The error_code forms do not throw; a folder that cannot be opened gives the end iterator, and
  // an error while stepping ends the loop.
  for (std::filesystem::directory_iterator it(parent.empty() ? "." : parent, ec), end; !ec && it != end;
       it.increment(ec)) {
    std::error_code type_ec;
    // is_regular_file follows links, so a link to a regular file passes it and needs the second
    // test to be skipped.
    if (!it->is_regular_file(type_ec) || it->is_symlink(type_ec)) continue;
    if (detail::is_temporary_name_of(it->path().filename(), name)) (void)win32::remove_file(it->path());
  }
}

}  // namespace korvane::installer::win32
