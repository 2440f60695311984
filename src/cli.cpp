// SPDX-License-Identifier: Apache-2.0
#include "cli.hpp"

#include <filesystem>
#include <vector>

#include "install.hpp"
#include "win32/file_io.hpp"
#include "win32/shell.hpp"

namespace korvane::installer {

namespace {
constexpr std::string_view kErrorCaption = "Korvane Client";
constexpr std::uint64_t kDefaultBuild = 18;  // last component of the installer's own version, 1.0.0.18
}  // namespace

std::optional<std::uint64_t> parse_build_number(std::string_view text) {
  // Only one sign is dropped, so in "++3" the second '+' reaches the digit test and fails, while a
  // lone "+" becomes empty and is refused next.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, so the next line cannot wrap. With value 1844674407370955161,
    // digit 5 gives a bound of 1844674407370955161 and passes; digit 6 lowers the bound to
    // 1844674407370955160 and is refused.
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  // Checking the total rather than the text refuses "000" and "+0" along with "0".
  if (value == 0) return std::nullopt;
  return value;
}

CommandLine scan_arguments(std::span<const std::string> args) {
  CommandLine cl;
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--silent") {
      cl.silent = true;
    } else if (a == "--no-launch") {
      cl.no_launch = true;
    } else if (a == "--no-shortcuts") {
      cl.no_shortcuts = true;
    } else if (a == "--build" || a == "--target-dir" || a == "--payload-dir") {
      // A value option in last place has nothing to consume; the fields keep what earlier
      // arguments set.
      if (i + 1 >= args.size()) break;
      // Advancing i keeps the value from being read as an option: "--build --silent" leaves silent
      // false.
      const std::string& value = args[++i];
      if (a == "--target-dir") {
        cl.target_dir = value;
      } else if (a == "--payload-dir") {
        cl.payload_dir = value;
      } else if (auto b = parse_build_number(value)) {
        // Reached only when the value parses, so "--build 25 --build x" keeps 25.
        cl.requested_build = b;
      }
    }
  }
  return cl;
}

int run(std::span<const std::string> args) {
  const CommandLine cl = scan_arguments(args);
  auto fail = [&](const std::string& message) {
    if (!cl.silent) win32::show_error_box(kErrorCaption, message);
    return 1;
  };

  std::filesystem::path dir;
  if (cl.target_dir) {
    // An explicit target is used as given, with no "Korvane" folder appended.
    dir = win32::path_from_utf8(*cl.target_dir);
  } else {
    auto local = win32::known_folder_path(win32::FOLDERID_LocalAppData);
    if (!local) return fail("Failed to locate LocalAppData: " + local.error().display());
    dir = *local / "Korvane";
  }

  std::vector<std::filesystem::path> shortcut_dirs;
  if (!cl.no_shortcuts) {
    // A folder that cannot be found just gets no shortcut.
    if (auto desktop = win32::known_folder_path(win32::FOLDERID_Desktop)) shortcut_dirs.push_back(*desktop);
    if (auto programs = win32::known_folder_path(win32::FOLDERID_Programs)) shortcut_dirs.push_back(*programs);
  }

  std::optional<std::filesystem::path> payload_dir;
  if (cl.payload_dir) payload_dir = win32::path_from_utf8(*cl.payload_dir);

  // The build goes in twice: once with the default filled in, and once as the optional, which
  // stays empty when no valid "--build" was given.
  auto result = install_to_dir(dir, payload_dir, cl.requested_build.value_or(kDefaultBuild), cl.requested_build,
                               shortcut_dirs, !cl.no_launch);
  if (!result) return fail(result.error());
  return 0;
}

}  // namespace korvane::installer
