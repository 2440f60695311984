// SPDX-License-Identifier: Apache-2.0
// Shell and process services: known folders, shortcuts, detached start,
// the error box and random identifiers.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "win32/io_error.hpp"

namespace korvane::installer::win32 {

// A known-folder identifier (the layout of a Windows GUID).
struct KnownFolderId {
  std::uint32_t data1;
  std::uint16_t data2;
  std::uint16_t data3;
  std::array<std::uint8_t, 8> data4;
  bool operator==(const KnownFolderId&) const = default;
};

inline constexpr KnownFolderId FOLDERID_LocalAppData{
    0xF1B32785, 0x6FBA, 0x4FCF, {0x9D, 0x55, 0x7B, 0x8E, 0x7F, 0x15, 0x70, 0x91}};
inline constexpr KnownFolderId FOLDERID_Desktop{
    0xB4BFCC3A, 0xDB2C, 0x424C, {0xB0, 0x29, 0x7F, 0xE9, 0x9A, 0x87, 0xC6, 0x41}};
inline constexpr KnownFolderId FOLDERID_Programs{
    0xA77F5D77, 0x2E2B, 0x44C3, {0xA6, 0xA2, 0xAB, 0xA6, 0x01, 0x05, 0x4A, 0x51}};

// The current user's folder for `id`. Failure: kind Other,
// "SHGetKnownFolderPath failed: 0x{hr}". POSIX maps LocalAppData to
// $XDG_DATA_HOME (else ~/.local/share), Programs to its "applications" folder
// and Desktop to $XDG_DESKTOP_DIR, the XDG_DESKTOP_DIR entry of
// user-dirs.dirs, else ~/Desktop (relative XDG values are ignored); other ids
// or no HOME fail with 0x80070002. The folder is not created.
[[nodiscard]] std::expected<std::filesystem::path, IoError> known_folder_path(const KnownFolderId& id);

// Writes a shortcut at `link` (creating its parent folders) that starts
// `target` in `working_dir`, with `description` and the target's first icon;
// an existing file is overwritten. Windows: a .lnk through IShellLinkW; POSIX:
// a freedesktop desktop entry (Exec = the quoted target, Path, Icon, Name =
// description, all escaped so no value can start a line of its own), written
// atomically under the name given.
[[nodiscard]] std::expected<void, IoError> create_shortcut(const std::filesystem::path& link,
                                                          const std::filesystem::path& target,
                                                          const std::filesystem::path& working_dir,
                                                          std::string_view description);

// Starts `exe` with no arguments in `working_dir`, inheriting the environment,
// and returns at once without keeping any handle to it. Fails with the OS code
// when the program cannot be started (missing, not executable, bad folder).
// POSIX: a relative `exe` is resolved against the caller's folder; the program
// is started with posix_spawn in a new session and is never waited for, and
// gets /dev/null as standard streams and none of our other descriptors, as a
// Windows process started without handle inheritance.
[[nodiscard]] std::expected<void, IoError> spawn_detached(const std::filesystem::path& exe,
                                                         const std::filesystem::path& working_dir);

// Shows `message` in a modal error box captioned `title` and blocks until it is
// dismissed. POSIX: writes "{title}: {message}" as one line to standard error.
void show_error_box(std::string_view title, std::string_view message);

// A random RFC 4122 version-4 UUID in lower-case 8-4-4-4-12 form. Never fails
// (falls back to the clock and process id if the random source fails).
[[nodiscard]] std::string generate_uuid_v4();

}  // namespace korvane::installer::win32
