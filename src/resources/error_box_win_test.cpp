// SPDX-License-Identifier: Apache-2.0
// The real KorvaneInstaller.exe failing: without "--silent" it shows one modal
// box captioned "Korvane Client" with the pipeline's message and exits 1 once
// the box is dismissed; with "--silent" it exits 1 and shows nothing.
// Needs a display (Xvfb under Wine); a screenshot of each box is kept under
// <build>/artifacts/.
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <cstdint>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/process.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

fs::path installer() { return fs::absolute(fs::path(KORVANE_INSTALLER_EXE)).make_preferred(); }


// The installer started from a raw UTF-16 command line, so tests can pass
// arguments that are not well-formed UTF-16.
class Installer {
 public:
  explicit Installer(const std::vector<std::wstring>& args) {
    std::wstring cmd = L"\"" + installer().native() + L"\"";
    for (const auto& a : args) cmd += L" \"" + a + L"\"";  // test arguments hold no quotes or trailing backslashes
    STARTUPINFOW si{};
    si.cb = sizeof si;
    if (CreateProcessW(installer().c_str(), cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi_)) {
      CloseHandle(pi_.hThread);
    } else {
      pi_ = {};
    }
  }
  ~Installer() {
    if (pi_.hProcess) {
      TerminateProcess(pi_.hProcess, 99);
      WaitForSingleObject(pi_.hProcess, 10000);
      CloseHandle(pi_.hProcess);
    }
  }
  [[nodiscard]] bool started() const { return pi_.hProcess != nullptr; }
  [[nodiscard]] DWORD pid() const { return pi_.dwProcessId; }
  [[nodiscard]] bool exited() const { return WaitForSingleObject(pi_.hProcess, 0) == WAIT_OBJECT_0; }
  // Exit code once it has exited within `timeout`; otherwise nothing.
  [[nodiscard]] std::optional<DWORD> exit_code(DWORD timeout_ms) const {
    if (WaitForSingleObject(pi_.hProcess, timeout_ms) != WAIT_OBJECT_0) return std::nullopt;
    DWORD code = 0;
    GetExitCodeProcess(pi_.hProcess, &code);
    return code;
  }

 private:
  PROCESS_INFORMATION pi_{};
};

std::wstring window_text(HWND w) {
  wchar_t buf[1024];
  const int n = GetWindowTextW(w, buf, static_cast<int>(std::size(buf)));
  return std::wstring(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
}

// The visible top-level window of process `pid` captioned "Korvane Client".
HWND find_box(DWORD pid) {
  struct Search {
    DWORD pid;
    HWND found;
  } s{pid, nullptr};
  EnumWindows(
      [](HWND w, LPARAM p) -> BOOL {
        auto* s = reinterpret_cast<Search*>(p);
        DWORD owner = 0;
        GetWindowThreadProcessId(w, &owner);
        if (owner == s->pid && IsWindowVisible(w) && window_text(w) == L"Korvane Client") {
          s->found = w;
          return FALSE;
        }
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&s));
  return s.found;
}

// The message of a message box: its static text control has id 0xFFFF.
std::wstring box_message(HWND box) {
  wchar_t buf[4096];
  const UINT n = GetDlgItemTextW(box, 0xFFFF, buf, static_cast<int>(std::size(buf)));
  return std::wstring(buf, n);
}

struct Screenshot {
  int width = 0, height = 0;
  std::vector<char> pixels;  // 24-bit BMP rows, bottom-up, 4-byte aligned

  // True once the window shows more than a blank face: a painted box has
  // text and an icon, so some pixels differ from the most common colour.
  [[nodiscard]] bool painted() const {
    if (pixels.empty()) return false;
    std::map<std::uint32_t, std::size_t> counts;
    const std::size_t stride = (static_cast<std::size_t>(width) * 3 + 3) & ~std::size_t{3};
    for (int y = 0; y < height; ++y)
      for (int x = 0; x < width; ++x) {
        const char* p = pixels.data() + static_cast<std::size_t>(y) * stride + static_cast<std::size_t>(x) * 3;
        ++counts[static_cast<std::uint32_t>(static_cast<unsigned char>(p[0]) | static_cast<unsigned char>(p[1]) << 8 |
                                            static_cast<unsigned char>(p[2]) << 16)];
      }
    return counts.size() >= 8;
  }
};

// Screen pixels under `w`.
std::optional<Screenshot> capture(HWND w) {
  RECT r{};
  if (!GetWindowRect(w, &r)) return std::nullopt;
  const int width = r.right - r.left, height = r.bottom - r.top;
  if (width <= 0 || height <= 0) return std::nullopt;
  HDC screen = GetDC(nullptr);
  HDC mem = CreateCompatibleDC(screen);
  HBITMAP bmp = CreateCompatibleBitmap(screen, width, height);
  HGDIOBJ old = SelectObject(mem, bmp);
  const bool blitted = BitBlt(mem, 0, 0, width, height, screen, r.left, r.top, SRCCOPY);
  SelectObject(mem, old);

  BITMAPINFOHEADER bi{};
  bi.biSize = sizeof bi;
  bi.biWidth = width;
  bi.biHeight = height;  // bottom-up, as BMP files store rows
  bi.biPlanes = 1;
  bi.biBitCount = 24;
  bi.biCompression = BI_RGB;
  const DWORD stride = (static_cast<DWORD>(width) * 3 + 3) & ~3u;
  std::vector<char> pixels(static_cast<std::size_t>(stride) * static_cast<DWORD>(height));
  const int rows = GetDIBits(mem, bmp, 0, static_cast<UINT>(height), pixels.data(),
                             reinterpret_cast<BITMAPINFO*>(&bi), DIB_RGB_COLORS);
  DeleteObject(bmp);
  DeleteDC(mem);
  ReleaseDC(nullptr, screen);
  if (!blitted || rows != height) return std::nullopt;
  return Screenshot{width, height, std::move(pixels)};
}

// The screenshot as a .bmp file.
bool save_bmp(const Screenshot& shot, const fs::path& file) {
  BITMAPINFOHEADER bi{};
  bi.biSize = sizeof bi;
  bi.biWidth = shot.width;
  bi.biHeight = shot.height;
  bi.biPlanes = 1;
  bi.biBitCount = 24;
  bi.biCompression = BI_RGB;
  const auto& pixels = shot.pixels;
  BITMAPFILEHEADER fh{};
  fh.bfType = 0x4D42;  // "BM"
  fh.bfOffBits = sizeof fh + sizeof bi;
  fh.bfSize = fh.bfOffBits + static_cast<DWORD>(pixels.size());
  std::error_code ec;
  fs::create_directories(file.parent_path(), ec);
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(&fh), sizeof fh);
  out.write(reinterpret_cast<const char*>(&bi), sizeof bi);
  out.write(pixels.data(), static_cast<std::streamsize>(pixels.size()));
  return static_cast<bool>(out);
}

class ErrorBox : public ::testing::Test {
 protected:
  void SetUp() override {
    // A box needs a desktop; Wine takes it from the X display.
    if (GetEnvironmentVariableW(L"DISPLAY", nullptr, 0) == 0) GTEST_SKIP() << "no DISPLAY (run under xvfb-run)";
    fs::create_directories(payload);
  }

  korvane::testing::TempDir tmp;
  // A non-ASCII folder name: the message must carry it through UTF-16 -> UTF-8 -> UTF-16 intact.
  fs::path payload = tmp / L"payload-\u00fc\u65e5";
  fs::path target = tmp / "install";

  std::vector<std::wstring> failing_args() const {
    return {L"--payload-dir", payload.native(), L"--target-dir", target.native(), L"--no-shortcuts", L"--no-launch"};
  }
  std::wstring expected_message() const { return L"Missing KorvaneLauncher.exe in " + payload.native(); }

  // Waits for the box, checks it, keeps a screenshot, presses OK, and
  // returns the exit code.
  std::optional<DWORD> check_box_and_dismiss(const Installer& run, const std::string& shot) {
    HWND box = nullptr;
    const bool shown = korvane::testing::eventually([&] { return (box = find_box(run.pid())) != nullptr || run.exited(); },
                                                    60s);
    EXPECT_TRUE(shown && box) << "no window captioned \"Korvane Client\" appeared";
    if (!box) return run.exit_code(0);
    EXPECT_EQ(box_message(box), expected_message());
    // A modal box holds the installer: it must not have exited yet.
    EXPECT_FALSE(run.exited());
    // The box paints itself asynchronously: keep the first capture that shows it drawn.
    std::optional<Screenshot> picture;
    korvane::testing::eventually([&] { return (picture = capture(box)) && picture->painted(); }, 10s);
    const fs::path file = korvane::testing::host_path(KORVANE_BINARY_DIR) / "artifacts" / shot;
    EXPECT_TRUE(picture && save_bmp(*picture, file)) << file.string();
    EXPECT_TRUE(picture && picture->painted()) << "the box never showed more than a blank face";
    PostMessageW(box, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), reinterpret_cast<LPARAM>(GetDlgItem(box, IDOK)));
    return run.exit_code(60000);
  }
};

TEST_F(ErrorBox, ShowsThePipelineMessageAndExitsOneWhenDismissed) {
  Installer run(failing_args());
  ASSERT_TRUE(run.started()) << "os error " << GetLastError();
  EXPECT_EQ(check_box_and_dismiss(run, "error_box.bmp"), std::optional<DWORD>(1));
}

TEST_F(ErrorBox, SilentShowsNothingAndExitsOne) {
  auto args = failing_args();
  args.push_back(L"--silent");
  Installer run(args);
  ASSERT_TRUE(run.started());
  // Watch for a box for as long as the installer runs; it must exit on its own.
  bool saw_box = false;
  const bool exited = korvane::testing::eventually(
      [&] {
        if (find_box(run.pid())) saw_box = true;
        return run.exited();
      },
      60s);
  EXPECT_TRUE(exited) << "the silent installer did not exit (is a box waiting?)";
  EXPECT_FALSE(saw_box);
  EXPECT_EQ(run.exit_code(0), std::optional<DWORD>(1));
}

TEST_F(ErrorBox, MalformedUtf16NeverMatchesAnOption) {
  // "--silent" followed by a lone high surrogate: converted lossily, it is not
  // "--silent", so the run is not silent.
  auto args = failing_args();
  args.push_back(std::wstring(L"--silent") + static_cast<wchar_t>(0xD800));
  Installer run(args);
  ASSERT_TRUE(run.started());
  EXPECT_EQ(check_box_and_dismiss(run, "error_box_malformed_arg.bmp"), std::optional<DWORD>(1));
}

}  // namespace
