// SPDX-License-Identifier: Apache-2.0
// Who and where a program of the product is on this machine: the per-user
// data folder, the operating system's description, the machine's
// installation identifier and the machine fingerprint derived from it.
// None of these report errors: every failure turns into the documented
// default. All are stateless and thread-safe.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace korvane_proto::win_sec {

// The folder "Korvane" in the user's local application-data folder; not
// created here. Windows: SHGetKnownFolderPath(FOLDERID_LocalAppData), else
// %LOCALAPPDATA%, else "." (a relative path). POSIX: $XDG_DATA_HOME when it
// is absolute, else $HOME/.local/share, else ".".
[[nodiscard]] std::filesystem::path korvane_data_dir();

// The machine's installation identifier, trimmed of surrounding white space.
// Windows: the MachineGuid value of HKLM\SOFTWARE\Microsoft\Cryptography in
// the 64-bit registry view (REG_SZ or REG_EXPAND_SZ). POSIX: /etc/machine-id,
// else /var/lib/dbus/machine-id (a file that is empty or says
// "uninitialized" does not count). Nothing when there is none.
[[nodiscard]] std::optional<std::string> read_machine_guid();

// A readable description of the operating system. Windows: ProductName,
// DisplayVersion and CurrentBuildNumber of the key
// HKLM\SOFTWARE\Microsoft\Windows NT\CurrentVersion (64-bit view) through
// format_windows_os_version ("Windows" when the key cannot be opened). POSIX: PRETTY_NAME of /etc/os-release, else "Linux".
[[nodiscard]] std::string detect_os_version();

// "{product} {display} (Build {build})" from the three parts, each trimmed;
// an empty product is "Windows". Without a build the product stands alone;
// without a display version it is "{product} (Build {build})". A build that
// is an unsigned 32-bit decimal number (an optional leading '+') of 22000 or
// more turns every "Windows 10" in the product into "Windows 11". Pure.
[[nodiscard]] std::string format_windows_os_version(std::string_view product, std::string_view display,
                                                    std::string_view build);

// The machine fingerprint of an identifier: SHA-256 of the build's 11-byte
// fingerprint prefix followed by `raw` trimmed of Unicode white space with
// ASCII letters lower-cased, as 64 lower-case hex digits. Pure.
[[nodiscard]] std::string compute_machine_fp_hash_from_raw(std::string_view raw);

// The fingerprint of read_machine_guid(), or of `fallback` when there is no
// machine identifier.
[[nodiscard]] std::string compute_machine_fp_hash(std::string_view fallback);

}  // namespace korvane_proto::win_sec
