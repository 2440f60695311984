// SPDX-License-Identifier: Apache-2.0
// UTF-8 / UTF-16 conversion for the Windows calls of the platform services:
// the protocol library's conversions, under the installer's names.
// Windows-only.
#pragma once

#include <korvane_proto/win_sec/wide.hpp>

namespace korvane::installer::win32 {

using korvane_proto::win_sec::path_from_wide;
using korvane_proto::win_sec::to_wide_null;
using korvane_proto::win_sec::utf8_from_wide;
using korvane_proto::win_sec::wide_lossy;

}  // namespace korvane::installer::win32
