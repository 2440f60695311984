// SPDX-License-Identifier: Apache-2.0
#include "tool_io.hpp"

#include <windows.h>

#include <vector>

#include <korvane_proto/crypto/secret.hpp>
#include <korvane_proto/win_sec/handle_io_win.hpp>
#include <korvane_proto/win_sec/wide.hpp>

namespace korvane::proto_cli {
namespace {

namespace crypto = korvane_proto::crypto;

// Does the tool's raw input and output on Windows handles and creates files that only the current
// user can open. Standard input is read in pieces until end of file or a closed pipe, and the
// fixed buffer is wiped on success and failure alike because it may hold a secret. A new private
// file gets its security attributes from OwnerOnlySecurity, whose init() must succeed before
// attributes() is handed to CreateFileW. A failed write removes the file again.
std::expected<std::string, ProtoError> read_handle(HANDLE h) {
  std::string out;
  char buf[65536];
  for (;;) {
    DWORD got = 0;
    if (!ReadFile(h, buf, sizeof buf, &got, nullptr)) {
      // A closed pipe is the end of standard input.
      if (GetLastError() == ERROR_BROKEN_PIPE) break;
      // The error is captured before the wipes, which could replace the thread's last error.
      const ProtoError e(IoError::last_os_error());
      crypto::secure_wipe(buf, sizeof buf);
      crypto::wipe_string(out);
      return std::unexpected(e);
    }
    if (got == 0) break;
    crypto::append_wiping(out, std::string_view(buf, got));
  }
  crypto::secure_wipe(buf, sizeof buf);
  return out;
}

// Output that cannot be written is lost, as a closed terminal's is.
void write_all(HANDLE h, std::string_view bytes) {
  const std::span<const std::uint8_t> data(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
  (void)korvane_proto::win_sec::write_all_to_handle(h, data, ERROR_WRITE_FAULT);
}

// Closes the handle on every path.
struct HandleGuard {
  HANDLE h = nullptr;
  ~HandleGuard() {
    // Both values can stand for no handle: null from a failed OpenProcessToken,
    // INVALID_HANDLE_VALUE from CreateFileW.
    if (h != nullptr && h != INVALID_HANDLE_VALUE) CloseHandle(h);
  }
};

// A security descriptor whose protected DACL grants the current user, and
// nobody else, full access; its buffers live as long as this object.
class OwnerOnlySecurity {
 public:
  // Windows error code, 0 on success.
  DWORD init() {
    HandleGuard token;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token.h)) return GetLastError();
    DWORD size = 0;
    // Called without a buffer this is expected to fail; it only reports the size needed.
    GetTokenInformation(token.h, TokenUser, nullptr, 0, &size);
    if (size == 0) return GetLastError();
    user_.resize(size);
    if (!GetTokenInformation(token.h, TokenUser, user_.data(), size, &size)) return GetLastError();
    PSID sid = reinterpret_cast<TOKEN_USER*>(user_.data())->User.Sid;
    // ACCESS_ALLOWED_ACE already counts the SID's first DWORD as SidStart, so that is taken off.
    // For a 28-byte SID: 8 + 12 - 4 + 28 = 44 bytes.
    const DWORD acl_size = sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) - sizeof(DWORD) + GetLengthSid(sid);
    acl_.resize(acl_size);
    PACL acl = reinterpret_cast<PACL>(acl_.data());
    // SE_DACL_PROTECTED keeps the parent directory's inheritable entries from being added to the
    // one entry set here.
    if (!InitializeAcl(acl, acl_size, ACL_REVISION) || !AddAccessAllowedAce(acl, ACL_REVISION, FILE_ALL_ACCESS, sid) ||
        !InitializeSecurityDescriptor(&sd_, SECURITY_DESCRIPTOR_REVISION) ||
        !SetSecurityDescriptorDacl(&sd_, TRUE, acl, FALSE) ||
        !SetSecurityDescriptorControl(&sd_, SE_DACL_PROTECTED, SE_DACL_PROTECTED))
      return GetLastError();
    attributes_ = {sizeof(SECURITY_ATTRIBUTES), &sd_, FALSE};
    return 0;
  }
  SECURITY_ATTRIBUTES* attributes() { return &attributes_; }

 private:
  // The members point into each other: attributes_ at sd_, and sd_ at the bytes of acl_. Copying
  // or moving an initialized object would leave pointers into the old one.
  std::vector<unsigned char> user_;
  std::vector<unsigned char> acl_;
  SECURITY_DESCRIPTOR sd_{};
  SECURITY_ATTRIBUTES attributes_{};
};

}  // namespace

std::expected<void, ProtoError> create_new_private_file(std::string_view path, std::span<const std::uint8_t> bytes) {
  OwnerOnlySecurity security;
  if (const DWORD code = security.init(); code != 0) return std::unexpected(ProtoError(IoError::os(code)));
  const auto w = korvane_proto::win_sec::to_wide_null(path);
  // CREATE_NEW refuses any existing entry, a link included.
  HANDLE h = CreateFileW(w.data(), GENERIC_WRITE, 0, security.attributes(), CREATE_NEW, FILE_ATTRIBUTE_NORMAL,
                         nullptr);
  if (h == INVALID_HANDLE_VALUE) return std::unexpected(ProtoError(IoError::last_os_error()));
  DWORD code = 0;
  // This inner w is the write's result and hides the path only within the if; DeleteFileW below
  // uses the path again.
  if (auto w = korvane_proto::win_sec::write_all_to_handle(h, bytes, ERROR_WRITE_FAULT); !w) code = w.error().code;
  // Flushing makes a late disk error count as a failure of the creation.
  if (code == 0 && !FlushFileBuffers(h)) code = GetLastError();
  // The handle is closed even after a failure, and the first error is the one kept. Closing must
  // come before the delete, since the file was opened with no sharing.
  if (!CloseHandle(h) && code == 0) code = GetLastError();
  if (code != 0) {
    DeleteFileW(w.data());
    return std::unexpected(ProtoError(IoError::os(code)));
  }
  return {};
}

std::expected<std::string, ProtoError> read_stdin() { return read_handle(GetStdHandle(STD_INPUT_HANDLE)); }

void write_stdout(std::string_view bytes) { write_all(GetStdHandle(STD_OUTPUT_HANDLE), bytes); }

void write_stderr_line(std::string_view line) {
  std::string s(line);
  s += '\n';
  write_all(GetStdHandle(STD_ERROR_HANDLE), s);
}

std::optional<std::string> missing_protection_key() { return std::nullopt; }

}  // namespace korvane::proto_cli
