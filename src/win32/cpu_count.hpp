// SPDX-License-Identifier: Apache-2.0
// How many processors this process may run on.
#pragma once

namespace korvane::installer::win32 {

// The processors the process's affinity allows it (at least 1): with one, a
// second thread only takes turns with the first. Thread-safe.
[[nodiscard]] unsigned usable_processor_count() noexcept;

}  // namespace korvane::installer::win32
