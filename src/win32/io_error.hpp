// SPDX-License-Identifier: Apache-2.0
// The installer's I/O error value: what every platform service of the
// installer returns on failure. It is the protocol library's IoError (one
// type, one display text for both), under the installer's own name.
#pragma once

#include <korvane_proto/error.hpp>

namespace korvane::installer::win32 {

using IoError = korvane_proto::IoError;

}  // namespace korvane::installer::win32
