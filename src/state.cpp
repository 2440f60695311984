// SPDX-License-Identifier: Apache-2.0
#include "state.hpp"

#include <algorithm>
#include <array>
#include <exception>
#include <span>
#include <system_error>
#include <utility>
#include <vector>

#include "korvane_proto/result.hpp"
#include "win32/atomic_write.hpp"
#include "win32/file_io.hpp"
#include "win32/shell.hpp"

namespace korvane::installer {

std::filesystem::path versioned_relative(std::uint64_t build) {
  return std::filesystem::path("launcher") / std::to_string(build) / "korvane-launcher.exe";
}

namespace {

using nlohmann::json;

constexpr const char* kBootstrapCacheFile = "bootstrap_cache.json";

json channels(std::uint64_t release, std::uint64_t nightly) {
  return json{{"release", release}, {"nightly", nightly}};
}

// The eight members a merge writes; a fresh document has all but
// pending_channel.
json launcher_record(std::uint64_t build, std::string_view sha, bool with_pending_channel) {
  json launcher{
      {"active_build", build},
      {"active_sha256", std::string(sha)},
      {"previous_good_build", build},
      {"pending_build", nullptr},
      {"pending_sha256", nullptr},
      {"pending_attempts", std::uint64_t{0}},
      {"failed_builds", json::array()},
  };
  if (with_pending_channel) launcher["pending_channel"] = nullptr;
  return launcher;
}

// `obj`[key] when `obj` is an object holding `key`, else null.
const json* member(const json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  const auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

// Only integers count: 42.0, "42", -1 and integers beyond 64 bits (which the
// reader holds as floating point) do not.
std::optional<std::uint64_t> non_negative_integer(const json* v) {
  if (v == nullptr) return std::nullopt;
  if (v->is_number_unsigned()) return v->get<std::uint64_t>();
  if (v->is_number_integer()) {
    const auto i = v->get<std::int64_t>();
    if (i >= 0) return static_cast<std::uint64_t>(i);
  }
  return std::nullopt;
}

// One JSON value with optional whitespace around it, or nothing.
std::optional<json> parse_state_text(std::string_view text) {
  // The reader takes a NUL byte for the end of input and skips a leading
  // byte-order mark; neither is allowed around a JSON value, and a NUL cannot
  // occur inside one.
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  if (text.starts_with("\xEF\xBB\xBF")) return std::nullopt;

  bool too_deep = false;
  const json::parser_callback_t limit_depth = [&too_deep](int depth, json::parse_event_t event, json&) {
    if ((event == json::parse_event_t::object_start || event == json::parse_event_t::array_start) &&
        depth >= kMaxStateDepth) {
      too_deep = true;
      return false;  // do not build what will be thrown away
    }
    return true;
  };
  // Without exceptions: an error yields a discarded value. Duplicate keys:
  // the later occurrence replaces the earlier one.
  json doc = json::parse(text, limit_depth, /*allow_exceptions=*/false);
  if (doc.is_discarded() || too_deep) return std::nullopt;
  return doc;
}

// Whether containers nest deeper than kMaxStateDepth, found without
// recursion so that no document can exhaust the stack here (the writer
// recurses).
bool too_deep(const json& doc) {
  std::vector<std::pair<const json*, int>> todo{{&doc, 0}};
  while (!todo.empty()) {
    const auto [v, depth] = todo.back();
    todo.pop_back();
    if (!v->is_structured()) continue;
    if (depth >= kMaxStateDepth) return true;
    for (const json& child : *v) todo.emplace_back(&child, depth + 1);
  }
  return false;
}

// The text of a writer exception without its "[json.exception.type_error.316] " tag.
std::string writer_error_text(const json::exception& e) {
  std::string_view text = e.what();
  if (text.starts_with("[json.exception.")) {
    if (const auto end = text.find("] "); end != std::string_view::npos) text.remove_prefix(end + 2);
  }
  return std::string(text);
}

}  // namespace

json build_initial_state(std::uint64_t build, std::string_view sha) {
  return json{
      {"schema_version", std::uint64_t{1}},
      {"install_id", win32::generate_uuid_v4()},
      {"revoked_kids", json::array()},
      {"high_water_builds", {{"launcher", channels(build, 0)}, {"client", channels(0, 0)}}},
      {"last_known_min_builds", {{"launcher", channels(0, 0)}, {"client", channels(0, 0)}}},
      {"launcher", launcher_record(build, sha, /*with_pending_channel=*/false)},
      {"client", json::object()},
  };
}

std::optional<json> merge_state_on_install(const std::filesystem::path& dir, std::string_view existing,
                                           std::uint64_t build, std::string_view sha) {
  std::optional<json> parsed = parse_state_text(existing);
  if (!parsed) return build_initial_state(build, sha);
  json& doc = *parsed;

  std::uint64_t active = 0;
  std::string active_sha;
  if (const json* launcher = member(doc, "launcher"); launcher != nullptr && launcher->is_object()) {
    active = non_negative_integer(member(*launcher, "active_build")).value_or(0);
    if (const json* s = member(*launcher, "active_sha256"); s != nullptr && s->is_string())
      active_sha = s->get<std::string>();
  }
  if (active != 0) {
    // Keep a newer or identical active build only while its executable is
    // still there; a vanished one is replaced by what is being installed.
    std::error_code ec;
    const bool present =
        std::filesystem::is_regular_file(dir / versioned_relative(active), ec);
    if (present && (build < active || (build == active && sha == active_sha))) return std::nullopt;
  }

  if (!doc.is_object()) return build_initial_state(build, sha);

  const json* id = member(doc, "install_id");
  if (id == nullptr || !id->is_string() || id->get_ref<const std::string&>().empty())
    doc["install_id"] = win32::generate_uuid_v4();

  // Earlier pending, attempt and failure records are dropped with the rest.
  doc["launcher"] = launcher_record(build, sha, /*with_pending_channel=*/true);

  std::uint64_t high = build;
  if (const json* hw = member(doc, "high_water_builds"))
    if (const json* launcher = member(*hw, "launcher"))
      if (const auto release = non_negative_integer(member(*launcher, "release"))) high = std::max(high, *release);
  json& hw = doc["high_water_builds"];
  if (!hw.is_object()) hw = json::object();
  json& hw_launcher = hw["launcher"];
  if (!hw_launcher.is_object()) hw_launcher = json::object();
  hw_launcher["release"] = high;

  return std::move(doc);
}

std::expected<std::string, std::string> serialize_state(const json& doc) {
  constexpr std::string_view kPrefix = "Failed to serialize state.json: ";
  if (too_deep(doc))
    return std::unexpected(std::string(kPrefix) + "nesting deeper than " + std::to_string(kMaxStateDepth) + " levels");
  try {
    // Strict: a string or key that is not valid UTF-8 throws type_error 316,
    // whose text names the first offending byte.
    return doc.dump(2, ' ', /*ensure_ascii=*/false, json::error_handler_t::strict);
  } catch (const json::exception& e) {
    return std::unexpected(std::string(kPrefix) + writer_error_text(e));
  } catch (const std::exception& e) {
    return std::unexpected(std::string(kPrefix) + e.what());
  }
}

std::expected<void, std::string> run_state_step(const std::filesystem::path& dir, std::uint64_t build,
                                                std::string_view sha) {
  const std::filesystem::path state_path = dir / kStateFileName;

  std::optional<json> doc;
  std::error_code ec;
  const auto status = std::filesystem::status(state_path, ec);
  if (ec || !std::filesystem::exists(status)) {
    doc = build_initial_state(build, sha);
  } else if (auto bytes = win32::read_file_bytes(state_path); !bytes) {
    doc = build_initial_state(build, sha);
  } else {
    const std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
    doc = merge_state_on_install(dir, text, build, sha);
  }

  if (doc) {
    KV_TRY(const std::string text, serialize_state(*doc));
    KV_TRY_VOID(win32::atomic_write_file(state_path,
                                         std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size())),
                "Failed to write state.json: ");
  }

  // Removed on every install that got this far; not found or any other
  // failure changes nothing.
  (void)win32::remove_file(dir / kBootstrapCacheFile);
  return {};
}

}  // namespace korvane::installer
