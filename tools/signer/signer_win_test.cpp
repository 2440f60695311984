// SPDX-License-Identifier: Apache-2.0
// The Windows module loader: a DLL that is no PKCS#11 module, a missing one,
// and no module at all (p11-kit is not a part of Windows).
#include <gtest/gtest.h>

#include <cstdlib>

#include "signer.hpp"

namespace {

using korvane::signer::Signer;
using korvane::signer::TokenSettings;

TEST(WindowsModules, OnlyAPkcs11ModuleIsTakenAndEachRefusalNamesWhy) {
  ::_putenv("KORVANE_PKCS11_MODULE=");
  auto system = Signer::open_token("pkcs11:object=a", TokenSettings{"kernel32.dll", {}});
  ASSERT_FALSE(system.has_value());
  EXPECT_EQ(system.error(), "kernel32.dll is not a PKCS#11 module (it has no C_GetFunctionList)");

  auto missing = Signer::open_token("pkcs11:object=a", TokenSettings{"C:\\absent\\module.dll", {}});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().rfind("PKCS#11 module C:\\absent\\module.dll: ", 0), 0u) << missing.error();

  auto none = Signer::open_token("pkcs11:object=a", TokenSettings{});
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error(), "no PKCS#11 module: give --pkcs11-module PATH or set KORVANE_PKCS11_MODULE");
}

}  // namespace
