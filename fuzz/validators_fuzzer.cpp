// SPDX-License-Identifier: Apache-2.0
// The input validators and the server-host normalisation. Input: any text.
// Beyond no crash: each identifier check agrees with a model of its rule
// (length and character set, reserved Windows names); an accepted asset path
// has the properties its rule names; a normalised host is short, has no
// upper-case letter, space or control byte, and normalises to itself (but
// where its rule splits at a further colon); an
// allowed session server URL is the official one up to case, space and
// trailing slashes.
#include <korvane_proto/crypto/hex.hpp>
#include <korvane_proto/dto/validate.hpp>

#include <algorithm>
#include <array>
#include <cctype>

#include "fuzz_support.hpp"

namespace {

namespace dto = korvane_proto::dto;

bool all_of(std::string_view s, std::string_view extra, bool upper, bool lower) {
  return std::all_of(s.begin(), s.end(), [&](char c) {
    return (c >= '0' && c <= '9') || (lower && c >= 'a' && c <= 'z') || (upper && c >= 'A' && c <= 'Z') ||
           extra.find(c) != std::string_view::npos;
  });
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool reserved_model(std::string_view name) {
  const std::string stem = lower(name.substr(0, name.find('.')));
  static constexpr std::array<std::string_view, 4> kPlain = {"con", "prn", "aux", "nul"};
  if (std::find(kPlain.begin(), kPlain.end(), stem) != kPlain.end()) return true;
  return stem.size() == 4 && (stem.starts_with("com") || stem.starts_with("lpt")) && stem[3] >= '1' && stem[3] <= '9';
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view s = korvane_fuzz::as_text(data, size);
  const std::size_t n = s.size();

  KV_FUZZ_CHECK(dto::validate_cape_id(s) == (n >= 1 && n <= 48 && all_of(s, "_", false, true)), "cape id rule");
  KV_FUZZ_CHECK(dto::validate_cosmetic_3d_id(s) == (n >= 1 && n <= 64 && all_of(s, "_-", false, true)),
                "cosmetic id rule");
  KV_FUZZ_CHECK(dto::is_windows_reserved_name(s) == reserved_model(s), "reserved Windows names");
  KV_FUZZ_CHECK(dto::validate_assets_id(s) == (n >= 1 && n <= 64 && all_of(s, "_-", true, true) && !reserved_model(s)),
                "assets id rule");
  KV_FUZZ_CHECK(dto::validate_offline_username(s) == (n >= 3 && n <= 16 && all_of(s, "_", true, true)),
                "offline user name rule");

  if (dto::validate_asset_path(s)) {
    KV_FUZZ_CHECK(n >= 1 && n <= 180 && s.front() != '/' && s.back() != '/', "an asset path's length and ends");
    KV_FUZZ_CHECK(std::none_of(s.begin(), s.end(),
                               [](char c) {
                                 const auto u = static_cast<unsigned char>(c);
                                 return u < 0x20 || u == 0x7f || std::string_view("\"*:<>?\\|").find(c) != std::string_view::npos;
                               }),
                  "an asset path has no control or forbidden character");
    std::size_t start = 0;
    while (start <= n) {
      const std::size_t end = std::min(s.find('/', start), n);
      const std::string_view seg = s.substr(start, end - start);
      KV_FUZZ_CHECK(!seg.empty() && seg != "." && seg != ".." && seg.back() != ' ' && seg.back() != '.' &&
                        !reserved_model(seg),
                    "every segment of an asset path is a plain name");
      start = end + 1;
    }
  }

  if (auto host = dto::normalize_server_host(s)) {
    KV_FUZZ_CHECK(!host->empty() && host->size() <= 128, "a normalised host is 1 to 128 bytes");
    KV_FUZZ_CHECK(std::none_of(host->begin(), host->end(),
                               [](char c) {
                                 const auto u = static_cast<unsigned char>(c);
                                 return u <= 0x20 || u == 0x7f || (c >= 'A' && c <= 'Z');
                               }),
                  "a normalised host has no upper case, space or control byte");
    // Normalising again changes nothing, except where the rule itself splits
    // again: a plain host that keeps a colon after ":25565" was dropped
    // ("a:1:25565" gives "a:1", which reads as host "a", port 1).
    const bool split_again = host->front() != '[' && host->find(':') != std::string::npos &&
                             korvane_proto::crypto::trim_unicode_whitespace(s).ends_with(":25565");
    const auto again = dto::normalize_server_host(*host);
    if (!split_again) {
      KV_FUZZ_CHECK(again && *again == *host, "a normalised host normalises to itself");
      KV_FUZZ_CHECK(!host->ends_with(":25565"), "the default port is dropped");
    }
  }

  if (dto::is_allowed_session_server_url(s)) {
    std::string_view t = korvane_proto::crypto::trim_unicode_whitespace(s);
    while (t.ends_with('/')) t.remove_suffix(1);
    KV_FUZZ_CHECK(lower(t) == lower(dto::default_session_server_url()), "an allowed URL is the official one");
  }
  return 0;
}
