// SPDX-License-Identifier: Apache-2.0
// Windows shell services against the real shell: shortcuts read back through
// IShellLinkW, COM apartment states, CreateProcessW failures, known folders.
#include <windows.h>
#include <objbase.h>
#include <objidl.h>
#include <shlobj.h>
#include <shobjidl.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>

#include "support/process.hpp"
#include "win32/shell.hpp"
#include "win32/wide.hpp"

namespace korvane::installer::win32 {
namespace {

namespace fs = std::filesystem;
using korvane::testing::TempDir;
using korvane::testing::write_file;

struct LinkFields {
  std::wstring path, working_dir, description, icon;
  int icon_index = -1;
};

// Loads a .lnk file and reads the four fields create_shortcut sets. Runs on a
// thread of its own so the caller's COM state is not touched.
LinkFields read_link(const fs::path& link) {
  LinkFields f;
  std::thread([&] {
    if (FAILED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED))) return;
    IShellLinkW* sl = nullptr;
    if (SUCCEEDED(CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW,
                                   reinterpret_cast<void**>(&sl)))) {
      IPersistFile* pf = nullptr;
      if (SUCCEEDED(sl->QueryInterface(IID_IPersistFile, reinterpret_cast<void**>(&pf)))) {
        if (SUCCEEDED(pf->Load(link.c_str(), STGM_READ))) {
          wchar_t buf[MAX_PATH * 2] = {};
          if (SUCCEEDED(sl->GetPath(buf, MAX_PATH * 2, nullptr, 0))) f.path = buf;
          buf[0] = 0;
          if (SUCCEEDED(sl->GetWorkingDirectory(buf, MAX_PATH * 2))) f.working_dir = buf;
          buf[0] = 0;
          if (SUCCEEDED(sl->GetDescription(buf, MAX_PATH * 2))) f.description = buf;
          buf[0] = 0;
          if (SUCCEEDED(sl->GetIconLocation(buf, MAX_PATH * 2, &f.icon_index))) f.icon = buf;
        }
        pf->Release();
      }
      sl->Release();
    }
    CoUninitialize();
  }).join();
  return f;
}

// Case-insensitive comparison of two Windows paths in their absolute form.
bool same_path(const std::wstring& a, const fs::path& b) {
  return CompareStringOrdinal(fs::absolute(a).c_str(), -1, fs::absolute(b).c_str(), -1, TRUE) == CSTR_EQUAL;
}

// The apartment type the calling thread initialised, or -1 when it has not
// (membership of the process's implicit MTA does not count). The main STA is
// reported as a plain STA.
int apartment_type() {
  APTTYPE type{};
  APTTYPEQUALIFIER qualifier{};
  if (FAILED(CoGetApartmentType(&type, &qualifier))) return -1;
  if (qualifier == APTTYPEQUALIFIER_IMPLICIT_MTA) return -1;
  return type == APTTYPE_MAINSTA ? APTTYPE_STA : static_cast<int>(type);
}

TEST(ShortcutWin, WritesTargetFolderDescriptionAndIconAndOverwrites) {
  TempDir tmp;
  const fs::path target = tmp / "Korvane" / "KorvaneLauncher.exe";
  write_file(target, "MZ");
  const fs::path link = tmp / "Start Menu" / "Programs" / "Korvane Client.lnk";

  ASSERT_TRUE(create_shortcut(link, target, target.parent_path(), "Korvane Client").has_value());
  LinkFields f = read_link(link);
  EXPECT_TRUE(same_path(f.path, target)) << utf8_from_wide(f.path);
  EXPECT_TRUE(same_path(f.working_dir, target.parent_path())) << utf8_from_wide(f.working_dir);
  EXPECT_EQ(f.description, L"Korvane Client");
  EXPECT_TRUE(same_path(f.icon, target)) << utf8_from_wide(f.icon);
  EXPECT_EQ(f.icon_index, 0);

  // Second write over the first: new fields, UTF-8 description decoded.
  const fs::path other = tmp / "Other" / "KorvaneLauncher.exe";
  write_file(other, "MZ");
  ASSERT_TRUE(create_shortcut(link, other, tmp.path(), "Korvane Client \xC3\xBC \xE2\x82\xAC").has_value());
  f = read_link(link);
  EXPECT_TRUE(same_path(f.path, other)) << utf8_from_wide(f.path);
  EXPECT_TRUE(same_path(f.working_dir, tmp.path())) << utf8_from_wide(f.working_dir);
  EXPECT_EQ(f.description, L"Korvane Client \u00FC \u20AC");
  EXPECT_TRUE(same_path(f.icon, other)) << utf8_from_wide(f.icon);
}

// create_shortcut on threads in each COM state, which it must leave as found.
TEST(ShortcutWin, LeavesTheCallingThreadsComStateAsFound) {
  TempDir tmp;
  const fs::path target = tmp / "KorvaneLauncher.exe";
  write_file(target, "MZ");

  struct Case {
    const char* name;
    bool initialised;
    DWORD model;
    int expected_after;
  };
  const Case cases[] = {
      {"multithreaded", true, COINIT_MULTITHREADED, APTTYPE_MTA},
      {"apartment", true, COINIT_APARTMENTTHREADED, APTTYPE_STA},
      {"uninitialised", false, 0, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path link = tmp / (std::string(c.name) + ".lnk");
    std::string error;
    int after = -2;
    int after_own_uninit = -2;
    HRESULT reinit = E_FAIL;
    std::thread([&] {
      if (c.initialised && FAILED(CoInitializeEx(nullptr, c.model))) return;
      auto r = create_shortcut(link, target, tmp.path(), "Korvane Client");
      if (!r) error = r.error().display();
      after = apartment_type();
      if (c.initialised) {
        // One uninitialisation must undo the test's own: create_shortcut may
        // not leave an extra reference (S_FALSE path) behind.
        CoUninitialize();
        after_own_uninit = apartment_type();
      } else {
        // Nothing may be left initialised: any model can be chosen afresh.
        reinit = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        if (SUCCEEDED(reinit)) CoUninitialize();
      }
    }).join();
    EXPECT_EQ(error, "");
    EXPECT_EQ(after, c.expected_after);
    if (c.initialised) {
      EXPECT_EQ(after_own_uninit, -1);
    } else {
      EXPECT_EQ(reinit, S_OK);
    }
    EXPECT_TRUE(same_path(read_link(link).path, target));
  }
}

TEST(SpawnDetachedWin, MissingExecutableFailsWithFileNotFoundAndNoHandleLeft) {
  TempDir tmp;
  DWORD before = 0;
  ASSERT_TRUE(GetProcessHandleCount(GetCurrentProcess(), &before));
  for (int i = 0; i < 20; ++i) {
    auto r = spawn_detached(tmp / "KorvaneLauncher.exe", tmp.path());
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, IoError::Kind::Os);
    EXPECT_EQ(r.error().code, static_cast<std::uint32_t>(ERROR_FILE_NOT_FOUND));
  }
  DWORD after = 0;
  ASSERT_TRUE(GetProcessHandleCount(GetCurrentProcess(), &after));
  EXPECT_EQ(after, before);
}

TEST(SpawnDetachedWin, StartsAProgramAndKeepsNoHandleToIt) {
  TempDir tmp;
  // The file holder exits at once (usage error) when started without arguments.
  const fs::path exe = tmp / "dir with spaces" / "helper.exe";
  fs::create_directories(exe.parent_path());
  fs::copy_file(korvane::testing::host_path(KORVANE_FILE_HOLDER_EXE), exe);
  DWORD before = 0;
  ASSERT_TRUE(GetProcessHandleCount(GetCurrentProcess(), &before));
  auto r = spawn_detached(exe, exe.parent_path());
  ASSERT_TRUE(r.has_value()) << r.error().display();
  DWORD after = 0;
  ASSERT_TRUE(GetProcessHandleCount(GetCurrentProcess(), &after));
  EXPECT_EQ(after, before);
  // The file is free again once the child has gone, so the folder can be removed.
  EXPECT_TRUE(korvane::testing::eventually([&] {
    std::error_code ec;
    fs::remove(exe, ec);
    return !ec;
  }));
}

TEST(KnownFolderWin, ResolvesTheInstallersFolders) {
  for (const KnownFolderId& id : {FOLDERID_LocalAppData, FOLDERID_Desktop, FOLDERID_Programs}) {
    auto p = known_folder_path(id);
    ASSERT_TRUE(p.has_value()) << p.error().display();
    EXPECT_TRUE(p->is_absolute()) << p->string();
  }
  auto local = known_folder_path(FOLDERID_LocalAppData);
  ASSERT_TRUE(local.has_value());
  EXPECT_TRUE(fs::is_directory(*local)) << local->string();
}

TEST(KnownFolderWin, UnknownIdentifierFailsWithTheHresult) {
  const KnownFolderId bogus{0x12345678, 0x1234, 0x1234, {1, 2, 3, 4, 5, 6, 7, 8}};
  auto r = known_folder_path(bogus);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, IoError::Kind::Other);
  const std::string text = r.error().display();
  ASSERT_EQ(text.size(), std::string("SHGetKnownFolderPath failed: 0x").size() + 8) << text;
  EXPECT_TRUE(text.starts_with("SHGetKnownFolderPath failed: 0x8")) << text;  // a failure HRESULT
  EXPECT_EQ(text.find_first_not_of("0123456789abcdef", text.size() - 8), std::string::npos) << text;
}

}  // namespace
}  // namespace korvane::installer::win32
