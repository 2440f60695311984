// SPDX-License-Identifier: Apache-2.0
#include <windows.h>

#include <algorithm>

#include "key_file.hpp"

namespace korvane::signer {

// A per-user folder's inherited access is owner-only; there are no mode bits
// or owner ids to compare here, only the kind of file.
KeyFileFacts key_file_facts(std::intptr_t handle) {
  // mode, owner and user stay unset, which makes key_file_problem skip its mode and owner tests.
  KeyFileFacts f;
  const HANDLE h = reinterpret_cast<HANDLE>(handle);
  switch (GetFileType(h)) {
    // Folders report this type as well as files, so the attributes have to tell them apart.
    case FILE_TYPE_DISK: {
      BY_HANDLE_FILE_INFORMATION info{};
      if (GetFileInformationByHandle(h, &info) && (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
        f.not_regular = "a folder";
      break;
    }
    case FILE_TYPE_PIPE:
      f.not_regular = "a pipe";
      break;
    case FILE_TYPE_CHAR:
      f.not_regular = "a device";
      break;
    // GetFileType also lands here when it fails, as it then returns FILE_TYPE_UNKNOWN; such a
    // handle is refused.
    default:
      f.not_regular = "not a file";
  }
  return f;
}

std::expected<korvane_proto::crypto::SecretBytes, std::string> read_key_file(const std::filesystem::path& path,
                                                                             std::size_t max_bytes) {
  // FILE_FLAG_BACKUP_SEMANTICS lets a folder be opened, so it is refused as "a folder" and not
  // with a bare error number. Sharing only reads means that nobody can open the file for writing
  // or deletion while this handle is open.
  const HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                               FILE_ATTRIBUTE_NORMAL | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE)
    return std::unexpected(path.string() + ": Windows error " + std::to_string(GetLastError()));
  struct Closer {
    HANDLE h;
    ~Closer() { CloseHandle(h); }
  } closer{h};
  if (auto why = key_file_problem(key_file_facts(reinterpret_cast<std::intptr_t>(h)), path.string()))
    return std::unexpected(path.string() + ": " + *why);
  korvane_proto::crypto::SecretBytes buf(max_bytes + 1);
  std::size_t got = 0;
  while (got < buf.size()) {
    DWORD n = 0;
    // ReadFile takes a 32-bit length. Capping each request at 1 MiB keeps the cast from cutting
    // off a larger size; the loop fetches the rest.
    const DWORD want = static_cast<DWORD>(std::min<std::size_t>(buf.size() - got, 1u << 20));
    if (!ReadFile(h, buf.data() + got, want, &n, nullptr))
      return std::unexpected(path.string() + ": Windows error " + std::to_string(GetLastError()));
    // A successful read of zero bytes is the end of the file.
    if (n == 0) break;
    got += n;
  }
  if (got > max_bytes) return std::unexpected(path.string() + ": larger than " + std::to_string(max_bytes) + " bytes");
  return korvane_proto::crypto::SecretBytes::copy_of(buf.span().first(got));
}

std::optional<std::string> key_file_refusal(const std::filesystem::path& path) {
  // The same access and flags as in read_key_file, so both come to the same verdict on a folder or
  // device.
  const HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                               FILE_ATTRIBUTE_NORMAL | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return std::nullopt;
  auto why = key_file_problem(key_file_facts(reinterpret_cast<std::intptr_t>(h)), path.string());
  CloseHandle(h);
  return why;
}

}  // namespace korvane::signer
