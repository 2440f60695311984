#include "tool_io.hpp"

#include <windows.h>

#include <vector>

#include <korvane_proto/win_sec/wide.hpp>

namespace korvane::proto_cli {
namespace {

// Paths as the library converts them for every Windows call.
std::vector<wchar_t> wide(std::string_view text) { return korvane_proto::win_sec::to_wide_null(text); }

std::expected<std::string, ProtoError> read_handle(HANDLE h) {
  std::string out;
  char buf[65536];
  for (;;) {
    DWORD got = 0;
    if (!ReadFile(h, buf, sizeof buf, &got, nullptr)) {
      // A closed pipe is the end of standard input.
      if (GetLastError() == ERROR_BROKEN_PIPE) return out;
      return std::unexpected(ProtoError(IoError::last_os_error()));
    }
    if (got == 0) return out;
    out.append(buf, got);
  }
}

void write_all(HANDLE h, std::string_view bytes) {
  while (!bytes.empty()) {
    DWORD put = 0;
    const DWORD chunk = bytes.size() > 1u << 20 ? 1u << 20 : static_cast<DWORD>(bytes.size());
    if (!WriteFile(h, bytes.data(), chunk, &put, nullptr) || put == 0) return;
    bytes.remove_prefix(put);
  }
}

}  // namespace

std::expected<std::string, ProtoError> read_whole_file(std::string_view path) {
  const auto w = wide(path);
  HANDLE h = CreateFileW(w.data(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return std::unexpected(ProtoError(IoError::last_os_error()));
  auto out = read_handle(h);
  CloseHandle(h);
  return out;
}

std::expected<std::string, ProtoError> read_stdin() { return read_handle(GetStdHandle(STD_INPUT_HANDLE)); }

void write_stdout(std::string_view bytes) { write_all(GetStdHandle(STD_OUTPUT_HANDLE), bytes); }

void write_stderr_line(std::string_view line) {
  std::string s(line);
  s += '\n';
  write_all(GetStdHandle(STD_ERROR_HANDLE), s);
}

}  // namespace korvane::proto_cli
