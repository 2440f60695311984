// SPDX-License-Identifier: Apache-2.0
#include <windows.h>
#include <objbase.h>
#include <objidl.h>
#include <shlobj.h>
#include <shobjidl.h>

#include <cstdio>
#include <string>

#include "korvane_proto/result.hpp"
#include "win32/file_io.hpp"
#include "win32/shell.hpp"
#include "win32/unique_handle_win.hpp"
#include "win32/wide.hpp"

namespace korvane::installer::win32 {

namespace {

// The identifiers are spelled out here so the build does not depend on
// which GUIDs a given SDK's libuuid carries.
constexpr GUID kClsidShellLink{0x00021401, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
constexpr GUID kIidShellLinkW{0x000214F9, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
constexpr GUID kIidPersistFile{0x0000010B, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};

std::string hr_hex(HRESULT hr) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%08lx", static_cast<unsigned long>(static_cast<std::uint32_t>(hr)));
  return buf;
}

IoError hr_error(const char* what, HRESULT hr) { return IoError::other(std::string(what) + " failed: " + hr_hex(hr)); }

GUID to_guid(const KnownFolderId& id) {
  GUID g{};
  g.Data1 = id.data1;
  g.Data2 = id.data2;
  g.Data3 = id.data3;
  for (std::size_t i = 0; i < 8; ++i) g.Data4[i] = id.data4[i];
  return g;
}

// Undoes this call's CoInitializeEx, and only when that call initialised COM
// (S_OK / S_FALSE): a thread that already ran another apartment keeps its state.
class ComScope {
 public:
  explicit ComScope(bool owned) : owned_(owned) {}
  ComScope(const ComScope&) = delete;
  ComScope& operator=(const ComScope&) = delete;
  ~ComScope() {
    if (owned_) CoUninitialize();
  }

 private:
  bool owned_;
};

// Releases one COM interface pointer on every path.
template <class T>
class ComPtr {
 public:
  ComPtr() = default;
  ComPtr(const ComPtr&) = delete;
  ComPtr& operator=(const ComPtr&) = delete;
  ~ComPtr() {
    if (p_ != nullptr) p_->Release();
  }
  T* operator->() const { return p_; }
  T* get() const { return p_; }
  void** out() { return reinterpret_cast<void**>(&p_); }

 private:
  T* p_ = nullptr;
};

}  // namespace

std::expected<std::filesystem::path, IoError> known_folder_path(const KnownFolderId& id) {
  const GUID folder = to_guid(id);
  PWSTR raw = nullptr;
  const HRESULT hr = SHGetKnownFolderPath(folder, 0, nullptr, &raw);
  std::filesystem::path out;
  const bool ok = SUCCEEDED(hr) && raw != nullptr;
  if (ok) out = path_from_wide(raw);
  // The shell may hand out a buffer even when it fails; freeing null is harmless.
  CoTaskMemFree(raw);
  if (!ok) return std::unexpected(hr_error("SHGetKnownFolderPath", hr));
  return out;
}

std::expected<void, IoError> create_shortcut(const std::filesystem::path& link, const std::filesystem::path& target,
                                             const std::filesystem::path& working_dir, std::string_view description) {
  const std::filesystem::path parent = link.parent_path();
  if (!parent.empty()) KV_TRY_VOID(win32::create_directories(parent));

  const HRESULT init = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  if (FAILED(init) && init != RPC_E_CHANGED_MODE) return std::unexpected(hr_error("CoInitializeEx", init));
  // Declared before the COM pointers, so they are released before COM goes down.
  const ComScope com(SUCCEEDED(init));

  ComPtr<IShellLinkW> shell_link;
  const HRESULT created = CoCreateInstance(kClsidShellLink, nullptr, CLSCTX_INPROC_SERVER, kIidShellLinkW,
                                           shell_link.out());
  if (FAILED(created) || shell_link.get() == nullptr)
    return std::unexpected(hr_error("CoCreateInstance(IShellLinkW)", created));

  const std::vector<wchar_t> wtarget = to_wide_null(target);
  const std::vector<wchar_t> wdir = to_wide_null(working_dir);
  const std::vector<wchar_t> wdesc = to_wide_null(description);
  // All four are always attempted so the message shows every result.
  const HRESULT a = shell_link->SetPath(wtarget.data());
  const HRESULT b = shell_link->SetWorkingDirectory(wdir.data());
  const HRESULT c = shell_link->SetDescription(wdesc.data());
  const HRESULT d = shell_link->SetIconLocation(wtarget.data(), 0);
  if (FAILED(a) || FAILED(b) || FAILED(c) || FAILED(d))
    return std::unexpected(IoError::other("IShellLinkW config failed: " + hr_hex(a) + "/" + hr_hex(b) + "/" +
                                          hr_hex(c) + "/" + hr_hex(d)));

  ComPtr<IPersistFile> file;
  const HRESULT queried = shell_link->QueryInterface(kIidPersistFile, file.out());
  if (FAILED(queried) || file.get() == nullptr)
    return std::unexpected(hr_error("QueryInterface(IPersistFile)", queried));

  const std::vector<wchar_t> wlink = to_wide_null(link);
  const HRESULT saved = file->Save(wlink.data(), TRUE);
  if (FAILED(saved)) return std::unexpected(hr_error("IPersistFile::Save", saved));
  return {};
}

std::expected<void, IoError> spawn_detached(const std::filesystem::path& exe, const std::filesystem::path& working_dir) {
  // Only the quoted program name: the launcher gets no arguments.
  std::wstring command = L"\"" + wide_lossy(exe.native()) + L"\"";
  std::vector<wchar_t> wcommand(command.begin(), command.end());
  wcommand.push_back(L'\0');  // CreateProcessW may write into this buffer
  const std::vector<wchar_t> wexe = to_wide_null(exe);
  const std::vector<wchar_t> wdir = to_wide_null(working_dir);

  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION info{};
  if (!CreateProcessW(wexe.data(), wcommand.data(), nullptr, nullptr, FALSE, 0, nullptr, wdir.data(), &startup,
                      &info))
    return std::unexpected(IoError::last_os_error());
  // Nothing of the new process is kept; closed in reverse order: thread, then process.
  const UniqueHandle process(info.hProcess);
  const UniqueHandle thread(info.hThread);
  return {};
}

void show_error_box(std::string_view title, std::string_view message) {
  const std::vector<wchar_t> wtitle = to_wide_null(title);
  const std::vector<wchar_t> wmessage = to_wide_null(message);
  (void)MessageBoxW(nullptr, wmessage.data(), wtitle.data(), MB_OK | MB_ICONERROR);
}

}  // namespace korvane::installer::win32
