// SPDX-License-Identifier: Apache-2.0
// The channel head's lifetime, for a deployment that enforces it (the
// KORVANE_ENFORCE_HEAD_EXPIRY setting): a publisher that stops publishing,
// or a mirror that keeps serving an old head, cannot hold installs on an old
// build past the head's expires_at. Pure; thread-safe.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

namespace korvane::installer {

// Refuses a head whose expires_at (unix seconds) lies more than
// `skew_seconds` before `now`: "Channel head expired at {UTC time}
// (expires_at {n}); this computer's clock reads {UTC time}".
[[nodiscard]] std::expected<void, std::string> check_head_expiry(std::int64_t expires_at, std::int64_t now,
                                                                 std::int64_t skew_seconds);

// Unix seconds as UTC time, "2026-01-01T00:00:00Z"; the number itself when it
// is out of the calendar's range.
[[nodiscard]] std::string utc_text(std::int64_t unix_seconds);

// The system clock in unix seconds.
[[nodiscard]] std::int64_t unix_seconds_now();

}  // namespace korvane::installer
