// SPDX-License-Identifier: Apache-2.0
// One installation: obtain both launchers, write them under the updater lock,
// update the state file, refresh shortcuts, start the launcher.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>

namespace korvane::installer {

inline constexpr std::string_view kUpdaterLockName = "Local\\KorvaneUpdaterLock";
inline constexpr std::uint32_t kUpdaterLockTimeoutMs = 30000;

// With `payload_dir` the executables come from that folder (".zst" first,
// top level before "launcher/{build}/") and are installed as `build`; without
// it they are downloaded and verified, and the channel decides the build
// unless `requested_build` is given. Returns one human-readable message on
// failure; what was done before the failure stays done (every write is
// atomic). Shortcut failures are ignored. Runs on the calling thread (digests
// and the freeing of large buffers may use a second one, joined before it
// returns); blocks on the network, the lock (up to 30 s) and rename retries.
[[nodiscard]] std::expected<void, std::string> install_to_dir(const std::filesystem::path& dir,
                                                             const std::optional<std::filesystem::path>& payload_dir,
                                                             std::uint64_t build,
                                                             std::optional<std::uint64_t> requested_build,
                                                             std::span<const std::filesystem::path> shortcut_dirs,
                                                             bool launch);

}  // namespace korvane::installer
