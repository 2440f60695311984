// SPDX-License-Identifier: Apache-2.0
// The Windows process runner against a real child (korvane_process_probe).
#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/process.hpp"

namespace {

using korvane::testing::ChildProcess;
using korvane::testing::ProcessOptions;
using korvane::testing::run_process;

const std::filesystem::path kProbe = KORVANE_PROCESS_PROBE_EXE;

TEST(ProcessWin, ArgumentsArriveUnchanged) {
  // Quoting rules: spaces, quotes, and backslashes before quotes or at the end.
  const std::vector<std::string> args = {
      "plain", "", "two words", "say \"hi\"", "back\\slash", "trail\\", "trail two\\\\", "\\\"x\\\"",
      "tab\there", "--silent", "\xc3\xbc\xe6\x97\xa5\xe6\x9c\xac",
  };
  auto r = run_process(kProbe, args);
  ASSERT_TRUE(r) << r.error();
  std::string expected;
  // The probe is expected to print each argument followed by a newline, so the empty argument
  // shows up as a bare newline, and a dropped, split or merged argument makes the comparison fail.
  for (const auto& a : args) expected += a + "\n";
  EXPECT_EQ(r->out, expected);
  EXPECT_EQ(r->err, "");
  EXPECT_EQ(r->exit_code, 0);
}

TEST(ProcessWin, EnvironmentExitCodeAndStderr) {
  ProcessOptions o;
  o.env["KV_PROBE_ERR"] = "to stderr";
  o.env["KV_PROBE_EXIT"] = "7";
  auto r = run_process(kProbe, {}, o);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->err, "to stderr");
  EXPECT_EQ(r->out, "");
  EXPECT_EQ(r->exit_code, 7);

  // Unsetting a variable the parent has (names are case-insensitive).
  SetEnvironmentVariableW(L"KV_PROBE_EXIT", L"9");
  // A fresh options object, since `o` still sets the exit code to 7. If the lower-case name failed
  // to remove the parent's variable, the child would inherit 9 and the expected 0 would not match.
  ProcessOptions unset;
  unset.env["kv_probe_exit"] = std::nullopt;
  auto u = run_process(kProbe, {}, unset);
  // Cleared before the assertion because a failed ASSERT returns from the test at once and would
  // leave the 9 in this process for later tests.
  SetEnvironmentVariableW(L"KV_PROBE_EXIT", nullptr);
  ASSERT_TRUE(u) << u.error();
  EXPECT_EQ(u->exit_code, 0);
}

TEST(ProcessWin, BothStreamsDrainedConcurrently) {
  // Far more than a pipe buffer on each stream, interleaved.
  ProcessOptions o;
  // 1048576 bytes is 1 MiB for each stream. A runner that read one stream to its end before the
  // other would hang, with the child blocked writing to the full pipe.
  o.env["KV_PROBE_BULK"] = "1048576";
  auto r = run_process(kProbe, {}, o);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->out, std::string(1048576, 'o'));
  EXPECT_EQ(r->err, std::string(1048576, 'e'));
}

TEST(ProcessWin, WorkingDirectoryAndMissingProgram) {
  korvane::testing::TempDir dir;
  ProcessOptions o;
  o.cwd = dir.path();
  auto r = run_process(kProbe, {"x"}, o);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->out, "x\n");
  // A program that cannot be started comes back as an error, not as a result with an exit code.
  EXPECT_FALSE(run_process(dir / "missing.exe", {}));
}

TEST(ProcessWin, ChildKillAndWait) {
  ProcessOptions o;
  o.env["KV_PROBE_SLEEP"] = "1";
  auto c = ChildProcess::start(kProbe, {}, o);
  ASSERT_TRUE(c) << c.error();
  EXPECT_TRUE(c->running());
  c->kill();
  // The exit is polled for, so the test does not depend on the child being gone the moment kill()
  // returns.
  EXPECT_TRUE(korvane::testing::eventually([&] { return !c->running(); }));
  // A killed child reports -1.
  EXPECT_EQ(c->wait(), -1);

  ProcessOptions exit3;
  exit3.env["KV_PROBE_EXIT"] = "3";
  auto d = ChildProcess::start(kProbe, {}, exit3);
  ASSERT_TRUE(d) << d.error();
  EXPECT_TRUE(korvane::testing::eventually([&] { return !d->running(); }));
  EXPECT_EQ(d->wait(), 3);  // the code survives running() having seen the exit
}

TEST(ProcessWin, BackgroundChildOutputIsCapturedOnRequest) {
  ProcessOptions o;
  o.env["KV_PROBE_ERR"] = "to stderr";
  o.capture_output = true;
  auto c = ChildProcess::start(kProbe, {"first"}, o);
  ASSERT_TRUE(c) << c.error();
  EXPECT_TRUE(c->wait_for_output("to stderr")) << c->output();
  EXPECT_EQ(c->wait(), 0);
  // output() holds both streams, the argument from standard output and the text from standard
  // error. A search is used so their relative order does not matter.
  EXPECT_NE(c->output().find("first\n"), std::string::npos) << c->output();
  // The child has already exited, so this text cannot arrive and the call has to report false.
  EXPECT_FALSE(c->wait_for_output("never written", std::chrono::milliseconds(50)));
}

}  // namespace
