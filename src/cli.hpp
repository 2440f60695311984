// SPDX-License-Identifier: Apache-2.0
// The command line and the program's entry logic.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace korvane::installer {

struct CommandLine {
  std::optional<std::string> target_dir;
  std::optional<std::string> payload_dir;
  std::optional<std::uint64_t> requested_build;  // only a valid, non-zero "--build" value
  bool silent = false;
  bool no_launch = false;
  bool no_shortcuts = false;
  bool operator==(const CommandLine&) const = default;
};

// A "--build" value: optional single leading '+', then ASCII digits only,
// fitting in 64 bits. Anything else, and 0, is no value.
[[nodiscard]] std::optional<std::uint64_t> parse_build_number(std::string_view text);

// Scans the arguments after the first (the program's own path). Options match
// whole arguments byte for byte; unknown arguments are ignored; value options
// consume the next argument whatever it is; later values replace earlier ones.
// Never fails.
[[nodiscard]] CommandLine scan_arguments(std::span<const std::string> args);

// The whole program: scan `args` (including the program path), resolve the
// folders, install, report a failure with the error box unless "--silent".
// Returns the exit status: 0 on success, 1 on any failure.
[[nodiscard]] int run(std::span<const std::string> args);

}  // namespace korvane::installer
