// SPDX-License-Identifier: Apache-2.0
// The main of every test program: GoogleTest's own, except for the status of a
// run in which nothing failed. When every case that ran was skipped it ends
// with 77, which CTest counts as skipped (SKIP_RETURN_CODE); when some cases
// ran it passes, and the skipped ones stay listed by name in the output
// ("[  SKIPPED ] Suite.Case", which scripts/test-all.sh gathers). Natively one
// CTest test is one case, so a skipped case shows as skipped there; under Wine
// one CTest test is a whole program, which a few skipped cases must not turn
// into "not run".
#include <gtest/gtest.h>

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  const int status = RUN_ALL_TESTS();
  const auto& run = *::testing::UnitTest::GetInstance();
  if (status == 0 && run.skipped_test_count() > 0 && run.skipped_test_count() == run.test_to_run_count()) return 77;
  return status;
}
