// SPDX-License-Identifier: Apache-2.0
// The Windows backend of the tool's owner-only file creation.
#include <windows.h>

#include <aclapi.h>

#include <gtest/gtest.h>

#include "support/process.hpp"
#include "tool_io.hpp"

namespace korvane::proto_cli {
namespace {

using korvane::testing::bytes;
using korvane::testing::read_file;
using korvane::testing::TempDir;
using korvane::testing::write_file;

// Checks create_new_private_file on Windows: who may open the new file, and that an existing one
// is left alone. The access test reads the file's DACL back from the system and compares its
// single entry with the SID of the process token, which this helper fetches. The returned bytes
// hold a TOKEN_USER whose Sid points into the same buffer, so the vector must outlive any use of
// that pointer.
std::vector<unsigned char> current_user() {
  HANDLE token = nullptr;
  EXPECT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token));
  DWORD size = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<unsigned char> buf(size);
  EXPECT_TRUE(GetTokenInformation(token, TokenUser, buf.data(), size, &size));
  CloseHandle(token);
  return buf;
}

TEST(PrivateFileWin, ProtectedDaclForTheCurrentUserOnly) {
  TempDir tmp;
  const std::filesystem::path path = tmp / "seed";
  auto r = create_new_private_file(path.string(), bytes("secret\n"));
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(read_file(path), "secret\n");
  // The content is checked before the skip, so creation itself is still tested under Wine.
  if (korvane::testing::running_under_wine())
    GTEST_SKIP() << "Wine does not keep the DACL given at creation; it maps it to Unix mode bits";

  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  // dacl, and later ace, point into the block returned as sd, so sd is freed only after the last
  // check.
  ASSERT_EQ(GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl,
                                  nullptr, &sd),
            static_cast<DWORD>(ERROR_SUCCESS));
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  ASSERT_TRUE(GetSecurityDescriptorControl(sd, &control, &revision));
  EXPECT_TRUE(control & SE_DACL_PROTECTED) << "inherited entries would widen the access";
  // A null DACL would mean full access for everyone, not for nobody.
  ASSERT_NE(dacl, nullptr);
  // One entry plus the protected flag rules out a grant to anyone else; the checks below then pin
  // its type, rights and owner.
  ASSERT_EQ(dacl->AceCount, 1);
  void* ace = nullptr;
  ASSERT_TRUE(GetAce(dacl, 0, &ace));
  auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
  EXPECT_EQ(allowed->Header.AceType, ACCESS_ALLOWED_ACE_TYPE);
  EXPECT_EQ(allowed->Mask & FILE_ALL_ACCESS, static_cast<DWORD>(FILE_ALL_ACCESS));
  auto user = current_user();
  EXPECT_TRUE(EqualSid(&allowed->SidStart, reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid));
  LocalFree(sd);
}

TEST(PrivateFileWin, NeverOpensAnExistingEntry) {
  TempDir tmp;
  const std::filesystem::path existing = tmp / "existing";
  write_file(existing, "keep");
  auto r = create_new_private_file(existing.string(), bytes("new"));
  ASSERT_FALSE(r);
  // Code 80 is ERROR_FILE_EXISTS, the answer of CREATE_NEW. Only the number is matched, not the
  // message's wording.
  EXPECT_NE(r.error().display().find("(os error 80)"), std::string::npos) << r.error().display();
  EXPECT_EQ(read_file(existing), "keep");
}

}  // namespace
}  // namespace korvane::proto_cli
