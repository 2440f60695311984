// SPDX-License-Identifier: Apache-2.0
// korvane-proto: the protocol library on the command line. The whole program
// lives in this library so that its tests link what ships; the entries only
// turn the platform's arguments into UTF-8.
#pragma once

#include <string>
#include <vector>

namespace korvane::proto_cli {

// Runs one invocation; `args` excludes the program name. Returns the exit
// status (0 success, 1 refused or false, 2 usage error).
[[nodiscard]] int run(const std::vector<std::string>& args);

}  // namespace korvane::proto_cli
