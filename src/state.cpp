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

std::string hex_byte(unsigned char b) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  return {kDigits[b >> 4], kDigits[b & 0xF]};
}

// Strict UTF-8 (no overlong forms, surrogates or values above U+10FFFF); the
// error names the first offending byte.
std::optional<std::string> utf8_error(std::string_view s) {
  std::size_t pending = 0;  // continuation bytes still expected
  unsigned char lo = 0x80, hi = 0xBF;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (pending == 0) {
      if (b < 0x80) continue;
      if (b >= 0xC2 && b <= 0xDF) {
        pending = 1, lo = 0x80, hi = 0xBF;
      } else if (b == 0xE0) {
        pending = 2, lo = 0xA0, hi = 0xBF;
      } else if (b == 0xED) {
        pending = 2, lo = 0x80, hi = 0x9F;
      } else if (b >= 0xE1 && b <= 0xEF) {
        pending = 2, lo = 0x80, hi = 0xBF;
      } else if (b == 0xF0) {
        pending = 3, lo = 0x90, hi = 0xBF;
      } else if (b >= 0xF1 && b <= 0xF3) {
        pending = 3, lo = 0x80, hi = 0xBF;
      } else if (b == 0xF4) {
        pending = 3, lo = 0x80, hi = 0x8F;
      } else {
        return "invalid UTF-8 byte at index " + std::to_string(i) + ": 0x" + hex_byte(b);
      }
    } else {
      if (b < lo || b > hi) return "invalid UTF-8 byte at index " + std::to_string(i) + ": 0x" + hex_byte(b);
      lo = 0x80, hi = 0xBF;
      --pending;
    }
  }
  if (pending != 0) return "incomplete UTF-8 string; last byte: 0x" + hex_byte(static_cast<unsigned char>(s.back()));
  return std::nullopt;
}

// Everything the writer could refuse, found without recursion so that no
// document can exhaust the stack here.
std::optional<std::string> unwritable(const json& doc) {
  std::vector<std::pair<const json*, int>> todo{{&doc, 0}};
  while (!todo.empty()) {
    const auto [v, depth] = todo.back();
    todo.pop_back();
    if (v->is_string()) {
      if (auto e = utf8_error(v->get_ref<const std::string&>())) return e;
    } else if (v->is_object() || v->is_array()) {
      if (depth >= kMaxStateDepth) return "nesting deeper than " + std::to_string(kMaxStateDepth) + " levels";
      for (auto it = v->begin(); it != v->end(); ++it) {
        if (v->is_object()) {
          if (auto e = utf8_error(it.key())) return e;
        }
        todo.emplace_back(&*it, depth + 1);
      }
    }
  }
  return std::nullopt;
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
        std::filesystem::is_regular_file(dir / "launcher" / std::to_string(active) / "korvane-launcher.exe", ec);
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
  try {
    if (auto e = unwritable(doc)) return std::unexpected("Failed to serialize state.json: " + *e);
    // Every string was checked above, so the handler never has to act; the
    // library's own strict mode would abort, as it is built without exceptions.
    return doc.dump(2, ' ', /*ensure_ascii=*/false, json::error_handler_t::replace);
  } catch (const std::exception& e) {
    return std::unexpected(std::string("Failed to serialize state.json: ") + e.what());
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
    const auto written = win32::atomic_write_file(
        state_path, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    if (!written) return std::unexpected("Failed to write state.json: " + written.error().display());
  }

  // Removed on every install that got this far; not found or any other
  // failure changes nothing.
  (void)win32::remove_file(dir / kBootstrapCacheFile);
  return {};
}

}  // namespace korvane::installer
