// SPDX-License-Identifier: Apache-2.0
// KorvaneInstaller.exe as Windows users run it, under Wine in CI: real
// folders, the real named mutex, real shortcuts and a real detached start.
// Every run is "--silent" (the error box has its own test), so the exit
// status and the files are what is checked here.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "support/process.hpp"
#include "win32/shell.hpp"
#include "zstd_stream.hpp"

namespace {

namespace fs = std::filesystem;
using korvane::testing::read_file;
using korvane::testing::TempDir;
using korvane::testing::write_file;

// Runs the Windows installer on payload folders in a temporary tree and judges it by its exit
// status and the files it leaves. In the fixture, run() makes the run silent and checks that
// nothing reaches the console, while offline() supplies the arguments of an install without
// shortcuts or launch. The shortcut test leaves the temporary tree: it works in the user's own
// Desktop and Programs folders and tidies up there itself. The lock test adds a second process
// that holds the mutex, and goes through both outcomes, the time-out and the death of the holder.
const fs::path kInstaller = KORVANE_INSTALLER_EXE;
const fs::path kFakeLauncher = KORVANE_FAKE_LAUNCHER_EXE;

std::string zst(std::string_view text) {
  auto c = korvane::installer::zstd_compress(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  return std::string(c->begin(), c->end());
}

class InstallerWinE2E : public ::testing::Test {
 protected:
  TempDir tmp;
  fs::path payload = tmp / "payload";
  fs::path target = tmp / "install";

  int run(std::vector<std::string> args) const {
    // Placed first so that no option expecting a value can swallow it. Without it a failing
    // install would show its error box and wait for someone to close it.
    args.insert(args.begin(), "--silent");
    korvane::testing::ProcessOptions o;
    o.cwd = tmp.path();
    auto r = korvane::testing::run_process(kInstaller, args, o);
    EXPECT_TRUE(r) << r.error();
    // -1 differs from the 0 and 1 that the tests expect, so a process that could not be run is not
    // taken for a result.
    if (!r) return -1;
    EXPECT_EQ(r->out + r->err, "") << "a GUI program writes nothing to the console";
    return r->exit_code;
  }

  std::vector<std::string> offline(std::vector<std::string> extra = {}) const {
    std::vector<std::string> a = {"--payload-dir", payload.string(), "--target-dir", target.string(), "--no-shortcuts",
                                  "--no-launch"};
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
  }

  void make_payload(std::uint64_t build) const {
    // A real program, because the launch test starts the installed copy and waits for the file it
    // writes.
    write_file(payload / "KorvaneLauncher.exe", read_file(kFakeLauncher));
    write_file(payload / "launcher" / std::to_string(build) / "korvane-launcher.exe", "versioned " + std::to_string(build));
  }
};

TEST_F(InstallerWinE2E, PayloadInstallWritesTheLayoutAndState) {
  make_payload(18);
  // Competes with the launcher/18 file from make_payload. The different content proves that the
  // top-level .zst was preferred.
  write_file(payload / "korvane-launcher.exe.zst", zst("from zst"));
  write_file(target / "bootstrap_cache.json", "{}");
  ASSERT_EQ(run(offline()), 0);
  EXPECT_EQ(read_file(target / "KorvaneLauncher.exe"), read_file(kFakeLauncher));
  EXPECT_EQ(read_file(target / "launcher/18/korvane-launcher.exe"), "from zst");
  EXPECT_NE(read_file(target / "state.json").find("\"active_build\": 18"), std::string::npos);
  EXPECT_FALSE(fs::exists(target / "bootstrap_cache.json"));
}

TEST_F(InstallerWinE2E, FailuresBeforeTheLockWriteNothing) {
  make_payload(18);
  EXPECT_EQ(run(offline({"--build", "25"})), 1);  // only build 18 in the folder
  EXPECT_FALSE(fs::exists(target));
  // The intact launcher/18 file is still in the payload during both rounds, so they also show that
  // a bad .zst ends the install instead of giving way to the next candidate.
  for (const std::string zst_content : {"damaged", ""}) {
    SCOPED_TRACE(zst_content.empty() ? "empty .zst" : "damaged .zst");
    write_file(payload / "korvane-launcher.exe.zst", zst_content);
    EXPECT_EQ(run(offline()), 1);
    EXPECT_FALSE(fs::exists(target));
  }
}

TEST_F(InstallerWinE2E, LeftoversOfAKilledRunAreRemoved) {
  make_payload(18);
  const std::string hex = "0123456789abcdef0123456789abcdef";
  const std::vector<std::string> stale = {"KorvaneLauncher.exe.tmp.4242." + hex, "state.json.tmp.1." + hex,
                                          "launcher/3/korvane-launcher.exe.tmp.99." + hex};
  // A suffix that is not hex, a file the installer does not write, and a finished launcher of
  // another build: none of them may be taken for a leftover.
  const std::vector<std::string> kept = {"KorvaneLauncher.exe.tmp.4242.x", "notes.exe.tmp.1." + hex,
                                         "launcher/3/korvane-launcher.exe"};
  for (const auto& f : stale) write_file(target / f, "partial");
  for (const auto& f : kept) write_file(target / f, "keep");
  ASSERT_EQ(run(offline()), 0);
  for (const auto& f : stale) EXPECT_FALSE(fs::exists(target / f)) << f;
  for (const auto& f : kept) EXPECT_EQ(read_file(target / f), "keep") << f;
}

TEST_F(InstallerWinE2E, LaunchStartsTheRootLauncherDetachedInTheInstallFolder) {
  make_payload(18);
  ASSERT_EQ(run({"--payload-dir", payload.string(), "--target-dir", target.string(), "--no-shortcuts"}), 0);
  // The launcher runs detached, so the test polls, and it waits for the closing newline so as not
  // to read a half-written file.
  ASSERT_TRUE(korvane::testing::eventually(
      [&] { return korvane::testing::try_read_file(target / "launched.txt").value_or("").ends_with("\n"); }));
  std::string cwd = read_file(target / "launched.txt");
  cwd.pop_back();
  // Both sides are normalised first, since one folder can be spelled in more than one way.
  EXPECT_EQ(fs::weakly_canonical(fs::path(cwd)), fs::weakly_canonical(target));
}

TEST_F(InstallerWinE2E, LaunchFailureAfterACompleteInstall) {
  write_file(payload / "KorvaneLauncher.exe", "not a program");
  write_file(payload / "korvane-launcher.exe", "v");
  EXPECT_EQ(run({"--payload-dir", payload.string(), "--target-dir", target.string(), "--no-shortcuts"}), 1);
  // The state was written before the start was attempted, and the failed start does not take it
  // back.
  EXPECT_TRUE(fs::exists(target / "state.json"));
}

TEST_F(InstallerWinE2E, ShortcutsOnTheDesktopAndInStartMenuPrograms) {
  namespace w = korvane::installer::win32;
  // The shell is asked for these folders, so they are the real ones of the account running the
  // test.
  auto desktop = w::known_folder_path(w::FOLDERID_Desktop);
  auto programs = w::known_folder_path(w::FOLDERID_Programs);
  ASSERT_TRUE(desktop && programs);
  write_file(*desktop / "Korvane Launcher.lnk", "old shortcut");
  std::error_code ec;
  // A shortcut left by an earlier run would let the checks below pass without the installer having
  // written one. The error code keeps a missing file from throwing.
  fs::remove(*desktop / "Korvane Client.lnk", ec);
  fs::remove(*programs / "Korvane Client.lnk", ec);
  make_payload(18);
  ASSERT_EQ(run({"--payload-dir", payload.string(), "--target-dir", target.string(), "--no-launch"}), 0);
  EXPECT_FALSE(fs::exists(*desktop / "Korvane Launcher.lnk"));
  EXPECT_TRUE(fs::exists(*desktop / "Korvane Client.lnk"));
  EXPECT_TRUE(fs::exists(*programs / "Korvane Client.lnk"));
  // Skipped if the ASSERT above ends the test early; the removal before the install then clears
  // the remains on the next run.
  fs::remove(*desktop / "Korvane Client.lnk", ec);
  fs::remove(*programs / "Korvane Client.lnk", ec);
}

TEST_F(InstallerWinE2E, LockHeldByAnotherProcess) {
  make_payload(18);
  auto holder = korvane::testing::ChildProcess::start(
      KORVANE_LOCK_HOLDER_EXE, {"Local\\KorvaneUpdaterLock", "--ready-file", (tmp / "held").string()});
  ASSERT_TRUE(holder) << holder.error();
  // The installer may start only once the mutex is really held, otherwise it could win the race
  // and succeed.
  ASSERT_TRUE(korvane::testing::eventually([&] { return fs::exists(tmp / "held"); }));

  // Held for the whole 30 s wait: the install gives up and writes nothing.
  EXPECT_EQ(run(offline()), 1);
  EXPECT_FALSE(fs::exists(target));

  // Killed without releasing (an abandoned mutex): the waiting installer proceeds.
  auto installer = korvane::testing::ChildProcess::start(kInstaller, [&] {
    auto a = offline();
    a.insert(a.begin(), "--silent");
    return a;
  }());
  ASSERT_TRUE(installer) << installer.error();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_FALSE(fs::exists(target)) << "nothing is written before the lock is held";
  // Windows passes an abandoned mutex to a waiting thread with a special wait status. The
  // installer has to treat that status as ownership, not as an error, for the wait below to return
  // 0.
  holder->kill();
  EXPECT_EQ(installer->wait(), 0);
  EXPECT_EQ(read_file(target / "launcher/18/korvane-launcher.exe"), "versioned 18");
}

}  // namespace
