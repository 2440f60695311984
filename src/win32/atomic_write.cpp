#include <string>
#include <thread>

#include <korvane_proto/text/utf8.hpp>

#include "win32/atomic_write_detail.hpp"

namespace korvane::installer::win32::detail {

std::expected<void, IoError> rename_with_retries(
    const std::function<std::expected<void, RenameFailure>()>& attempt,
    const std::function<void(std::chrono::milliseconds)>& pause) {
  IoError last;
  for (int k = 1; k <= kRenameAttempts; ++k) {
    auto r = attempt();
    if (r) return {};
    last = std::move(r.error().error);
    if (!r.error().busy) break;
    if (pause) pause(rename_pause(k));
    else std::this_thread::sleep_for(rename_pause(k));
  }
  return std::unexpected(std::move(last));
}

bool is_valid_unicode(std::string_view utf8) { return korvane_proto::text::is_valid_utf8(utf8); }

bool is_valid_unicode(std::wstring_view wide) { return korvane_proto::text::is_valid_wide(wide); }

std::filesystem::path temporary_path(const std::filesystem::path& target, std::uint32_t pid, const Random16& random) {
  const std::filesystem::path file = target.filename();
  const bool special = file == "." || file == "..";
  std::filesystem::path name = "payload";
  if (!file.empty() && !special && is_valid_unicode(file.native())) name = file;
  name += ".tmp." + std::to_string(pid) + "." + hex_lower(random);
  if (special) return target / name;
  std::filesystem::path temp = target;
  temp.replace_filename(name);
  return temp;
}

}  // namespace korvane::installer::win32::detail
