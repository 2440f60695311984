// SPDX-License-Identifier: Apache-2.0
// Windows entry of KorvaneInstaller: a GUI-subsystem program (no console),
// built with -municode so the arguments arrive as UTF-16.
#include <windows.h>
#include <shellapi.h>

#include <string>
#include <vector>

#include "cli.hpp"
#include "win32/wide.hpp"

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
  // The full command line, program path included, split by the same rules
  // the C runtime uses.
  int argc = 0;
  LPWSTR* argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  if (argv == nullptr) return 1;  // cannot even read the options: no install on a guess
  std::vector<std::string> args;
  args.reserve(static_cast<std::size_t>(argc));
  // Unpaired surrogates become U+FFFD, so a malformed argument never matches an option.
  for (int i = 0; i < argc; ++i) args.push_back(korvane::installer::win32::utf8_from_wide(argv[i]));
  LocalFree(argv);
  return korvane::installer::run(args);
}
