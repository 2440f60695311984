// Test-only: a helper program started as a real child process whose standard
// output the test can wait on ("held", "locked"), and which it can kill hard.
#pragma once

#include <windows.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace korvane::installer::win32::test {

class Child {
 public:
  // Starts `exe` with `args` (each quoted), standard output and error on a pipe.
  static Child start(const std::filesystem::path& exe, const std::vector<std::wstring>& args) {
    Child c;
    SECURITY_ATTRIBUTES sa{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE write_end = nullptr;
    if (!CreatePipe(&c.read_, &write_end, &sa, 0)) return c;
    SetHandleInformation(c.read_, HANDLE_FLAG_INHERIT, 0);
    std::wstring cmd = L"\"" + exe.native() + L"\"";
    for (const auto& a : args) cmd += L" \"" + a + L"\"";
    std::vector<wchar_t> buf(cmd.begin(), cmd.end());
    buf.push_back(L'\0');
    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = nullptr;
    si.hStdOutput = write_end;
    si.hStdError = write_end;
    PROCESS_INFORMATION pi{};
    if (CreateProcessW(exe.c_str(), buf.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi)) {
      CloseHandle(pi.hThread);
      c.process_ = pi.hProcess;
    } else {
      c.start_error_ = GetLastError();
    }
    CloseHandle(write_end);
    return c;
  }

  Child() = default;
  Child(Child&& o) noexcept { swap(o); }
  Child& operator=(Child&& o) noexcept {
    swap(o);
    return *this;
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() {
    kill();
    if (read_ != nullptr) CloseHandle(read_);
  }

  [[nodiscard]] bool started() const { return process_ != nullptr; }
  [[nodiscard]] DWORD start_error() const { return start_error_; }

  // Reads what is available without blocking and returns everything so far.
  const std::string& output() {
    DWORD avail = 0;
    while (read_ != nullptr && PeekNamedPipe(read_, nullptr, 0, nullptr, &avail, nullptr) && avail > 0) {
      char buf[512];
      DWORD got = 0;
      if (!ReadFile(read_, buf, avail < sizeof buf ? avail : sizeof buf, &got, nullptr) || got == 0) break;
      out_.append(buf, got);
    }
    return out_;
  }

  // True once the output contains `token` (polled up to `timeout`).
  bool wait_for_output(std::string_view token, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      if (output().find(token) != std::string::npos) return true;
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  [[nodiscard]] bool running() const { return process_ != nullptr && WaitForSingleObject(process_, 0) == WAIT_TIMEOUT; }

  // Exit code, or -1 if it did not end within `timeout`.
  long wait(std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    if (process_ == nullptr) return -1;
    if (WaitForSingleObject(process_, static_cast<DWORD>(timeout.count())) != WAIT_OBJECT_0) return -1;
    DWORD code = 0;
    GetExitCodeProcess(process_, &code);
    return static_cast<long>(code);
  }

  // Hard kill: the child gets no chance to clean up (mutexes are abandoned).
  void kill() {
    if (process_ == nullptr) return;
    TerminateProcess(process_, 99);
    WaitForSingleObject(process_, 10000);
    CloseHandle(process_);
    process_ = nullptr;
  }

 private:
  void swap(Child& o) noexcept {
    std::swap(process_, o.process_);
    std::swap(read_, o.read_);
    std::swap(out_, o.out_);
    std::swap(start_error_, o.start_error_);
  }

  HANDLE process_ = nullptr;
  HANDLE read_ = nullptr;
  std::string out_;
  DWORD start_error_ = 0;
};

// A helper program's path from a compile definition. Under Wine a Unix path
// (leading '/') is reached through drive Z:.
inline std::filesystem::path helper_path(const char* built_path) {
  std::string p(built_path);
  if (!p.empty() && p.front() == '/') p = "Z:" + p;
  return std::filesystem::path(p);
}

}  // namespace korvane::installer::win32::test
