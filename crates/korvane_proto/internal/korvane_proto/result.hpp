// SPDX-License-Identifier: Apache-2.0
// The short names of korvane_proto/try.hpp for the sources of this project
// (the library, the installer, the tools and their tests). Not installed: a
// caller's own KV_ macros stay theirs.
#pragma once

#include <korvane_proto/try.hpp>

// KV_TRY(auto x, expr);  KV_TRY(auto x, expr, "Prefix: ");
#define KV_TRY(...) KORVANE_PROTO_TRY(__VA_ARGS__)
// KV_TRY_VOID(expr);  KV_TRY_VOID(expr, "Prefix: ");
#define KV_TRY_VOID(...) KORVANE_PROTO_TRY_VOID(__VA_ARGS__)
