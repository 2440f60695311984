// SPDX-License-Identifier: Apache-2.0
#include <string>
#include <vector>

#include "proto_cli.hpp"

int main(int argc, char** argv) {
  // The program name is skipped. With argc 0 the start stays at argv, because argv + 1 would lie
  // beyond the end and make the range invalid.
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  return korvane::proto_cli::run(args);
}
