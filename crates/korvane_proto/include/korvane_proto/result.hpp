// Propagate-or-assign helpers over std::expected, shared by the library and
// every program built on it.
#pragma once

#include <expected>
#include <utility>

#define KV_CONCAT_INNER(a, b) a##b
#define KV_CONCAT(a, b) KV_CONCAT_INNER(a, b)

// KV_TRY(auto x, expr);  - assigns the value of `expr` or returns its error.
#define KV_TRY(lhs, expr) KV_TRY_IMPL(KV_CONCAT(kv_try_, __LINE__), lhs, expr)
#define KV_TRY_IMPL(tmp, lhs, expr)                                                   \
  auto tmp = (expr);                                                                  \
  if (!tmp) return std::unexpected(std::move(tmp).error());                           \
  lhs = std::move(*tmp)

// KV_TRY_VOID(expr);  - for std::expected<void, E>: returns its error, if any.
#define KV_TRY_VOID(expr)                                                             \
  do {                                                                                \
    if (auto kv_try_void_ = (expr); !kv_try_void_)                                    \
      return std::unexpected(std::move(kv_try_void_).error());                        \
  } while (0)
