// Propagate-or-assign helpers over std::expected, shared by the library and
// every program built on it.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#define KV_CONCAT_INNER(a, b) a##b
#define KV_CONCAT(a, b) KV_CONCAT_INNER(a, b)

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

// KV_TRY(auto x, expr);  - assigns the value of `expr` or returns its error.
// KV_TRY(auto x, expr, "Prefix: ");  - or returns the text "Prefix: " followed
//   by the error's display text (for functions whose error is a message).
#define KV_TRY(...) KV_TRY_PICK(__VA_ARGS__, KV_TRY_PREFIXED, KV_TRY_PLAIN, unused)(__VA_ARGS__)
#define KV_TRY_PICK(a, b, c, name, ...) name
#define KV_TRY_PLAIN(lhs, expr) KV_TRY_IMPL(KV_CONCAT(kv_try_, __LINE__), lhs, expr, std::move(KV_CONCAT(kv_try_, __LINE__)).error())
#define KV_TRY_PREFIXED(lhs, expr, prefix)                                            \
  KV_TRY_IMPL(KV_CONCAT(kv_try_, __LINE__), lhs, expr,                                \
              std::string(prefix) + ::korvane_proto::detail::error_text(KV_CONCAT(kv_try_, __LINE__).error()))
#define KV_TRY_IMPL(tmp, lhs, expr, error)                                            \
  auto tmp = (expr);                                                                  \
  if (!tmp) return std::unexpected(error);                                            \
  lhs = std::move(*tmp)

// KV_TRY_VOID(expr);  - for std::expected<void, E>: returns its error, if any.
// KV_TRY_VOID(expr, "Prefix: ");  - returns "Prefix: " + its display text.
#define KV_TRY_VOID(...) KV_TRY_PICK_VOID(__VA_ARGS__, KV_TRY_VOID_PREFIXED, KV_TRY_VOID_PLAIN, unused)(__VA_ARGS__)
#define KV_TRY_PICK_VOID(a, b, name, ...) name
#define KV_TRY_VOID_PLAIN(expr)                                                       \
  do {                                                                                \
    if (auto kv_try_void_ = (expr); !kv_try_void_)                                    \
      return std::unexpected(std::move(kv_try_void_).error());                        \
  } while (0)
#define KV_TRY_VOID_PREFIXED(expr, prefix)                                            \
  do {                                                                                \
    if (auto kv_try_void_ = (expr); !kv_try_void_)                                    \
      return std::unexpected(std::string(prefix) +                                    \
                             ::korvane_proto::detail::error_text(kv_try_void_.error())); \
  } while (0)
