// SPDX-License-Identifier: Apache-2.0
// The tool's own I/O: whole files, standard streams in binary mode.
// tool_io_posix.cpp / tool_io_win.cpp.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <korvane_proto/error.hpp>

namespace korvane::proto_cli {

using korvane_proto::IoError;
using korvane_proto::ProtoError;

// Creates `path` (UTF-8) for the owner alone and writes `bytes` into it,
// flushed to disk. An existing entry of that name (a dangling link included)
// is never opened or replaced: ProtoError::Io with the OS error. If writing
// fails the new file is removed again. POSIX: mode 0600, O_EXCL; Windows:
// CREATE_NEW with a protected DACL granting only the current user.
[[nodiscard]] std::expected<void, ProtoError> create_new_private_file(std::string_view path,
                                                                      std::span<const std::uint8_t> bytes);
// All of standard input, byte for byte.
[[nodiscard]] std::expected<std::string, ProtoError> read_stdin();
// Writes all of `bytes` to standard output and flushes it.
void write_stdout(std::string_view bytes);
// `line` and a line feed on standard error.
void write_stderr_line(std::string_view line);
// POSIX: the per-user protection key file that stands in for DPAPI
// ("$XDG_CONFIG_HOME/korvane/protect.key", else under "$HOME/.config") when
// it does not exist, so that a failure to open a vault can name it; nullopt
// when it exists, and always on Windows (DPAPI keeps no such file).
[[nodiscard]] std::optional<std::string> missing_protection_key();

}  // namespace korvane::proto_cli
