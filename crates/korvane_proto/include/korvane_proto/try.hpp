// SPDX-License-Identifier: Apache-2.0
// Propagate-or-assign over std::expected, for the library's inline code and
// for callers who want it. Every macro here starts with KORVANE_PROTO_, so a
// caller's own macros are never redefined.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace korvane_proto::detail {

// The display text of an error value: text as it is, anything else by its
// display() (IoError, ProtoError, ...).
template <class E>
[[nodiscard]] std::string error_text(const E& e) {
  if constexpr (std::is_convertible_v<const E&, std::string_view>) {
    return std::string(std::string_view(e));
  } else {
    return e.display();
  }
}

}  // namespace korvane_proto::detail

#define KORVANE_PROTO_DETAIL_CONCAT_INNER(a, b) a##b
#define KORVANE_PROTO_DETAIL_CONCAT(a, b) KORVANE_PROTO_DETAIL_CONCAT_INNER(a, b)

// KORVANE_PROTO_TRY(auto x, expr);  - assigns the value of `expr` or returns
//   its error from the enclosing function (whose result is a std::expected).
// KORVANE_PROTO_TRY(auto x, expr, "Prefix: ");  - or returns the text
//   "Prefix: " followed by the error's display text (for functions whose
//   error is a message).
// One use per line: the hidden temporary is named after the line.
#define KORVANE_PROTO_TRY(...)                                                                  \
  KORVANE_PROTO_DETAIL_TRY_PICK(__VA_ARGS__, KORVANE_PROTO_DETAIL_TRY_PREFIXED,                 \
                                KORVANE_PROTO_DETAIL_TRY_PLAIN, unused)(__VA_ARGS__)
#define KORVANE_PROTO_DETAIL_TRY_PICK(a, b, c, name, ...) name
#define KORVANE_PROTO_DETAIL_TRY_PLAIN(lhs, expr)                                               \
  KORVANE_PROTO_DETAIL_TRY_IMPL(KORVANE_PROTO_DETAIL_CONCAT(korvane_proto_try_, __LINE__), lhs, expr, \
                                std::move(KORVANE_PROTO_DETAIL_CONCAT(korvane_proto_try_, __LINE__)).error())
#define KORVANE_PROTO_DETAIL_TRY_PREFIXED(lhs, expr, prefix)                                    \
  KORVANE_PROTO_DETAIL_TRY_IMPL(                                                                \
      KORVANE_PROTO_DETAIL_CONCAT(korvane_proto_try_, __LINE__), lhs, expr,                     \
      std::string(prefix) +                                                                     \
          ::korvane_proto::detail::error_text(KORVANE_PROTO_DETAIL_CONCAT(korvane_proto_try_, __LINE__).error()))
#define KORVANE_PROTO_DETAIL_TRY_IMPL(tmp, lhs, expr, error)                                    \
  auto tmp = (expr);                                                                            \
  if (!tmp) return std::unexpected(error);                                                      \
  lhs = std::move(*tmp)

// KORVANE_PROTO_TRY_VOID(expr);  - for std::expected<void, E>: returns its
//   error, if any.
// KORVANE_PROTO_TRY_VOID(expr, "Prefix: ");  - returns "Prefix: " + its
//   display text.
#define KORVANE_PROTO_TRY_VOID(...)                                                             \
  KORVANE_PROTO_DETAIL_TRY_VOID_PICK(__VA_ARGS__, KORVANE_PROTO_DETAIL_TRY_VOID_PREFIXED,       \
                                     KORVANE_PROTO_DETAIL_TRY_VOID_PLAIN, unused)(__VA_ARGS__)
#define KORVANE_PROTO_DETAIL_TRY_VOID_PICK(a, b, name, ...) name
#define KORVANE_PROTO_DETAIL_TRY_VOID_PLAIN(expr)                                               \
  do {                                                                                          \
    if (auto korvane_proto_try_void_ = (expr); !korvane_proto_try_void_)                        \
      return std::unexpected(std::move(korvane_proto_try_void_).error());                       \
  } while (0)
#define KORVANE_PROTO_DETAIL_TRY_VOID_PREFIXED(expr, prefix)                                    \
  do {                                                                                          \
    if (auto korvane_proto_try_void_ = (expr); !korvane_proto_try_void_)                        \
      return std::unexpected(std::string(prefix) +                                              \
                             ::korvane_proto::detail::error_text(korvane_proto_try_void_.error())); \
  } while (0)
