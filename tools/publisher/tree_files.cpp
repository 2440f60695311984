#include <algorithm>
#include <random>

#include "tree_files.hpp"

namespace korvane::publisher {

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
    if (attempt >= 8 || !std::filesystem::exists(tmp, ec)) return std::unexpected(r.error());
  }
  return detail::replace_with(tmp, path);
}

std::expected<void, std::string> detail::write_all(const std::filesystem::path& path,
                                                   std::span<const std::uint8_t> data, const WriteSome& write_some) {
  std::size_t done = 0;
  while (done < data.size()) {
    auto n = write_some(data.subspan(done));
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return std::unexpected(path.string() + ": the system wrote no bytes");
    done += std::min(*n, data.size() - done);
  }
  return {};
}

}  // namespace korvane::publisher
