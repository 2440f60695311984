// SPDX-License-Identifier: Apache-2.0
#include "head_expiry.hpp"

#include <chrono>
#include <cstdio>
#include <limits>

namespace korvane::installer {

// Decides whether a channel head is still current and words the refusal. Times are plain unix
// seconds passed as arguments, so only unix_seconds_now reads the clock.
std::string utc_text(std::int64_t unix_seconds) {
  using namespace std::chrono;
  constexpr std::int64_t kLimit = std::int64_t{250000} * 366 * 86400;  // years -250000..250000
  if (unix_seconds > kLimit || unix_seconds < -kLimit) return std::to_string(unix_seconds);
  const sys_seconds t{seconds(unix_seconds)};
  // Rounding down rather than toward zero keeps the time of day non-negative before 1970: -1 falls
  // on day -1 at 23:59:59, giving 1969-12-31T23:59:59Z.
  const auto day = floor<days>(t);
  const year_month_day ymd{day};
  const hh_mm_ss hms{t - day};
  char out[48];
  std::snprintf(out, sizeof out, "%04d-%02u-%02uT%02ld:%02ld:%02lldZ", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<long>(hms.hours().count()), static_cast<long>(hms.minutes().count()),
                static_cast<long long>(hms.seconds().count()));
  return out;
}

// The limit is inclusive: with expires_at 1000 and a skew of 300, a clock at 1300 passes and 1301
// fails. The skew is subtracted from now, not added to expires_at, so a huge expires_at cannot
// overflow.
std::expected<void, std::string> check_head_expiry(std::int64_t expires_at, std::int64_t now,
                                                   std::int64_t skew_seconds) {
  // now - skew cannot overflow for a clock after 1970 and a skew of at most a week.
  if (now - skew_seconds <= expires_at) return {};
  return std::unexpected("Channel head expired at " + utc_text(expires_at) + " (expires_at " +
                         std::to_string(expires_at) + "); this computer's clock reads " + utc_text(now));
}

std::int64_t unix_seconds_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace korvane::installer
