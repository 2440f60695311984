// SPDX-License-Identifier: Apache-2.0
// The file readers behind the POSIX machine identity, for tests.
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

// Internal to the library: not exported from a shared build.
#pragma GCC visibility push(hidden)
namespace korvane_proto::win_sec::detail {

// The content of the first of `files` that reads and holds an identifier,
// trimmed of white space; a file that is empty after trimming or says
// "uninitialized" (systemd before the first boot completes) is skipped.
[[nodiscard]] std::optional<std::string> machine_id_from(std::span<const std::filesystem::path> files);

// The value of the last PRETTY_NAME assignment of an os-release text, its
// quotes and backslash escapes undone; nothing when there is none or it is empty.
[[nodiscard]] std::optional<std::string> pretty_name_of(std::string_view os_release);

}  // namespace korvane_proto::win_sec::detail
#pragma GCC visibility pop
