// SPDX-License-Identifier: Apache-2.0
// Text that is shown to a person or handed to a C caller as one line. Pure
// functions; thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace korvane_proto::text {

// `text` with control characters (C0, DEL and the C1 controls U+0080..U+009F)
// shown as \u00XX, so it has no NUL, stays one line and cannot steer a
// terminal. Other bytes are kept as they are. Throws only std::bad_alloc.
[[nodiscard]] std::string escape_controls(std::string_view text);

}  // namespace korvane_proto::text
