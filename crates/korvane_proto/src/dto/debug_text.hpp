// SPDX-License-Identifier: Apache-2.0
// One-line debug renderings of records: `Name { field: value, ... }`, texts
// quoted and escaped so the rendering stays one line, optionals as Some(..) or
// None, lists as [a, b], secrets as "[REDACTED]". Internal to the library.
#pragma once

#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <korvane_proto/dto/json_reader.hpp>

// Internal to the library: not exported from a shared build.
#pragma GCC visibility push(hidden)
namespace korvane_proto::dto::detail {

// Whether a quoted rendering writes the code point (above U+007F) as `\u{...}`:
// it does not print, or it extends a grapheme. json_reader.cpp.
[[nodiscard]] bool debug_escaped(std::uint32_t cp) noexcept;

// What a secret member shows, whatever it holds (also when empty).
inline constexpr std::string_view kRedactedText = "\"[REDACTED]\"";

// The text in double quotes, with quotes, backslashes and control characters escaped.
[[nodiscard]] inline std::string debug_quoted(std::string_view s) {
  // The reader's own rendering of a string in its messages, without its "string " lead.
  static constexpr std::string_view kLead = "string ";
  return JsonReader::describe_string(s).substr(kLead.size());
}

[[nodiscard]] inline std::string debug_value(const std::string& v) { return debug_quoted(v); }
[[nodiscard]] inline std::string debug_value(bool v) { return v ? "true" : "false"; }
template <class T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool>)
[[nodiscard]] std::string debug_value(T v) {
  return std::to_string(v);
}
template <class T>
  requires requires(const T& t) {
    { t.debug_string() } -> std::convertible_to<std::string>;
  }
[[nodiscard]] std::string debug_value(const T& v) {
  return v.debug_string();
}
template <class T>
[[nodiscard]] std::string debug_value(const std::optional<T>& v) {
  if (!v) return "None";
  return "Some(" + debug_value(*v) + ")";
}
template <class T>
[[nodiscard]] std::string debug_value(const std::vector<T>& v) {
  std::string out = "[";
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (i > 0) out += ", ";
    out += debug_value(v[i]);
  }
  return out + "]";
}

class DebugStruct {
 public:
  explicit DebugStruct(std::string_view name) : out_(name) {}

  // A member shown by its value's own rendering.
  template <class T>
  DebugStruct& field(std::string_view name, const T& value) {
    return raw(name, debug_value(value));
  }
  // A secret member: "[REDACTED]" whatever it holds.
  DebugStruct& redacted(std::string_view name) { return raw(name, kRedactedText); }

  [[nodiscard]] std::string finish() {
    if (any_) out_ += " }";
    return std::move(out_);
  }

 private:
  DebugStruct& raw(std::string_view name, std::string_view rendered) {
    out_ += any_ ? ", " : " { ";
    any_ = true;
    out_ += name;
    out_ += ": ";
    out_ += rendered;
    return *this;
  }
  std::string out_;
  bool any_ = false;
};

}  // namespace korvane_proto::dto::detail
#pragma GCC visibility pop
