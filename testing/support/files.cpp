// SPDX-License-Identifier: Apache-2.0
#include <atomic>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

#include "support/process.hpp"

namespace korvane::testing {

TempDir::TempDir() {
  std::random_device rd;
  const auto base = std::filesystem::temp_directory_path();
  for (int attempt = 0;; ++attempt) {
    auto candidate = base / ("korvane-test-" + std::to_string(rd()) + std::to_string(rd()));
    std::error_code ec;
    // A folder that already exists gives false with ec clear, so true means this object created
    // the folder and may delete it.
    if (std::filesystem::create_directory(candidate, ec)) {
      path_ = candidate;
      return;
    }
    // A name taken by chance is tried again; anything else is a broken setup.
    if (ec || attempt == 100)
      throw std::runtime_error("cannot create a temporary folder in " + base.string() + ": " + ec.message());
  }
}

TempDir::~TempDir() {
  std::error_code ec;
  // Tests may leave read-only folders behind; make them writable first.
  for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    // Comes before the increment, which is what descends into this folder.
    std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ec);
  }
  std::filesystem::remove_all(path_, ec);
}

std::optional<std::string> try_read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream s;
  // An empty file sets failbit on s, not on in, so it still reads as "".
  s << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return s.str();
}

std::string read_file(const std::filesystem::path& p) {
  auto text = try_read_file(p);
  if (!text) throw std::runtime_error("cannot read " + p.string());
  return std::move(*text);
}

std::set<std::string> entries(const std::filesystem::path& dir) {
  std::set<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

void write_file(const std::filesystem::path& p, std::string_view content) {
  // A bare file name has an empty parent, which create_directories would reject.
  if (p.has_parent_path()) std::filesystem::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  // Closing flushes the buffer, so a late write error shows in the check below.
  out.close();
  if (!out) throw std::runtime_error("cannot write " + p.string());
}

}  // namespace korvane::testing
