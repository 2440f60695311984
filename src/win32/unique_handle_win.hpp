// SPDX-License-Identifier: Apache-2.0
// Windows backends only: a kernel handle that is closed on every path.
#pragma once

#include <windows.h>

#include "win32/unique_resource.hpp"

namespace korvane::installer::win32 {

// Null and INVALID_HANDLE_VALUE both own nothing: APIs report failure with
// one or the other.
struct HandleTraits {
  using Value = HANDLE;
  static HANDLE none() noexcept { return nullptr; }
  static bool valid(HANDLE h) noexcept { return h != nullptr && h != INVALID_HANDLE_VALUE; }
  static void close(HANDLE h) noexcept { (void)CloseHandle(h); }
};
using UniqueHandle = UniqueResource<HandleTraits>;

}  // namespace korvane::installer::win32
