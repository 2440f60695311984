// SPDX-License-Identifier: Apache-2.0
// The installer as users run it: the real binary, real folders, real processes.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "support/process.hpp"
#include "zstd_stream.hpp"

namespace {

namespace fs = std::filesystem;
using korvane::testing::ProcessOptions;
using korvane::testing::ProcessResult;
using korvane::testing::read_file;
using korvane::testing::TempDir;
using korvane::testing::write_file;

// Starts the installer binary as a child process on payload folders built in a temporary tree,
// then checks its exit status, its report on stderr and the files it leaves. The fixture holds the
// paths, the redirected environment and the run helper; a typical test writes a payload, runs an
// install and reads the target back. Table tests that expect success delete the target between
// rounds, because leftovers would change the next result. Lock tests add a second child process
// that holds the updater lock. Launch tests poll for a file written by the started launcher, since
// that process runs on its own.
const fs::path kInstaller = KORVANE_INSTALLER_EXE;
const fs::path kRootLauncherFixture = fs::path(KORVANE_SOURCE_DIR) / "testing/fixtures/root-launcher/KorvaneLauncher.exe";

std::string zst(std::string_view text) {
  // The text is viewed as bytes without a copy. The result is a complete zstd stream, so two
  // results joined with + form the multi-frame files used below.
  auto c = korvane::installer::zstd_compress(
      std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  // Built from iterators because compressed data may contain zero bytes, at which a C-string
  // conversion would stop.
  return std::string(c->begin(), c->end());
}

// Content that zstd cannot shrink much, so that its ".zst" spans several of
// the pieces a payload file is read in (256 KiB).
std::string dense(std::size_t n) {
  std::string s(n, '\0');
  // The fixed seed gives the same bytes on each call. PayloadLookupOrder depends on that: one call
  // builds the payload and another the expected content.
  std::uint32_t x = 12345;
  // Unsigned arithmetic wraps without undefined behaviour. The top byte is used because the low
  // bits of such a generator repeat quickly: with an odd factor and an odd addend the lowest bit
  // just alternates.
  for (char& c : s) c = static_cast<char>((x = x * 1103515245u + 12345u) >> 24);
  return s;
}

// Each test gets its own home: XDG folders and shortcut folders all live in a
// temporary tree, so tests never touch the real user's files. The updater lock
// is the user's one lock whatever the environment, so these tests run one at
// a time (a CTest resource lock).
class InstallerE2E : public ::testing::Test {
 protected:
  // Declared first because the paths below are initialised from it, and members are initialised in
  // declaration order.
  TempDir tmp;
  fs::path payload = tmp / "payload";
  fs::path target = tmp / "install";
  fs::path desktop = tmp / "home/Desktop";
  // The installer is given XDG_DATA_HOME and has to add "applications" itself, so this path must
  // stay in step with the value set in options().
  fs::path programs = tmp / "home/.local/share/applications";

  ProcessOptions options() const {
    ProcessOptions o;
    // Relative targets such as "--silent" and "rel/install" resolve against this folder, which
    // keeps them inside the temporary tree.
    o.cwd = tmp.path();
    o.env["HOME"] = (tmp / "home").string();
    o.env["XDG_DATA_HOME"] = (tmp / "home/.local/share").string();
    o.env["XDG_DESKTOP_DIR"] = desktop.string();
    return o;
  }

  // Returns the exit status and both output streams of a finished run. If the process could not be
  // run, the test is marked failed and a default result comes back, so the caller's later checks
  // still have something to read. A null `o` selects the fixture's own environment.
  ProcessResult run(std::vector<std::string> args, const ProcessOptions* o = nullptr) const {
    auto r = korvane::testing::run_process(kInstaller, args, o ? *o : options());
    // r.error() is evaluated on failure only, since the macro puts the streamed message in its
    // failing branch; on a successful result the call would be invalid.
    EXPECT_TRUE(r.has_value()) << r.error();
    return r.value_or(ProcessResult{});
  }

  // A payload folder with a runnable root launcher and a versioned launcher
  // whose content names its build.
  void make_payload(std::vector<std::uint64_t> builds) const {
    // Real program bytes, because the launch tests start the installed copy.
    write_file(payload / "KorvaneLauncher.exe", read_file(kRootLauncherFixture));
    // Earlier builds are not cleared: a second call adds its folders beside the first ones.
    for (auto b : builds)
      write_file(payload / "launcher" / std::to_string(b) / "korvane-launcher.exe", "versioned " + std::to_string(b));
  }

  // Another process holding the installer's lock, once it holds it.
  std::expected<korvane::testing::ChildProcess, std::string> hold_updater_lock(const ProcessOptions& o) const {
    // The name has to equal the installer's own lock name, otherwise the two processes would not
    // compete for the same lock.
    auto holder = korvane::testing::ChildProcess::start(
        KORVANE_LOCK_HOLDER_EXE, {"Local\\KorvaneUpdaterLock", "--ready-file", (tmp / "held").string()}, o);
    // The ready file is the handshake between the processes. An installer started before it
    // appears could take the lock first, and the test would then prove nothing.
    if (holder && !korvane::testing::eventually([&] { return fs::exists(tmp / "held"); }))
      return std::unexpected(std::string("the lock holder never took the lock"));
    return holder;
  }

  std::string installed(std::uint64_t build) const {
    return read_file(target / "launcher" / std::to_string(build) / "korvane-launcher.exe");
  }
};

// The argument scan, observed through what the binary installs and reports.
TEST_F(InstallerE2E, ArgumentScan) {
  // The payload holds every build the cases expect, so a misread number shows up as another
  // installed build or as a failed run.
  make_payload({18, 25, 30, 7});
  struct Case {
    const char* name;
    std::vector<std::string> extra;  // after --payload-dir/--target-dir/--no-shortcuts/--no-launch
    std::uint64_t expect_build;
  };
  // Build 18 is the result when no valid number was given, so the "ignored" cases expect it.
  // "+007" is read as the number 7 and finds the folder launcher/7. The 21-digit value is larger
  // than 18446744073709551615, the 64-bit maximum, and is dropped rather than wrapped or clamped.
  // An invalid later value leaves an earlier valid one in force.
  const std::vector<Case> cases = {
      {"no build", {}, 18},
      {"plain", {"--build", "25"}, 25},
      {"plus sign", {"--build", "+25"}, 25},
      {"leading zeros", {"--build", "+007"}, 7},
      {"zero ignored", {"--build", "0"}, 18},
      {"negative ignored", {"--build", "-3"}, 18},
      {"suffix ignored", {"--build", "12x"}, 18},
      {"21 digits ignored", {"--build", "123456789012345678901"}, 18},
      {"just plus ignored", {"--build", "+"}, 18},
      {"empty ignored", {"--build", ""}, 18},
      {"space ignored", {"--build", " 25"}, 18},
      {"later invalid keeps", {"--build", "25", "--build", "abc"}, 25},
      {"later valid replaces", {"--build", "25", "--build", "30"}, 30},
      {"last argument", {"--build"}, 18},
      {"capital and equals ignored", {"--Silent", "--silent=1", "--BUILD", "25", "stray"}, 18},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Builds of earlier rounds would spoil the folder count below: after "no build" left 18, the
    // "plain" case would find both 18 and 25.
    fs::remove_all(target);
    std::vector<std::string> args = {"--payload-dir", payload.string(), "--target-dir", target.string(),
                                     "--no-shortcuts", "--no-launch"};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    auto r = run(args);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(installed(c.expect_build), "versioned " + std::to_string(c.expect_build));
    // Counting the folders catches a second build installed beside the expected one, which reading
    // the expected file alone would miss.
    std::size_t builds = 0;
    for (auto& e : fs::directory_iterator(target / "launcher")) builds += e.is_directory();
    EXPECT_EQ(builds, 1u);
  }
}

TEST_F(InstallerE2E, ValueOptionsConsumeTheNextArgumentWhateverItIs) {
  // "--build --silent": --silent is the (invalid) build number, so a failure is reported.
  auto r = run({"--payload-dir", (tmp / "missing").string(), "--target-dir", target.string(), "--no-shortcuts",
                "--build", "--silent"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "Korvane Client: Missing KorvaneLauncher.exe in " + (tmp / "missing").string() + "\n");

  // "--target-dir --silent" installs into a folder literally named "--silent",
  // relative to the working directory, with no "Korvane" component added.
  make_payload({18});
  r = run({"--payload-dir", payload.string(), "--no-launch", "--no-shortcuts", "--target-dir", "--silent"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(fs::is_regular_file(tmp / "--silent/launcher/18/korvane-launcher.exe"));
}

// No payload folder exists here, so the run fails on the missing root launcher, the same kind of
// failure that the previous test sees reported on stderr.
TEST_F(InstallerE2E, SilentSuppressesTheReportButNotTheStatus) {
  auto r = run({"--payload-dir", payload.string(), "--target-dir", target.string(), "--no-shortcuts", "--silent"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, "");
}

// Here XDG_DATA_HOME plays the part of the Windows folder in the test's name. options() points it
// into the temporary tree, so even the default target stays clear of the real home.
TEST_F(InstallerE2E, DefaultTargetIsKorvaneUnderLocalAppData) {
  make_payload({18});
  auto r = run({"--payload-dir", payload.string(), "--no-shortcuts", "--no-launch"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(fs::is_regular_file(tmp / "home/.local/share/Korvane/KorvaneLauncher.exe"));
  EXPECT_TRUE(fs::is_regular_file(tmp / "home/.local/share/Korvane/state.json"));
}

// The order checked for the versioned launcher is top-level .zst, top-level plain, nested .zst,
// nested plain. In the first four cases the competing files differ in content, so the installed
// text tells which one was chosen.
TEST_F(InstallerE2E, PayloadLookupOrder) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> files;  // payload-relative path, content
    std::vector<std::string> extra;
    std::string expect_root;
    std::uint64_t expect_build;
    std::string expect_versioned;
  };
  // In the last case the 700000 bytes are more than two pieces of 262144, and a second small frame
  // follows. Decoding therefore has to carry on across reads as well as across the frame boundary,
  // and a decoder that stopped at the first frame would lose "tail".
  const std::vector<Case> cases = {
      {"zst root wins over plain",
       {{"KorvaneLauncher.exe.zst", zst("root from zst")}, {"KorvaneLauncher.exe", "root plain"},
        {"korvane-launcher.exe", "v"}},
       {}, "root from zst", 18, "v"},
      {"top-level zst first",
       {{"KorvaneLauncher.exe", "r"}, {"korvane-launcher.exe.zst", zst("top zst")}, {"korvane-launcher.exe", "top"},
        {"launcher/18/korvane-launcher.exe", "nested"}},
       {}, "r", 18, "top zst"},
      {"top-level plain beats nested zst, installed as the build number",
       {{"KorvaneLauncher.exe", "r"}, {"korvane-launcher.exe", "top"},
        {"launcher/25/korvane-launcher.exe.zst", zst("nested zst")}},
       {"--build", "25"}, "r", 25, "top"},
      {"nested zst before nested plain",
       {{"KorvaneLauncher.exe", "r"}, {"launcher/18/korvane-launcher.exe.zst", zst("nested zst")},
        {"launcher/18/korvane-launcher.exe", "nested"}},
       {}, "r", 18, "nested zst"},
      {"multi-frame zst decompressed to the end",
       {{"KorvaneLauncher.exe", "r"}, {"korvane-launcher.exe.zst", zst("frame one, ") + zst("frame two")}},
       {}, "r", 18, "frame one, frame two"},
      {"zst read in several pieces",
       {{"KorvaneLauncher.exe", "r"}, {"korvane-launcher.exe.zst", zst(dense(700000)) + zst("tail")}},
       {}, "r", 18, dense(700000) + "tail"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Files of an earlier case could outrank those of the next: the top-level .zst of the second
    // case would win over the plain file that the third one expects.
    fs::remove_all(payload);
    fs::remove_all(target);
    for (const auto& [path, content] : c.files) write_file(payload / path, content);
    // A folder is not a regular file: it never counts as a candidate.
    fs::create_directories(payload / "KorvaneLauncher.exe.zst.d");
    std::vector<std::string> args = {"--payload-dir", payload.string(), "--target-dir", target.string(),
                                     "--no-shortcuts", "--no-launch"};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    auto r = run(args);
    // ASSERT leaves the whole test body, not just this round, so after a failed run the reads
    // below are not attempted.
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(read_file(target / "KorvaneLauncher.exe"), c.expect_root);
    EXPECT_EQ(installed(c.expect_build), c.expect_versioned);
  }
}

// The target is not cleared between rounds. No round may create it, so if one did, the check at
// the end of that round and of the later ones would fail.
TEST_F(InstallerE2E, PayloadFailuresWriteNothing) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> files;
    std::vector<std::string> extra;
    std::string expect_err;  // "{payload}" stands for the payload folder
  };
  // A requested build that is absent is an error even though build 18 is there: no other build
  // takes its place. Nine bytes of a compressed file are enough to be recognised as zstd but end
  // inside the frame, hence a different message from the damaged file. Cutting at 600000 leaves
  // two full pieces of 262144 bytes and part of a third, so the missing end is noticed late. An
  // empty .zst is an error too, not a launcher of zero bytes.
  const std::vector<Case> cases = {
      {"no root launcher", {{"korvane-launcher.exe", "v"}}, {}, "Missing KorvaneLauncher.exe in {payload}"},
      {"root is a folder", {{"KorvaneLauncher.exe/x", "v"}, {"korvane-launcher.exe", "v"}}, {},
       "Missing KorvaneLauncher.exe in {payload}"},
      {"requested build absent",
       {{"KorvaneLauncher.exe", "r"}, {"launcher/18/korvane-launcher.exe", "v18"}}, {"--build", "25"},
       "Missing korvane-launcher.exe in {payload}"},
      {"damaged zst", {{"KorvaneLauncher.exe", "r"}, {"korvane-launcher.exe.zst", "this is not zstd"}}, {},
       "Unknown frame descriptor"},
      {"truncated zst", {{"KorvaneLauncher.exe.zst", zst(std::string(5000, 'x')).substr(0, 9)}}, {},
       "zstd: stream ends inside a frame (truncated data)"},
      {"zst truncated after several pieces",
       {{"KorvaneLauncher.exe", "r"}, {"korvane-launcher.exe.zst", zst(dense(700000)).substr(0, 600000)}}, {},
       "zstd: stream ends inside a frame (truncated data)"},
      {"empty zst root", {{"KorvaneLauncher.exe.zst", ""}, {"korvane-launcher.exe", "v"}}, {}, "Src size is incorrect"},
      {"empty zst versioned", {{"KorvaneLauncher.exe", "r"}, {"launcher/18/korvane-launcher.exe.zst", ""}}, {},
       "Src size is incorrect"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(payload);
    fs::create_directories(payload);
    for (const auto& [path, content] : c.files) write_file(payload / path, content);
    std::vector<std::string> args = {"--payload-dir", payload.string(), "--target-dir", target.string(),
                                     "--no-shortcuts", "--no-launch"};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    auto r = run(args);
    EXPECT_EQ(r.exit_code, 1);
    // Braces are quantifier characters in a regular expression, hence the escapes.
    std::string expect = std::regex_replace(c.expect_err, std::regex("\\{payload\\}"), payload.string());
    // The whole of stderr is compared, so an additional warning or a second message would fail the
    // case as well.
    EXPECT_EQ(r.err, "Korvane Client: " + expect + "\n");
    EXPECT_FALSE(fs::exists(target)) << "nothing may be written before the payload is complete";
  }
}

// Three runs share one target, and each step builds on the state left by the one before, so their
// order matters.
TEST_F(InstallerE2E, FreshStateFileAndUnchangedReinstall) {
  make_payload({42});
  // This makes the target folder exist before the first run, while state.json is still absent and
  // has to be created from nothing.
  write_file(target / "bootstrap_cache.json", "{}");
  auto r = run({"--payload-dir", payload.string(), "--target-dir", target.string(), "--no-shortcuts", "--no-launch",
                "--build", "42"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_FALSE(fs::exists(target / "bootstrap_cache.json"));
  const std::string state = read_file(target / "state.json");
  // Depends on the exact text that make_payload writes: changing that text requires a new digest
  // here.
  const std::string sha = "3822e71b84ac2545b36b4c05098f3c9eb50b38e237639a8b27647feff9dbf3ce";  // of "versioned 42"
  // Compared as exact text, so the alphabetical key order, the two-space indent and the absence of
  // a final newline are all part of the check. A first install of 42 sets the active build, the
  // previous good build and the release high-water mark to 42; the nightly marks and the minimum
  // builds stay 0, and nothing is pending.
  const std::string expected = std::string("{\n") +
      "  \"client\": {},\n"
      "  \"high_water_builds\": {\n"
      "    \"client\": {\n      \"nightly\": 0,\n      \"release\": 0\n    },\n"
      "    \"launcher\": {\n      \"nightly\": 0,\n      \"release\": 42\n    }\n"
      "  },\n"
      "  \"install_id\": \"UUID\",\n"
      "  \"last_known_min_builds\": {\n"
      "    \"client\": {\n      \"nightly\": 0,\n      \"release\": 0\n    },\n"
      "    \"launcher\": {\n      \"nightly\": 0,\n      \"release\": 0\n    }\n"
      "  },\n"
      "  \"launcher\": {\n"
      "    \"active_build\": 42,\n"
      "    \"active_sha256\": \"" + sha + "\",\n"
      "    \"failed_builds\": [],\n"
      "    \"pending_attempts\": 0,\n"
      "    \"pending_build\": null,\n"
      "    \"pending_sha256\": null,\n"
      "    \"previous_good_build\": 42\n"
      "  },\n"
      "  \"revoked_kids\": [],\n"
      "  \"schema_version\": 1\n"
      "}";
  // The id cannot be known in advance, so a fixed word replaces it before the comparison. The
  // pattern requires a version 4 UUID: the third group starts with 4 and the fourth with 8, 9, a
  // or b. An id of another form is not replaced and makes the comparison fail.
  const std::regex uuid("\"[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}\"");
  EXPECT_EQ(std::regex_replace(state, uuid, "\"UUID\""), expected);

  // Same build, same bytes: executables rewritten, state untouched, cache still deleted.
  write_file(target / "bootstrap_cache.json", "{}");
  // Wrong content under the right name shows that the executable is written again even though the
  // state already lists this build as active.
  write_file(target / "KorvaneLauncher.exe", "stale");
  r = run({"--payload-dir", payload.string(), "--target-dir", target.string(), "--no-shortcuts", "--no-launch",
           "--build", "42"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // Compared with the raw text of the first run, including the id, so a reinstall that generated a
  // new install_id would fail here.
  EXPECT_EQ(read_file(target / "state.json"), state);
  EXPECT_EQ(read_file(target / "KorvaneLauncher.exe"), read_file(kRootLauncherFixture));
  EXPECT_FALSE(fs::exists(target / "bootstrap_cache.json"));

  // An older build while build 42 is active and present: state stays as it is.
  make_payload({41});
  r = run({"--payload-dir", payload.string(), "--target-dir", target.string(), "--no-shortcuts", "--no-launch",
           "--build", "41"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // The active build and the high-water mark both stay at 42, although the launcher of build 41 is
  // put into its own folder.
  EXPECT_EQ(read_file(target / "state.json"), state);
  EXPECT_EQ(installed(41), "versioned 41");
}

// Temporary files of a killed run are orphans once the lock is held: those of
// the files the installer writes go, every look-alike stays.
TEST_F(InstallerE2E, LeftoversOfAKilledRunAreRemoved) {
  make_payload({18});
  const std::string hex = "0123456789abcdef0123456789abcdef";
  // Temporary names have the form {file}.tmp.{digits}.{32 hex digits}. The entry below launcher/7
  // shows that the cleanup also reaches build folders other than the one being installed.
  const std::vector<std::string> stale = {
      "KorvaneLauncher.exe.tmp.4242." + hex, "state.json.tmp.1." + hex,
      "launcher/18/korvane-launcher.exe.tmp.4242." + hex, "launcher/7/korvane-launcher.exe.tmp.99." + hex};
  // Most of these break the pattern in one respect: a suffix that is not hex, 30 digits instead of
  // 32, 33 digits, a file the installer does not write, state.json inside a build folder, a
  // launcher directly below launcher/. The plain launcher of build 7 is no temporary file at all
  // and must survive too.
  const std::vector<std::string> kept = {
      "KorvaneLauncher.exe.tmp.4242.x",           "state.json.tmp.1." + hex.substr(2),
      "KorvaneLauncher.exe.tmp.4242." + hex + "0", "notes.exe.tmp.1." + hex,
      "launcher/7/korvane-launcher.exe",          "launcher/7/state.json.tmp.1." + hex,
      "launcher/korvane-launcher.exe.tmp.1." + hex};
  for (const auto& f : stale) write_file(target / f, "partial");
  for (const auto& f : kept) write_file(target / f, "keep");
  auto r = run({"--payload-dir", payload.string(), "--target-dir", target.string(), "--no-shortcuts", "--no-launch"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  for (const auto& f : stale) EXPECT_FALSE(fs::exists(target / f)) << f;
  for (const auto& f : kept) EXPECT_EQ(read_file(target / f), "keep") << f;
  EXPECT_EQ(installed(18), "versioned 18");
}

TEST_F(InstallerE2E, StateWriteFailureKeepsExecutablesAndCache) {
  make_payload({18});
  // rename() cannot replace a folder with a file, and the entry inside keeps a simple delete from
  // clearing the way.
  fs::create_directories(target / "state.json/occupied");  // a folder where the file must go
  write_file(target / "bootstrap_cache.json", "{}");
  auto r = run({"--payload-dir", payload.string(), "--target-dir", target.string(), "--no-shortcuts", "--no-launch"});
  EXPECT_EQ(r.exit_code, 1);
  // Only the start is compared, because the rest comes from the failed operation and may differ
  // between systems.
  EXPECT_TRUE(r.err.starts_with("Korvane Client: Failed to write state.json: ")) << r.err;
  // Shows the order of the steps: executables first, then the state, then removal of the cache. A
  // failed state write therefore leaves the cache in place.
  EXPECT_TRUE(fs::exists(target / "bootstrap_cache.json"));
  EXPECT_EQ(installed(18), "versioned 18");
}

TEST_F(InstallerE2E, InstallDirectoryThatCannotBeCreated) {
  make_payload({18});
  // A regular file in the middle of the path stops folder creation even for root, whom missing
  // permissions would not stop.
  write_file(tmp / "blocker", "a file where a folder must go");
  auto r = run({"--payload-dir", payload.string(), "--target-dir", (tmp / "blocker/install").string(),
                "--no-shortcuts", "--no-launch"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_TRUE(r.err.starts_with("Korvane Client: Failed to create install directory: ")) << r.err;
  EXPECT_TRUE(r.err.ends_with(")\n")) << "the OS error and its code are shown: " << r.err;
}

TEST_F(InstallerE2E, ShortcutsReplaceTheOldNameInBothFolders) {
  make_payload({18});
  write_file(desktop / "Korvane Launcher.lnk", "old shortcut");
  auto r = run({"--payload-dir", payload.string(), "--target-dir", target.string(), "--no-launch"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_FALSE(fs::exists(desktop / "Korvane Launcher.lnk"));
  for (const fs::path& folder : {desktop, programs}) {
    SCOPED_TRACE(folder.string());
    // On this platform the shortcut is a text file with key=value lines despite its ending, so its
    // content can be searched directly.
    const std::string link = read_file(folder / "Korvane Client.lnk");
    EXPECT_NE(link.find("Name=Korvane Client"), std::string::npos) << link;
    EXPECT_NE(link.find((target / "KorvaneLauncher.exe").string()), std::string::npos) << link;
  }
}

// A relative --target-dir still gives shortcuts that work from anywhere.
TEST_F(InstallerE2E, ShortcutsOfARelativeTargetAreAbsolute) {
  make_payload({18});
  auto r = run({"--payload-dir", payload.string(), "--target-dir", "rel/install", "--no-launch"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const fs::path abs = tmp / "rel/install";
  ASSERT_TRUE(fs::is_regular_file(abs / "KorvaneLauncher.exe"));
  const std::string link = read_file(desktop / "Korvane Client.lnk");
  // The line breaks around the text tie the match to a complete line, so a relative path or one
  // with something appended would not pass. The program is quoted in Exec but not in Path or Icon.
  EXPECT_NE(link.find("\nExec=\"" + (abs / "KorvaneLauncher.exe").string() + "\"\n"), std::string::npos) << link;
  EXPECT_NE(link.find("\nPath=" + abs.string() + "\n"), std::string::npos) << link;
  EXPECT_NE(link.find("\nIcon=" + (abs / "KorvaneLauncher.exe").string() + "\n"), std::string::npos) << link;
}

TEST_F(InstallerE2E, NoShortcutsTouchesNoFolder) {
  make_payload({18});
  write_file(desktop / "Korvane Launcher.lnk", "old shortcut");
  auto r = run({"--payload-dir", payload.string(), "--target-dir", target.string(), "--no-launch", "--no-shortcuts"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(fs::exists(desktop / "Korvane Launcher.lnk"));
  EXPECT_FALSE(fs::exists(desktop / "Korvane Client.lnk"));
  // The fixture does not create this folder, so its absence shows that the installer did not
  // prepare it either.
  EXPECT_FALSE(fs::exists(programs));
}

TEST_F(InstallerE2E, ShortcutFailureIsIgnoredAndTheLauncherStillStarts) {
  make_payload({18});
  // The desktop "folder" is a file: the shortcut cannot be written there.
  write_file(desktop, "not a folder");
  auto r = run({"--payload-dir", payload.string(), "--target-dir", target.string()});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  // The failure on the desktop must not stop the second folder from getting its shortcut.
  EXPECT_TRUE(fs::exists(programs / "Korvane Client.lnk"));
  // Polled because the installer does not wait for the launcher, which may still be starting when
  // the run returns.
  EXPECT_TRUE(korvane::testing::eventually([&] { return fs::exists(target / "launched.txt"); }));
}

TEST_F(InstallerE2E, LaunchStartsTheRootLauncherInTheInstallFolder) {
  make_payload({18});
  auto r = run({"--payload-dir", payload.string(), "--target-dir", target.string(), "--no-shortcuts"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // Waits for the final newline rather than for the file itself, which could be read between its
  // creation and the end of the write. While the file is missing, the empty default keeps the
  // polling going.
  ASSERT_TRUE(korvane::testing::eventually(
      [&] { return korvane::testing::try_read_file(target / "launched.txt").value_or("").ends_with("\n"); }));
  // The newline is cut off before the comparison. The target is made canonical because a process
  // sees its working directory with symbolic links resolved, and the temporary folder may be
  // reached through one.
  EXPECT_EQ(fs::path(read_file(target / "launched.txt").substr(0, read_file(target / "launched.txt").size() - 1)),
            fs::canonical(target));
}

TEST_F(InstallerE2E, LaunchFailureIsReportedAfterACompleteInstall) {
  // The content of the launcher is not checked during the install: these bytes are written like
  // any others, and the problem appears only when the program is started.
  write_file(payload / "KorvaneLauncher.exe", "not a program");
  write_file(payload / "korvane-launcher.exe", "v");
  auto r = run({"--payload-dir", payload.string(), "--target-dir", target.string()});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_TRUE(r.err.starts_with("Korvane Client: Failed to start KorvaneLauncher.exe: ")) << r.err;
  // State and shortcuts are both there, so starting the launcher comes after them and its failure
  // undoes nothing.
  EXPECT_TRUE(fs::exists(target / "state.json"));
  EXPECT_TRUE(fs::exists(programs / "Korvane Client.lnk"));
}

// Another process of the session holding the updater lock: the installer
// waits its 30 s and gives up without writing anything.
TEST_F(InstallerE2E, BlockedByAnotherLockHolder) {
  make_payload({18});
  auto o = options();
  fs::create_directories(tmp / "run");
  // XDG asks for a runtime folder that its owner alone can access, so the mode is set outright
  // instead of being left to the umask.
  fs::permissions(tmp / "run", fs::perms::owner_all, fs::perm_options::replace);
  o.env["XDG_RUNTIME_DIR"] = (tmp / "run").string();
  // Holder and installer get the same environment, including the runtime folder, so that nothing
  // but the lock stands between them.
  ProcessOptions holder_options = o;
  auto holder = hold_updater_lock(holder_options);
  ASSERT_TRUE(holder) << holder.error();
  auto r = run({"--payload-dir", payload.string(), "--target-dir", target.string(), "--no-shortcuts", "--no-launch"}, &o);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "Korvane Client: Failed to acquire updater lock: WaitForSingleObject failed: 0x00000102\n");
  // Even the install folder is absent, so creating it has to come after the lock is taken.
  EXPECT_FALSE(fs::exists(target));
}

// A holder that dies without releasing hands the lock to the waiting installer.
TEST_F(InstallerE2E, KilledLockHolderLetsTheWaitingInstallerProceed) {
  make_payload({18});
  auto o = options();
  auto holder = hold_updater_lock(o);
  ASSERT_TRUE(holder) << holder.error();
  // Started without waiting for its end, so that the test can look at it while it is blocked and
  // then kill the holder.
  auto installer = korvane::testing::ChildProcess::start(
      kInstaller, {"--payload-dir", payload.string(), "--target-dir", target.string(), "--no-shortcuts", "--no-launch"},
      o);
  ASSERT_TRUE(installer) << installer.error();
  // Gives the installer time to reach the lock. A slower start does not upset the two checks
  // below: it would still be running and would have written nothing.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_TRUE(installer->running());
  EXPECT_FALSE(fs::exists(target)) << "nothing is written before the lock is held";
  // Has to happen well within the installer's 30 s wait, or the installer would give up instead of
  // taking over.
  holder->kill();
  EXPECT_EQ(installer->wait(), 0);
  EXPECT_EQ(installed(18), "versioned 18");
}

}  // namespace
