// SPDX-License-Identifier: Apache-2.0
// What Windows reads from the built KorvaneInstaller.exe: the version block,
// the application manifest, the icon group and the GUI subsystem.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "support/process.hpp"

namespace {

namespace fs = std::filesystem;

// Inspects the built installer without running it, in three independent ways: through the version
// API, as a module mapped for its resources, and as raw file bytes holding the PE headers. The
// tests share only this path and may run in any order. The lookup helpers turn a failed lookup
// into an ordinary value, "<absent>" or an empty string, so the expectation that follows reports
// it.
fs::path installer() { return fs::absolute(fs::path(KORVANE_INSTALLER_EXE)).make_preferred(); }

// The string-table value `name` of the version block (U.S. English, Unicode).
std::wstring version_string(const std::vector<BYTE>& block, const wchar_t* name) {
  const std::wstring query = std::wstring(L"\\StringFileInfo\\040904b0\\") + name;
  void* value = nullptr;
  UINT len = 0;
  if (!VerQueryValueW(block.data(), query.c_str(), &value, &len) || value == nullptr || len == 0) return L"<absent>";
  std::wstring s(static_cast<const wchar_t*>(value), len);
  while (!s.empty() && s.back() == L'\0') s.pop_back();
  return s;
}

TEST(InstallerResources, VersionBlock) {
  const fs::path exe = installer();
  DWORD ignored = 0;
  const DWORD size = GetFileVersionInfoSizeW(exe.c_str(), &ignored);
  ASSERT_GT(size, 0u) << "no version resource in " << exe.string() << " (os error " << GetLastError() << ")";
  std::vector<BYTE> block(size);
  ASSERT_TRUE(GetFileVersionInfoW(exe.c_str(), 0, size, block.data()));

  const struct {
    const wchar_t* name;
    const wchar_t* value;
  } strings[] = {
      {L"FileVersion", L"1.0.0.18"},
      {L"ProductVersion", L"1.0.0.18"},
      {L"FileDescription", L"Korvane Client Installer"},
      {L"InternalName", L"KorvaneInstaller"},
      {L"OriginalFilename", L"KorvaneInstaller.exe"},
      {L"ProductName", L"Korvane Client"},
  };
  for (const auto& s : strings) EXPECT_EQ(version_string(block, s.name), s.value) << fs::path(s.name).string();

  // The numeric form, which Explorer and installers compare.
  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT len = 0;
  ASSERT_TRUE(VerQueryValueW(block.data(), L"\\", reinterpret_cast<void**>(&fixed), &len));
  ASSERT_GE(len, sizeof(VS_FIXEDFILEINFO));
  // The signature shows that the pointer really leads to a fixed-info structure before its other
  // fields are compared.
  EXPECT_EQ(fixed->dwSignature, 0xFEEF04BDu);
  // MAKELONG takes the low word first, so the major number is its second argument: MAKELONG(0, 1)
  // is 0x00010000, and MAKELONG(18, 0) below is 0x00000012.
  EXPECT_EQ(fixed->dwFileVersionMS, MAKELONG(0, 1));   // 1.0
  EXPECT_EQ(fixed->dwFileVersionLS, MAKELONG(18, 0));  // .0.18
  EXPECT_EQ(fixed->dwProductVersionMS, MAKELONG(0, 1));
  EXPECT_EQ(fixed->dwProductVersionLS, MAKELONG(18, 0));
  EXPECT_EQ(fixed->dwFileType, static_cast<DWORD>(VFT_APP));
}

// A failed ASSERT returns from the test at once; the destructor still frees the module then. Each
// handle belongs to one object.
struct Module {
  HMODULE h = nullptr;
  ~Module() {
    if (h) FreeLibrary(h);
  }
};

// Returns a copy, which stays valid after the module is freed. A missing resource and an empty one
// look alike to the caller.
std::string resource_bytes(HMODULE module, LPCWSTR name, LPCWSTR type) {
  HRSRC res = FindResourceW(module, name, type);
  if (res == nullptr) return {};
  HGLOBAL loaded = LoadResource(module, res);
  const void* data = loaded ? LockResource(loaded) : nullptr;
  if (data == nullptr) return {};
  return std::string(static_cast<const char*>(data), SizeofResource(module, res));
}

TEST(InstallerResources, ManifestAndIcon) {
  Module m;
  // Mapping as a data file gives access to the resources without running the installer's code or
  // loading its imports.
  m.h = LoadLibraryExW(installer().c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
  ASSERT_NE(m.h, nullptr) << "os error " << GetLastError();

  // Resource 1 is the manifest the loader applies to the process.
  const std::string manifest = resource_bytes(m.h, MAKEINTRESOURCEW(1), RT_MANIFEST);
  ASSERT_FALSE(manifest.empty()) << "no RT_MANIFEST resource 1";
  EXPECT_NE(manifest.find(R"(level="asInvoker")"), std::string::npos) << manifest;
  EXPECT_NE(manifest.find(R"(uiAccess="false")"), std::string::npos) << manifest;
  EXPECT_NE(manifest.find(R"(<longPathAware xmlns="http://schemas.microsoft.com/SMI/2016/WindowsSettings">true</longPathAware>)"),
            std::string::npos)
      << manifest;
  // These search the whole text, so neither elevation level may appear anywhere in the manifest,
  // even in an XML comment.
  EXPECT_EQ(manifest.find("requireAdministrator"), std::string::npos) << manifest;
  EXPECT_EQ(manifest.find("highestAvailable"), std::string::npos) << manifest;

  // An icon group whose entries point at icon images that exist.
  const std::string group = resource_bytes(m.h, MAKEINTRESOURCEW(1), RT_GROUP_ICON);
  // The six header bytes must exist before u16 reads the type at 2 and the count at 4.
  ASSERT_GE(group.size(), 6u) << "no icon group 1";
  // Reads a little-endian 16-bit value. The unsigned char casts stop bytes from 0x80 up from being
  // sign-extended, and the caller must make sure that at + 1 is inside the group.
  const auto u16 = [&](std::size_t at) {
    return static_cast<unsigned>(static_cast<unsigned char>(group[at]) | static_cast<unsigned char>(group[at + 1]) << 8);
  };
  EXPECT_EQ(u16(2), 1u);  // type: icon
  const unsigned count = u16(4);
  ASSERT_GE(count, 1u);
  // The exact size also bounds the loop: two entries make 34 bytes, and the last id occupies bytes
  // 32 and 33.
  ASSERT_EQ(group.size(), 6u + 14u * count);  // GRPICONDIR + GRPICONDIRENTRY[count]
  for (unsigned i = 0; i < count; ++i) {
    // The image id is the last two bytes of each 14-byte entry.
    const unsigned id = u16(6 + 14 * i + 12);
    EXPECT_FALSE(resource_bytes(m.h, MAKEINTRESOURCEW(id), RT_ICON).empty()) << "icon image " << id;
  }
}

TEST(InstallerResources, GuiSubsystem) {
  // No console ever opens: the PE header names the GUI subsystem.
  const std::string image = korvane::testing::read_file(installer());
  ASSERT_GE(image.size(), sizeof(IMAGE_DOS_HEADER));
  IMAGE_DOS_HEADER dos;
  // Copying into a local structure avoids reading the string's bytes through a pointer that may
  // not be aligned for it.
  std::memcpy(&dos, image.data(), sizeof dos);
  ASSERT_EQ(dos.e_magic, IMAGE_DOS_SIGNATURE);
  // The NT headers begin at e_lfanew, so the file must reach a whole structure beyond it: an
  // offset of 128 needs at least 128 + 264 = 392 bytes.
  ASSERT_GE(image.size(), static_cast<std::size_t>(dos.e_lfanew) + sizeof(IMAGE_NT_HEADERS64));
  IMAGE_NT_HEADERS64 nt;
  std::memcpy(&nt, image.data() + dos.e_lfanew, sizeof nt);
  ASSERT_EQ(nt.Signature, IMAGE_NT_SIGNATURE);
  // Machine and Magic confirm the 64-bit layout through which Subsystem is read.
  EXPECT_EQ(nt.FileHeader.Machine, IMAGE_FILE_MACHINE_AMD64);
  EXPECT_EQ(nt.OptionalHeader.Magic, IMAGE_NT_OPTIONAL_HDR64_MAGIC);
  EXPECT_EQ(nt.OptionalHeader.Subsystem, IMAGE_SUBSYSTEM_WINDOWS_GUI);
}

}  // namespace
