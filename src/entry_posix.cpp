// SPDX-License-Identifier: Apache-2.0
// POSIX entry: arguments arrive as bytes; they are handed on unchanged.
#include <string>
#include <vector>

#include "cli.hpp"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  return korvane::installer::run(args);
}
