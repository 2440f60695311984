// SPDX-License-Identifier: Apache-2.0
#include <korvane_proto/win_sec/machine.hpp>

#include <cstdint>
#include <vector>

#include <korvane_proto/crypto/hex.hpp>
#include <korvane_proto/crypto/sha256.hpp>
#include <korvane_proto/deployment.hpp>

namespace korvane_proto::win_sec {
namespace {

// An unsigned 32-bit decimal with an optional leading '+'; nothing else.
std::optional<std::uint32_t> parse_build(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (const char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
    // Checked after each digit, so v fits 32 bits before the next multiplication and the 64-bit
    // sum cannot wrap, however long the input.
    if (v > 0xFFFFFFFFull) return std::nullopt;
  }
  return static_cast<std::uint32_t>(v);
}

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  std::string out;
  std::size_t at = 0;
  // The search resumes after the match in the source text, so inserted text is never scanned
  // again. `from` must not be empty, or the loop would not advance.
  for (std::size_t hit; (hit = text.find(from, at)) != std::string::npos; at = hit + from.size()) {
    out.append(text, at, hit - at);
    out.append(to);
  }
  out.append(text, at, std::string::npos);
  return out;
}

}  // namespace

std::string format_windows_os_version(std::string_view product, std::string_view display, std::string_view build) {
  std::string name(crypto::trim_unicode_whitespace(product));
  const std::string_view disp = crypto::trim_unicode_whitespace(display);
  const std::string_view bld = crypto::trim_unicode_whitespace(build);
  if (name.empty()) name = "Windows";
  // Windows 11 still calls itself "Windows 10" in ProductName; its builds start at 22000.
  if (const auto number = parse_build(bld); number && *number >= 22000) name = replace_all(name, "Windows 10", "Windows 11");
  // Without a build the display version is dropped too: "Windows 10 Pro" with "22H2" gives just
  // "Windows 10 Pro".
  if (bld.empty()) return name;
  std::string out = name;
  if (!disp.empty()) {
    out += ' ';
    out += disp;
  }
  out += " (Build ";
  out += bld;
  out += ')';
  return out;
}

std::string compute_machine_fp_hash_from_raw(std::string_view raw) {
  const std::string_view id = crypto::trim_unicode_whitespace(raw);
  std::vector<std::uint8_t> input;
  input.reserve(deployment::kMachineFpPrefix.size() + id.size());
  input.insert(input.end(), deployment::kMachineFpPrefix.begin(), deployment::kMachineFpPrefix.end());
  for (const char ch : id) {
    const auto c = static_cast<unsigned char>(ch);
    // Only A to Z change; the bytes of multi-byte UTF-8 characters pass through, so the digest
    // does not depend on the locale.
    input.push_back(c >= 'A' && c <= 'Z' ? static_cast<std::uint8_t>(c + ('a' - 'A')) : c);
  }
  return crypto::sha256_hex(input);
}

std::string compute_machine_fp_hash(std::string_view fallback) {
  const std::optional<std::string> guid = read_machine_guid();
  // The view borrows from guid, which outlives the call.
  return compute_machine_fp_hash_from_raw(guid ? std::string_view(*guid) : fallback);
}

}  // namespace korvane_proto::win_sec
