// The main of every test program: GoogleTest's own, except that a run in which
// nothing failed but some cases were skipped ends with status 77, which CTest
// counts as skipped (SKIP_RETURN_CODE). Under Wine one CTest test runs a whole
// program, so its skipped cases then show in the summary instead of passing
// quietly; failures still fail.
#include <gtest/gtest.h>

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  const int status = RUN_ALL_TESTS();
  if (status == 0 && ::testing::UnitTest::GetInstance()->skipped_test_count() > 0) return 77;
  return status;
}
