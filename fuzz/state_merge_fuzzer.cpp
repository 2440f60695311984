// SPDX-License-Identifier: Apache-2.0
// The install state file merge. Input: one byte choosing the build being
// installed and its digest, then the text of "state.json". The install
// directory holds the versioned launcher of build 50 (a regular file) and,
// for build 7, a folder in its place. Beyond no crash, the result is compared
// with a simple model of the merge: which text yields a fresh document, when
// the file is kept, and that every member the installer does not manage
// (other top-level members, other branches of high_water_builds) comes
// through unchanged; the document then writes and reads back the same.
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <unistd.h>
#include <vector>

#include <nlohmann/json.hpp>

#include "fuzz_support.hpp"
#include "state.hpp"

namespace {

using nlohmann::json;
namespace fs = std::filesystem;
namespace installer = korvane::installer;

constexpr std::array<std::uint64_t, 8> kBuilds = {0, 1, 7, 42, 50, 51, std::uint64_t{1} << 63, UINT64_MAX};
constexpr std::string_view kShaA = "7d865e959b2466918c9863afca942d0fb89d7c9ac0c99bafc3749504ded97730";
constexpr std::string_view kShaB = "0000000000000000000000000000000000000000000000000000000000000000";

const fs::path& install_dir() {
  static const fs::path dir = [] {
    std::string tmpl = (fs::temp_directory_path() / "korvane-fuzz-state-XXXXXX").string();
    KV_FUZZ_CHECK(::mkdtemp(tmpl.data()) != nullptr, "a temporary install directory");
    const fs::path d = tmpl;
    fs::create_directories(d / "launcher" / "50");
    std::ofstream(d / "launcher" / "50" / "korvane-launcher.exe") << "MZ";
    fs::create_directories(d / "launcher" / "7" / "korvane-launcher.exe");
    // Removed at exit; the name outlives every static destructor.
    static const char* const name = strdup(tmpl.c_str());
    std::atexit([] {
      std::error_code ec;
      fs::remove_all(name, ec);
    });
    return d;
  }();
  return dir;
}

// The model's reading: one JSON value, no NUL or byte-order mark around it,
// containers nested fewer than kMaxStateDepth levels.
std::optional<json> model_parse(std::string_view text) {
  if (text.find('\0') != std::string_view::npos || text.starts_with("\xEF\xBB\xBF")) return std::nullopt;
  int depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (char c : text) {  // depth of the text itself (brackets outside strings)
    if (in_string) {
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > installer::kMaxStateDepth) return std::nullopt;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  json doc = json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return std::nullopt;
  return doc;
}

std::optional<std::uint64_t> model_uint(const json& obj, const char* key) {
  if (!obj.is_object() || !obj.contains(key)) return std::nullopt;
  const json& v = obj.at(key);
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0) return v.get<std::uint64_t>();
  return std::nullopt;
}

void check_fresh(const json& doc, std::uint64_t build, std::string_view sha) {
  KV_FUZZ_CHECK(doc.is_object() && doc.size() == 7, "a fresh document has its seven members");
  KV_FUZZ_CHECK(doc.at("launcher").size() == 7 && doc.at("launcher").at("active_build") == build &&
                    doc.at("launcher").at("active_sha256") == sha,
                "a fresh document names the installed build");
  KV_FUZZ_CHECK(doc.at("high_water_builds").at("launcher").at("release") == build, "fresh high water is the build");
}

// Everything of `before` but the keys in `managed` is in `after` unchanged.
void check_kept(const json& before, const json& after, std::initializer_list<const char*> managed) {
  for (const auto& item : before.items()) {
    const std::string& key = item.key();
    if (std::find_if(managed.begin(), managed.end(), [&](const char* m) { return key == m; }) != managed.end())
      continue;
    KV_FUZZ_CHECK(after.contains(key) && after.at(key) == item.value(), "a member the installer does not manage is kept");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint64_t build = kBuilds[data[0] & 7];
  const std::string_view sha = (data[0] & 8) ? kShaB : kShaA;
  const std::string_view text = korvane_fuzz::as_text(data + 1, size - 1);

  const auto result = installer::merge_state_on_install(install_dir(), text, build, sha);
  const auto before = model_parse(text);

  if (!result) {
    KV_FUZZ_CHECK(before && before->is_object(), "only a readable object can be kept as it is");
    const json& launcher = before->at("launcher");
    const auto active = model_uint(launcher, "active_build");
    // Only build 50's launcher is a regular file in the install directory.
    KV_FUZZ_CHECK(active == 50u, "the file is kept only while the active build's launcher exists");
    const bool same_sha = launcher.contains("active_sha256") && launcher.at("active_sha256") == sha;
    KV_FUZZ_CHECK(build < 50 || (build == 50 && same_sha), "the file is kept only for an older or identical build");
    return 0;
  }

  const json& doc = *result;
  if (!before || !before->is_object()) {
    check_fresh(doc, build, sha);
  } else {
    const json& old = *before;
    KV_FUZZ_CHECK(doc.is_object(), "a merge gives an object");
    check_kept(old, doc, {"install_id", "launcher", "high_water_builds"});
    for (const auto& item : doc.items()) {
      const std::string& key = item.key();
      KV_FUZZ_CHECK(old.contains(key) || key == "install_id" || key == "launcher" || key == "high_water_builds",
                    "a merge adds no member but those it manages");
    }
    const bool id_kept = old.contains("install_id") && old.at("install_id").is_string() &&
                         !old.at("install_id").get_ref<const std::string&>().empty();
    if (id_kept) KV_FUZZ_CHECK(doc.at("install_id") == old.at("install_id"), "a non-empty install_id is kept");
    else KV_FUZZ_CHECK(doc.at("install_id").is_string() &&
                            doc.at("install_id").get_ref<const std::string&>().size() == 36, "a new install_id");

    const json launcher = doc.at("launcher");
    KV_FUZZ_CHECK(launcher.size() == 8 && launcher.at("active_build") == build &&
                      launcher.at("previous_good_build") == build && launcher.at("active_sha256") == sha &&
                      launcher.at("pending_build").is_null() && launcher.at("pending_channel").is_null() &&
                      launcher.at("pending_sha256").is_null() && launcher.at("pending_attempts") == 0u &&
                      launcher.at("failed_builds") == json::array(),
                  "a merge rewrites launcher whole");

    const json& hw = doc.at("high_water_builds");
    std::uint64_t high = build;
    if (old.contains("high_water_builds") && old.at("high_water_builds").is_object()) {
      const json& old_hw = old.at("high_water_builds");
      check_kept(old_hw, hw, {"launcher"});
      KV_FUZZ_CHECK(hw.size() == old_hw.size() + (old_hw.contains("launcher") ? 0 : 1), "high water adds only launcher");
      if (old_hw.contains("launcher") && old_hw.at("launcher").is_object()) {
        check_kept(old_hw.at("launcher"), hw.at("launcher"), {"release"});
        if (const auto r = model_uint(old_hw.at("launcher"), "release")) high = std::max(high, *r);
      }
    }
    KV_FUZZ_CHECK(hw.at("launcher").at("release") == high, "the high water mark is the larger build");
  }

  const auto written = installer::serialize_state(doc);
  KV_FUZZ_CHECK(written.has_value(), "a merged document writes");
  const json back = json::parse(*written, nullptr, /*allow_exceptions=*/false);
  KV_FUZZ_CHECK(!back.is_discarded() && back == doc, "the written file reads back to the document");
  return 0;
}
