// SPDX-License-Identifier: Apache-2.0
// Windows backend of the test process runner: CreateProcessW, with both
// output streams read through anonymous pipes.
#include <windows.h>

#include <algorithm>
#include <cwctype>
#include <string_view>
#include <thread>
#include <utility>

#include "support/process.hpp"

namespace korvane::testing {
namespace {

// Exit code that kill() gives the child, so wait() can report -1 for it.
constexpr UINT kKilledExitCode = 0xE0DEAD09;

std::wstring widen(std::string_view s) {
  if (s.empty()) return {};
  const int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n > 0 ? n : 0), L'\0');
  if (n > 0) MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
  return out;
}

std::string last_error_text(const char* what) {
  return std::string(what) + " failed (os error " + std::to_string(GetLastError()) + ")";
}

// One argument quoted so that CommandLineToArgvW and the C runtime give it
// back unchanged: backslashes are literal except before a quote.
void append_quoted(std::wstring& cmd, const std::wstring& arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    cmd += arg;
    return;
  }
  cmd += L'"';
  std::size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    if (c == L'"') cmd.append(backslashes * 2 + 1, L'\\');
    else cmd.append(backslashes, L'\\');
    backslashes = 0;
    cmd += c;
  }
  cmd.append(backslashes * 2, L'\\');
  cmd += L'"';
}

std::wstring command_line(const std::filesystem::path& exe, const std::vector<std::string>& args) {
  std::wstring cmd;
  append_quoted(cmd, exe.native());
  for (const auto& a : args) {
    cmd += L' ';
    append_quoted(cmd, widen(a));
  }
  return cmd;
}

std::wstring upper(std::wstring s) {
  for (auto& c : s) c = static_cast<wchar_t>(std::towupper(c));
  return s;
}

// The parent's environment with the options applied, as a sorted block
// (names compare case-insensitively on Windows). Empty: inherit unchanged.
std::wstring environment_block(const ProcessOptions& options) {
  if (options.env.empty()) return {};
  std::vector<std::pair<std::wstring, std::wstring>> vars;  // upper-cased name, "NAME=value"
  if (wchar_t* block = GetEnvironmentStringsW()) {
    for (const wchar_t* p = block; *p; p += wcslen(p) + 1) {
      std::wstring_view kv(p);
      // Entries such as "=C:=C:\dir" start with '=': the name runs to the next one.
      const auto eq = kv.find(L'=', 1);
      if (eq == std::wstring_view::npos) continue;
      vars.emplace_back(upper(std::wstring(kv.substr(0, eq))), std::wstring(kv));
    }
    FreeEnvironmentStringsW(block);
  }
  for (const auto& [name, value] : options.env) {
    const std::wstring wname = widen(name);
    const std::wstring key = upper(wname);
    std::erase_if(vars, [&](const auto& v) { return v.first == key; });
    if (value) vars.emplace_back(key, wname + L"=" + widen(*value));
  }
  std::sort(vars.begin(), vars.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::wstring out;
  for (const auto& v : vars) {
    out += v.second;
    out += L'\0';
  }
  out += L'\0';
  return out;
}

class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE h) : h_(h) {}
  Handle(Handle&& o) noexcept : h_(o.release()) {}
  Handle& operator=(Handle&& o) noexcept {
    reset(o.release());
    return *this;
  }
  ~Handle() { reset(); }
  [[nodiscard]] HANDLE get() const { return h_; }
  HANDLE* out() { return &h_; }
  HANDLE release() { return std::exchange(h_, nullptr); }
  void reset(HANDLE h = nullptr) {
    if (h_ != nullptr && h_ != INVALID_HANDLE_VALUE) CloseHandle(h_);
    h_ = h;
  }

 private:
  HANDLE h_ = nullptr;
};

struct Pipe {
  Handle read;   // ours, not inheritable
  Handle write;  // the child's end, inheritable
};

std::expected<Pipe, std::string> make_pipe() {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  Pipe p;
  if (!CreatePipe(p.read.out(), p.write.out(), &sa, 0)) return std::unexpected(last_error_text("CreatePipe"));
  if (!SetHandleInformation(p.read.get(), HANDLE_FLAG_INHERIT, 0))
    return std::unexpected(last_error_text("SetHandleInformation"));
  return p;
}

struct Captured {
  Handle out_read;
  Handle err_read;
};

// Starts the child. With `capture`, its stdout and stderr go to fresh pipes,
// or with `merged` both to the one in capture->out_read (and stdin reads NUL);
// only those handles are inherited, so a pipe closes as soon as this child
// and its own children are done with it.
std::expected<Handle, std::string> spawn(const std::filesystem::path& exe, const std::vector<std::string>& args,
                                         const ProcessOptions& options, Captured* capture, bool merged = false) {
  const std::filesystem::path program = std::filesystem::path(exe).make_preferred();
  std::wstring cmd = command_line(program, args);
  std::wstring env = environment_block(options);
  const std::filesystem::path cwd = std::filesystem::path(options.cwd).make_preferred();

  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  DWORD flags = CREATE_UNICODE_ENVIRONMENT;
  Pipe out_pipe, err_pipe;
  Handle nul;
  std::vector<char> attr_storage;
  HANDLE inherited[3];
  BOOL inherit = FALSE;

  if (capture) {
    auto o = make_pipe();
    if (!o) return std::unexpected(o.error());
    out_pipe = std::move(*o);
    if (!merged) {
      auto e = make_pipe();
      if (!e) return std::unexpected(e.error());
      err_pipe = std::move(*e);
    }
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    nul.reset(CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING, 0, nullptr));
    if (nul.get() == INVALID_HANDLE_VALUE) return std::unexpected(last_error_text("CreateFileW(NUL)"));

    si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    si.StartupInfo.hStdInput = nul.get();
    si.StartupInfo.hStdOutput = out_pipe.write.get();
    si.StartupInfo.hStdError = merged ? out_pipe.write.get() : err_pipe.write.get();
    inherited[0] = nul.get();
    inherited[1] = out_pipe.write.get();
    inherited[2] = err_pipe.write.get();
    const std::size_t inherited_count = merged ? 2 : 3;

    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    attr_storage.resize(size);
    auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attr_storage.data());
    if (!InitializeProcThreadAttributeList(list, 1, 0, &size))
      return std::unexpected(last_error_text("InitializeProcThreadAttributeList"));
    if (!UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited,
                                   inherited_count * sizeof(HANDLE), nullptr, nullptr)) {
      DeleteProcThreadAttributeList(list);
      return std::unexpected(last_error_text("UpdateProcThreadAttribute"));
    }
    si.lpAttributeList = list;
    flags |= EXTENDED_STARTUPINFO_PRESENT;
    inherit = TRUE;
  }

  PROCESS_INFORMATION pi{};
  BOOL ok = FALSE;
  DWORD error = 0;
  // Wine answers ERROR_INTERNAL_ERROR when a new process ends during its
  // start-up; in the suite that happened at random, under load, to programs
  // that start on the next try. Two more tries, for that error only.
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (attempt > 0) Sleep(100);
    ok = CreateProcessW(program.c_str(), cmd.data(), nullptr, nullptr, inherit, flags,
                        env.empty() ? nullptr : env.data(), cwd.empty() ? nullptr : cwd.c_str(), &si.StartupInfo,
                        &pi);
    error = GetLastError();
    if (ok || error != ERROR_INTERNAL_ERROR) break;
  }
  if (si.lpAttributeList) DeleteProcThreadAttributeList(si.lpAttributeList);
  if (!ok) {
    return std::unexpected("CreateProcessW " + program.string() + " failed (os error " + std::to_string(error) + ")");
  }
  CloseHandle(pi.hThread);
  if (capture) {
    capture->out_read = std::move(out_pipe.read);
    capture->err_read = std::move(err_pipe.read);
  }
  // Our copies of the child's ends close here (Pipe destructors), so the
  // reads below end when the child closes its own.
  return Handle(pi.hProcess);
}

// Moves what `pipe` holds right now into `sink`. False once the pipe is
// broken (every writer closed it) or unreadable.
bool read_available(HANDLE pipe, std::string& sink) {
  char buf[4096];
  for (;;) {
    DWORD avail = 0;
    if (!PeekNamedPipe(pipe, nullptr, 0, nullptr, &avail, nullptr)) return false;
    if (avail == 0) return true;
    DWORD n = 0;
    if (!ReadFile(pipe, buf, std::min<DWORD>(avail, sizeof buf), &n, nullptr)) return false;
    sink.append(buf, n);
  }
}

// Collects both streams until the child has exited and its output is read.
// End of file is not awaited: a process the child starts may inherit the pipe
// and keep it open (Wine starts its own helper processes on demand).
void collect(HANDLE process, HANDLE out, HANDLE err, ProcessResult& r) {
  bool out_open = true, err_open = true;
  for (;;) {
    const bool exited = WaitForSingleObject(process, 0) == WAIT_OBJECT_0;
    if (out_open) out_open = read_available(out, r.out);
    if (err_open) err_open = read_available(err, r.err);
    // After the exit every byte the child wrote is already in the pipes, and
    // the reads above took it.
    if (exited || (!out_open && !err_open)) return;
    WaitForSingleObject(process, 5);
  }
}

bool valid(std::intptr_t h) { return h != -1 && h != 0; }
HANDLE as_handle(std::intptr_t h) { return reinterpret_cast<HANDLE>(h); }

}  // namespace

std::expected<ProcessResult, std::string> run_process(const std::filesystem::path& exe,
                                                      const std::vector<std::string>& args,
                                                      const ProcessOptions& options) {
  Captured pipes;
  auto process = spawn(exe, args, options, &pipes);
  if (!process) return std::unexpected(process.error());
  ProcessResult r;
  // Both pipes in turn without blocking, so a child that fills one cannot stall.
  collect(process->get(), pipes.out_read.get(), pipes.err_read.get(), r);
  WaitForSingleObject(process->get(), INFINITE);
  DWORD code = 0;
  if (!GetExitCodeProcess(process->get(), &code)) return std::unexpected(last_error_text("GetExitCodeProcess"));
  r.exit_code = static_cast<int>(code);
  return r;
}

std::expected<ChildProcess, std::string> ChildProcess::start(const std::filesystem::path& exe,
                                                             const std::vector<std::string>& args,
                                                             const ProcessOptions& options) {
  Captured pipes;
  auto process = spawn(exe, args, options, options.capture_output ? &pipes : nullptr, /*merged=*/true);
  if (!process) return std::unexpected(process.error());
  const std::intptr_t pipe =
      pipes.out_read.get() != nullptr ? reinterpret_cast<std::intptr_t>(pipes.out_read.release()) : -1;
  return ChildProcess(reinterpret_cast<std::intptr_t>(process->release()), pipe);
}

ChildProcess::~ChildProcess() {
  if (valid(handle_)) {
    kill();
    (void)wait();
  }
  close_output_pipe();
}

void ChildProcess::close_output_pipe() {
  if (valid(output_pipe_)) CloseHandle(as_handle(std::exchange(output_pipe_, -1)));
}

const std::string& ChildProcess::output() {
  if (valid(output_pipe_) && !read_available(as_handle(output_pipe_), output_)) close_output_pipe();
  return output_;
}

void ChildProcess::kill() {
  if (valid(handle_)) TerminateProcess(as_handle(handle_), kKilledExitCode);
}

int ChildProcess::wait() {
  if (!valid(handle_)) return -1;
  HANDLE h = as_handle(handle_);
  WaitForSingleObject(h, INFINITE);
  DWORD code = 0;
  const bool got = GetExitCodeProcess(h, &code);
  CloseHandle(h);
  handle_ = -1;
  if (!got || code == kKilledExitCode) return -1;
  return static_cast<int>(code);
}

bool ChildProcess::running() {
  // The handle stays open after exit, so a later wait() still gets the code.
  return valid(handle_) && WaitForSingleObject(as_handle(handle_), 0) == WAIT_TIMEOUT;
}

std::filesystem::path host_path(std::string_view path) {
  std::string p(path);
  // Wine maps the host's "/" to drive Z:.
  if (!p.empty() && p.front() == '/') p = "Z:" + p;
  return std::filesystem::path(p).make_preferred();
}

bool running_under_wine() {
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

}  // namespace korvane::testing
