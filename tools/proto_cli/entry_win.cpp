// SPDX-License-Identifier: Apache-2.0
// Console entry, built with -municode so the arguments arrive as UTF-16.
#include <windows.h>

#include <string>
#include <vector>

#include <korvane_proto/win_sec/wide.hpp>

#include "proto_cli.hpp"

int wmain(int argc, wchar_t** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.push_back(korvane_proto::win_sec::utf8_from_wide(argv[i]));
  return korvane::proto_cli::run(args);
}
