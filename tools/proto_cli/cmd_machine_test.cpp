// SPDX-License-Identifier: Apache-2.0
// korvane-proto machine / protect / unprotect / lock, through the real
// executable: what it prints, its exit status, the files it writes, and the
// lock held by one tool process against another.
#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <korvane_proto/win_sec/files.hpp>
#include <korvane_proto/win_sec/machine.hpp>

#include "proto_cli_test_support.hpp"
#include "support/process.hpp"

namespace korvane::proto_cli {
namespace {

namespace fs = std::filesystem;
namespace win_sec = korvane_proto::win_sec;
using korvane::testing::ChildProcess;
using korvane::testing::ProcessResult;
using korvane::testing::read_file;
using korvane::testing::TempDir;
using korvane::testing::write_file;

// Each test's protection key lives in a throwaway folder (POSIX backend; the
// Windows build ignores the variable).
class MachineCli : public ::testing::Test {
 protected:
  // The runs of one test share config_, so what one process protects a later one can open. Without
  // the override the tool would use the configuration folder of whoever runs the tests.
  ProcessResult run(const std::vector<std::string>& args) {
    korvane::testing::ProcessOptions options;
    options.env["XDG_CONFIG_HOME"] = config_.path().string();
    return test::run_tool(args, options);
  }
  static void expect_output(const ProcessResult& r, const std::string& out) {
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, out);
    EXPECT_EQ(r.err, "");
  }
  static void expect_refused(const ProcessResult& r, const std::string& line) {
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, line + "\n");
  }
  // Gives the path of a name inside tmp_ as text for a command line; nothing is created.
  [[nodiscard]] std::string p(const std::string& name) const { return (tmp_ / name).string(); }

  TempDir tmp_;
  // Kept apart from tmp_ so that key files do not turn up when a test lists tmp_ to see what the
  // tool has written.
  TempDir config_;
};

// Where the answer depends on the machine, the expected text is computed by calling the library in
// the test process, so the test can run on different systems.
TEST_F(MachineCli, MachineIdentityAsTheLibraryGivesIt) {
  expect_output(run({"machine", "data-dir"}), win_sec::path_to_utf8(win_sec::korvane_data_dir()) + "\n");
  expect_output(run({"machine", "os-version"}), win_sec::detect_os_version() + "\n");
  // The build number overrides the product name: 22631 turns "Windows 10 Pro" into "Windows 11
  // Pro".
  expect_output(run({"machine", "os-version", "--product", "Windows 10 Pro", "--display", "23H2", "--build", "22631"}),
                "Windows 11 Pro 23H2 (Build 22631)\n");
  // Empty and blank values count as given, so this is no usage error. With no usable product or
  // build the result shrinks to "Windows", without the display version. The options may come in
  // any order.
  expect_output(run({"machine", "os-version", "--build", "", "--product", " ", "--display", "22H2"}), "Windows\n");
  // Some machines have no readable id, so either outcome is accepted as long as the tool agrees
  // with the library.
  if (const auto guid = win_sec::read_machine_guid()) {
    expect_output(run({"machine", "guid"}), *guid + "\n");
  } else {
    expect_refused(run({"machine", "guid"}), "machine id unavailable");
  }
  // The raw id is trimmed and lowered before hashing, so " MACHINE-1\n" and "machine-1" must give
  // the same hash.
  expect_output(run({"machine", "fp", "--raw", " MACHINE-1\n"}), win_sec::compute_machine_fp_hash_from_raw("machine-1") + "\n");
  expect_output(run({"machine", "fp", "--fallback", "install-7"}), win_sec::compute_machine_fp_hash("install-7") + "\n");
}

TEST_F(MachineCli, UsageErrorsExitTwo) {
  // Besides missing and surplus arguments, these cover partial option sets, an option without its
  // value and a shortened name, as "--entropy" is not accepted for "--entropy-hex". The timeouts
  // -1 and 4294967296 lie just outside the range at either end, and "1s" has a unit.
  const std::vector<std::vector<std::string>> cases = {
      {"machine"},
      {"machine", "data-dir", "extra"},
      {"machine", "guid", "extra"},
      {"machine", "os-version", "--product", "Windows 10"},
      {"machine", "os-version", "--product", "P", "--display", "D"},
      {"machine", "fp"},
      {"machine", "fp", "--raw", "a", "--fallback", "b"},
      {"machine", "fp", "--raw"},
      {"protect", p("in")},
      {"protect", p("in"), p("out"), p("more")},
      {"protect", "--entropy", "00", p("in"), p("out")},
      {"unprotect", "--entropy-hex"},
      {"lock", "--name", "n"},
      {"lock", "--timeout-ms", "0"},
      {"lock", "--name", "n", "--timeout-ms", "-1"},
      {"lock", "--name", "n", "--timeout-ms", "4294967296"},
      {"lock", "--name", "n", "--timeout-ms", "10", "--hold-ms", "1s"},
      {"lock", "--name", "n", "--timeout-ms", "10", "extra"},
  };
  for (const auto& args : cases) {
    // The whole command line becomes the trace, because many cases share their first words.
    std::string shown;
    for (const auto& a : args) shown += a + " ";
    SCOPED_TRACE(shown);
    const auto r = run(args);
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
    EXPECT_NE(r.err.find("usage: korvane-proto"), std::string::npos) << r.err;
  }
  // The file "in" does not exist either, so status 2 shows that the arguments are judged before
  // any file is read or written.
  EXPECT_FALSE(fs::exists(tmp_ / "out"));
}

TEST_F(MachineCli, ProtectAndUnprotectThroughFiles) {
  // The length is given explicitly because the text contains a zero byte, where a plain C string
  // would end. The control byte and 0xff would show up text conversion on the way.
  const std::string secret("device seed \0\x01\xff bytes", 20);
  write_file(tmp_ / "plain", secret);
  // The full round trip runs once without and once with entropy. The second round overwrites the
  // files of the first, so "sealed" is left holding the version with entropy.
  for (const std::vector<std::string>& entropy : {std::vector<std::string>{},
                                                   std::vector<std::string>{"--entropy-hex", "4B4f5256"}}) {
    SCOPED_TRACE(entropy.empty() ? "no entropy" : "with entropy");
    std::vector<std::string> protect = {"protect"};
    protect.insert(protect.end(), entropy.begin(), entropy.end());
    protect.insert(protect.end(), {p("plain"), p("sealed")});
    expect_output(run(protect), "");
    const std::string sealed = read_file(tmp_ / "sealed");
    EXPECT_FALSE(sealed.empty());
    // A readable piece of the secret must not survive in the sealed file; a copy of the input
    // would otherwise pass the round trip.
    EXPECT_EQ(sealed.find("device seed"), std::string::npos);

    std::vector<std::string> unprotect = {"unprotect"};
    unprotect.insert(unprotect.end(), entropy.begin(), entropy.end());
    unprotect.insert(unprotect.end(), {p("sealed"), p("back")});
    expect_output(run(unprotect), "");
    EXPECT_EQ(read_file(tmp_ / "back"), secret);
    // OUT "-": standard output, byte for byte.
    unprotect.back() = "-";
    // The working folder is set to tmp_ so that a file wrongly created under the name "-" would
    // land where the check below looks. run() sets no folder, so the key location is repeated here
    // to find the same key.
    korvane::testing::ProcessOptions in_tmp;
    in_tmp.env["XDG_CONFIG_HOME"] = config_.path().string();
    in_tmp.cwd = tmp_.path();
    expect_output(test::run_tool(unprotect, in_tmp), secret);
    EXPECT_FALSE(fs::exists(tmp_ / "-"));
  }
  // OUT is replaced as a whole, in a folder made on the way.
  write_file(tmp_ / "nested" / "back", "older and longer content");
  // Opens the file of the second round. The hex digits are in another case than when it was
  // sealed, which must not matter as they decode to the same bytes.
  expect_output(run({"unprotect", "--entropy-hex", "4b4f5256", p("sealed"), p("nested/back")}), "");
  EXPECT_EQ(read_file(tmp_ / "nested" / "back"), secret);
  // The target must be the only entry, so no temporary file of the atomic write is left beside it.
  EXPECT_EQ(korvane::testing::entries(tmp_ / "nested"), std::set<std::string>{"back"});
}

TEST_F(MachineCli, ProtectionFailuresAreOneLineAndWriteNothing) {
  write_file(tmp_ / "plain", "secret");
  write_file(tmp_ / "empty", "");
  write_file(tmp_ / "blocker", "a file");
  // The one run here that succeeds; it provides the sealed file for the wrong-entropy cases below.
  expect_output(run({"protect", "--entropy-hex", "01", p("plain"), p("sealed")}), "");

  expect_refused(run({"unprotect", "--entropy-hex", "02", p("sealed"), p("out")}),
                 "dpapi error: CryptUnprotectData failed with Win32 error 13");
  // Leaving the entropy out fails just like giving the wrong one, and the message does not tell
  // the two apart.
  expect_refused(run({"unprotect", p("sealed"), p("out")}), "dpapi error: CryptUnprotectData failed with Win32 error 13");
  expect_refused(run({"unprotect", p("empty"), p("out")}), "dpapi error: empty dpapi ciphertext");
  // One digit is half a byte, so the hex reader refuses it before the input is sealed.
  expect_refused(run({"protect", "--entropy-hex", "0", p("plain"), p("out")}), "hex error: Odd number of digits");
  expect_refused(run({"protect", "--entropy-hex", "zz", p("plain"), p("out")}),
                 "hex error: Invalid character 'z' at position 0");
  const auto missing = run({"protect", p("missing"), p("out")});
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_TRUE(missing.err.starts_with("io error: ")) << missing.err;
  EXPECT_EQ(missing.err.find('\n'), missing.err.size() - 1) << missing.err;
  // "blocker" is a plain file, so no folder of that name can hold the output and the write fails
  // after sealing has worked.
  const auto blocked = run({"protect", p("plain"), p("blocker/sealed")});
  EXPECT_EQ(blocked.exit_code, 1);
  EXPECT_TRUE(blocked.err.starts_with("io error: ")) << blocked.err;
  EXPECT_FALSE(fs::exists(tmp_ / "out"));
  // The exact listing also catches leftovers under unexpected names, such as a temporary file from
  // the failed writes.
  EXPECT_EQ(korvane::testing::entries(tmp_.path()), (std::set<std::string>{"blocker", "empty", "plain", "sealed"}));
}

std::string unique_name() {
  std::random_device rd;
  return "Local\\KorvaneCliTestLock-" + std::to_string(rd()) + "-" + std::to_string(rd());
}

TEST_F(MachineCli, LockHeldByAnotherProcessTimesOutUntilItsHolderDies) {
  const std::string name = unique_name();
  // It waits when a probe below happens to hold the lock for a moment.
  auto holder = ChildProcess::start(KORVANE_PROTO_EXE, {"lock", "--name", name, "--timeout-ms", "30000", "--hold-ms",
                                                         "60000"});
  // The holder keeps the lock for 60 seconds, far longer than the probes need, so only the kill
  // below can free it in time.
  ASSERT_TRUE(holder.has_value()) << holder.error();
  // Starting a process takes time, so the test probes until one attempt is refused. A probe that
  // succeeds has taken and released the lock itself, which means the holder did not have it yet.
  ASSERT_TRUE(korvane::testing::eventually([&] {
    const auto r = run({"lock", "--name", name, "--timeout-ms", "0"});
    return r.exit_code == 1;
  })) << "the holder never took the lock";
  expect_refused(run({"lock", "--name", name, "--timeout-ms", "0"}), "lock timeout: " + name);
  // With timeout 0 the attempt gives up at once; with 200 the tool really waits first, and both
  // must end in the same message.
  expect_refused(run({"lock", "--name", name, "--timeout-ms", "200"}), "lock timeout: " + name);
  // Shows that the refusals came from a living holder and not from one that had already ended.
  EXPECT_TRUE(holder->running());
  holder->kill();  // no release: Windows sees an abandoned mutex, POSIX a dead holder
  // The 10 second limit is well below the holder's 60, so success here means that the death of the
  // holder freed the lock.
  expect_output(run({"lock", "--name", name, "--timeout-ms", "10000"}), "acquired\n");
}

// The ordinary counterpart of the test above: the holder lets go by itself after 1.5 seconds while
// another process is waiting.
TEST_F(MachineCli, WaiterGetsTheLockWhenTheHolderReleasesIt) {
  const std::string name = unique_name();
  auto holder =
      ChildProcess::start(KORVANE_PROTO_EXE, {"lock", "--name", name, "--timeout-ms", "30000", "--hold-ms", "1500"});
  ASSERT_TRUE(holder.has_value()) << holder.error();
  ASSERT_TRUE(korvane::testing::eventually([&] {
    return run({"lock", "--name", name, "--timeout-ms", "0"}).exit_code == 1;
  })) << "the holder never took the lock";
  // The wait of 30 seconds is much longer than the remaining hold, so the waiter should be served
  // and not time out.
  expect_output(run({"lock", "--name", name, "--timeout-ms", "30000"}), "acquired\n");
  // Status 0 confirms that the holder took the lock, held it and ended normally.
  EXPECT_EQ(holder->wait(), 0);
}

}  // namespace
}  // namespace korvane::proto_cli
