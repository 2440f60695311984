// The tool's own I/O: whole files, standard streams in binary mode.
// tool_io_posix.cpp / tool_io_win.cpp.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include <korvane_proto/error.hpp>

namespace korvane::proto_cli {

using korvane_proto::IoError;
using korvane_proto::ProtoError;

// The whole file (path as UTF-8). Failure: ProtoError::Io with the OS error.
[[nodiscard]] std::expected<std::string, ProtoError> read_whole_file(std::string_view path);
// All of standard input, byte for byte.
[[nodiscard]] std::expected<std::string, ProtoError> read_stdin();
// Writes all of `bytes` to standard output and flushes it.
void write_stdout(std::string_view bytes);
// `line` and a line feed on standard error.
void write_stderr_line(std::string_view line);

}  // namespace korvane::proto_cli
