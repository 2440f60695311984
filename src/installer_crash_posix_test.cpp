// SPDX-License-Identifier: Apache-2.0
// The installer killed at each system call that changes files, and its
// writes made to fail: whatever the moment, the install folder holds only
// complete files, programs that can start, and a next install that succeeds
// and leaves no temporary file behind. Runs the real binary under strace's
// fault injection (skipped, visibly, where strace cannot trace).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/process.hpp"

namespace {

namespace fs = std::filesystem;
using korvane::testing::ProcessOptions;
using korvane::testing::read_file;
using korvane::testing::run_process;
using korvane::testing::TempDir;
using korvane::testing::write_file;

const fs::path kInstaller = KORVANE_INSTALLER_EXE;
const fs::path kRootLauncherFixture = fs::path(KORVANE_SOURCE_DIR) / "testing/fixtures/root-launcher/KorvaneLauncher.exe";

// Every call that creates, fills, renames, re-modes or deletes a file or
// folder: the folder's state changes only there, so a kill on entry to each
// of them reaches every state a kill at any moment could leave.
const std::vector<std::string> kChangingCalls = {"openat", "write",  "fsync",  "close",  "fchmod", "chmod",
                                                 "rename", "renameat", "renameat2", "unlink", "unlinkat", "mkdir"};

std::optional<fs::path> find_strace() {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "/usr/bin:/bin");
  for (std::string d; std::getline(dirs, d, ':');) {
    if (!d.empty() && ::access((fs::path(d) / "strace").c_str(), X_OK) == 0) return fs::path(d) / "strace";
  }
  return std::nullopt;
}

bool executable(const fs::path& p) {
  struct stat st{};
  return ::stat(p.c_str(), &st) == 0 && (st.st_mode & S_IXUSR) != 0;
}

// Every file below `dir` whose name marks an unfinished atomic write.
std::vector<std::string> temporaries(const fs::path& dir) {
  std::vector<std::string> out;
  const std::regex tmp(R"(.*\.tmp\.[0-9]+\.[0-9a-f]{32})");
  for (const auto& e : fs::recursive_directory_iterator(dir))
    if (std::regex_match(e.path().filename().string(), tmp)) out.push_back(fs::relative(e.path(), dir).string());
  return out;
}

class InstallerCrash : public ::testing::Test {
 protected:
  TempDir tmp;
  fs::path payload = tmp / "payload";
  fs::path target = tmp / "install";
  std::string old_state;

  void SetUp() override {
    strace_ = find_strace();
    if (!strace_) GTEST_SKIP() << "strace is not installed (scripts/install-deps.sh installs it)";
    auto probe = run_process(*strace_, {"-o", "/dev/null", "true"});
    if (!probe || probe->exit_code != 0)
      GTEST_SKIP() << "strace cannot trace here: " << (probe ? probe->err : probe.error());
    write_file(payload / "KorvaneLauncher.exe", read_file(kRootLauncherFixture));
    write_file(payload / "launcher/18/korvane-launcher.exe", "versioned 18");
    // An installation of build 17 to upgrade.
    write_file(payload / "launcher/17/korvane-launcher.exe", "versioned 17");
    ASSERT_EQ(install({"--build", "17"}), 0);
    old_state = read_file(target / "state.json");
    fs::copy(target, tmp / "before", fs::copy_options::recursive);
  }

  std::vector<std::string> args(std::vector<std::string> extra = {}) const {
    std::vector<std::string> a = {"--payload-dir", payload.string(), "--target-dir", target.string(),
                                  "--no-shortcuts", "--no-launch", "--silent"};
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
  }

  int install(std::vector<std::string> extra = {}) const {
    auto r = run_process(kInstaller, args(std::move(extra)));
    EXPECT_TRUE(r) << r.error();
    return r ? r->exit_code : -1;
  }

  // The upgrade to build 18 under strace with `tamper` (an -e inject=... rule).
  korvane::testing::ProcessResult upgrade_under_strace(const std::string& call, const std::string& tamper) const {
    fs::remove_all(target);
    fs::copy(tmp / "before", target, fs::copy_options::recursive);
    std::vector<std::string> a = {"-o", "/dev/null", "-e", "trace=" + call, "-e", "inject=" + call + ":" + tamper,
                                  kInstaller.string()};
    const auto rest = args({"--build", "18"});
    a.insert(a.end(), rest.begin(), rest.end());
    ProcessOptions o;
    o.env["ASAN_OPTIONS"] = "detect_leaks=0";  // LeakSanitizer does not run under a tracer
    auto r = run_process(*strace_, a, o);
    EXPECT_TRUE(r) << r.error();
    return r.value_or(korvane::testing::ProcessResult{});
  }

  // How often the upgrade makes each call.
  std::map<std::string, int> call_counts() const {
    fs::remove_all(target);
    fs::copy(tmp / "before", target, fs::copy_options::recursive);
    std::string set;
    for (const auto& c : kChangingCalls) set += (set.empty() ? "" : ",") + c;
    const fs::path log = tmp / "calls.log";
    std::vector<std::string> a = {"-o", log.string(), "-e", "trace=" + set, kInstaller.string()};
    const auto rest = args({"--build", "18"});
    a.insert(a.end(), rest.begin(), rest.end());
    ProcessOptions o;
    o.env["ASAN_OPTIONS"] = "detect_leaks=0";
    auto r = run_process(*strace_, a, o);
    EXPECT_TRUE(r && r->exit_code == 0) << (r ? r->err : r.error());
    std::map<std::string, int> counts;
    std::istringstream in(read_file(log));
    for (std::string line; std::getline(in, line);) {
      const auto paren = line.find('(');
      if (paren != std::string::npos) ++counts[line.substr(0, paren)];
    }
    return counts;
  }

  // What any interrupted upgrade may leave: old or new files, never a part.
  void expect_consistent(const std::string& when) const {
    SCOPED_TRACE(when);
    const fs::path root = target / "KorvaneLauncher.exe";
    EXPECT_EQ(read_file(root), read_file(kRootLauncherFixture));  // same bytes old and new
    EXPECT_TRUE(executable(root)) << "the root launcher cannot start";
    const fs::path v18 = target / "launcher/18/korvane-launcher.exe";
    if (fs::exists(v18)) {
      EXPECT_EQ(read_file(v18), "versioned 18");
      EXPECT_TRUE(executable(v18)) << "the versioned launcher cannot start";
    }
    EXPECT_EQ(read_file(target / "launcher/17/korvane-launcher.exe"), "versioned 17");
    const std::string state = read_file(target / "state.json");
    if (state != old_state) {
      const auto doc = nlohmann::json::parse(state, nullptr, false);
      ASSERT_FALSE(doc.is_discarded()) << state;
      EXPECT_EQ(doc["launcher"]["active_build"], 18) << state;
    }
  }

  std::optional<fs::path> strace_;
};

TEST_F(InstallerCrash, KilledAtAnyFileChangeLeavesCompleteFilesAndRecovers) {
  const auto counts = call_counts();
  ASSERT_GT(counts.count("rename"), 0u) << "the upgrade was not traced";
  int kills = 0;
  for (const auto& [call, n] : counts) {
    for (int k = 1; k <= n; ++k) {
      const std::string when = call + " #" + std::to_string(k);
      const auto r = upgrade_under_strace(call, "signal=KILL:when=" + std::to_string(k));
      if (r.exit_code == 0) continue;  // finished before that call came
      ++kills;
      expect_consistent("killed on entry to " + when);
      // The next run completes the upgrade and clears what the killed one left.
      EXPECT_EQ(install({"--build", "18"}), 0) << when;
      EXPECT_EQ(read_file(target / "launcher/18/korvane-launcher.exe"), "versioned 18") << when;
      EXPECT_EQ(temporaries(target), std::vector<std::string>{}) << when;
    }
  }
  EXPECT_GT(kills, 0);
}

// Every flush to disk, of a file or of the folder after the rename, is part
// of the write: when one fails the install fails.
TEST_F(InstallerCrash, AFailedSyncIsAFailedInstall) {
  const int n = call_counts()["fsync"];
  ASSERT_GE(n, 6) << "three files and their folders are synced";
  for (int k = 1; k <= n; ++k) {
    SCOPED_TRACE("fsync #" + std::to_string(k));
    const auto r = upgrade_under_strace("fsync", "error=EIO:when=" + std::to_string(k));
    EXPECT_EQ(r.exit_code, 1);
    expect_consistent("after the failed sync");
  }
}

}  // namespace
