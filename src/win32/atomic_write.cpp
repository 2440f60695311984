#include <string>
#include <thread>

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

bool is_valid_unicode(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    const std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    if (len == 0 || i + len > s.size()) return false;
    std::uint32_t cp = c & (0x7Fu >> len);
    for (std::size_t k = 1; k < len; ++k) {
      const auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3Fu);
    }
    static constexpr std::uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (len > 1 && (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))) return false;
    i += len;
  }
  return true;
}

bool is_valid_unicode(std::wstring_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto u = static_cast<std::uint32_t>(s[i]);
    // Surrogate pairs exist only where wchar_t is UTF-16 (Windows).
    if (sizeof(wchar_t) == 2 && u >= 0xD800 && u <= 0xDBFF) {
      if (i + 1 >= s.size()) return false;
      const auto next = static_cast<std::uint32_t>(s[i + 1]);
      if (next < 0xDC00 || next > 0xDFFF) return false;
      ++i;
    } else if ((u >= 0xD800 && u <= 0xDFFF) || u > 0x10FFFF) {
      return false;
    }
  }
  return true;
}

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
