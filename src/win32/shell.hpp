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
// "SHGetKnownFolderPath failed: 0x{hr}". POSIX maps LocalAppData, Desktop and
// Programs to the XDG data home, desktop folder and applications folder.
[[nodiscard]] std::expected<std::filesystem::path, IoError> known_folder_path(const KnownFolderId& id);

// Writes a shortcut at `link` (creating its parent folders) that starts
// `target` in `working_dir`, with `description` and the target's first icon;
// an existing file is overwritten. Windows: a .lnk through IShellLinkW; POSIX:
// a freedesktop desktop entry, written atomically.
[[nodiscard]] std::expected<void, IoError> create_shortcut(const std::filesystem::path& link,
                                                          const std::filesystem::path& target,
                                                          const std::filesystem::path& working_dir,
                                                          std::string_view description);

// Starts `exe` with no arguments in `working_dir`, inheriting the environment,
// and returns at once without keeping any handle to it (POSIX: in a new
// session). Fails with the OS code when the program cannot be started.
[[nodiscard]] std::expected<void, IoError> spawn_detached(const std::filesystem::path& exe,
                                                         const std::filesystem::path& working_dir);

// Shows `message` in a modal error box captioned `title` and blocks until it is
// dismissed. POSIX: writes "{title}: {message}" as one line to standard error.
void show_error_box(std::string_view title, std::string_view message);

// A random RFC 4122 version-4 UUID in lower-case 8-4-4-4-12 form. Never fails
// (falls back to the clock and process id if the random source fails).
[[nodiscard]] std::string generate_uuid_v4();

}  // namespace korvane::installer::win32
