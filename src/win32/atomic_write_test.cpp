// SPDX-License-Identifier: Apache-2.0
#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/process.hpp"
#include "win32/atomic_write.hpp"
#include "win32/atomic_write_detail.hpp"

namespace korvane::installer::win32 {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;
using korvane::testing::bytes;
using korvane::testing::entries;
using korvane::testing::read_file;
using korvane::testing::TempDir;
using korvane::testing::write_file;

// Tests the portable algorithm from three sides: whole calls of atomic_write_file and
// remove_stale_temporaries on real folders, the name functions on plain paths, and
// rename_with_retries with scripted outcomes in place of a rename. seq supplies the bytes 0 to 15
// where random ones would go, so the hex part of a name is known beforehand. The file tests
// compare the full listing of a folder, so a leftover temporary file fails them just as a wrong
// target does.
Random16 seq() {
  Random16 b{};
  for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>(i);
  return b;
}

TEST(AtomicWrite, WritesExactBytesAndLeavesNoTemporaryFile) {
  struct Case {
    const char* what;
    fs::path rel;
    // nullopt means the target does not exist before the call, which differs from an existing
    // empty file.
    std::optional<std::string> before;
    std::string data;
  };
  // The s suffix keeps the zero byte, so the first case writes 11 bytes rather than stopping at 5.
  // The second replaces 5000 bytes with 7, where any tail of the old content would show.
  const Case cases[] = {
      {"new file in a missing folder chain", fs::path("a") / "b" / "c" / "file.bin", std::nullopt, "fresh\0bytes"s},
      {"replace a longer file", "state.json", std::string(5000, 'x'), "{\"v\":2}"},
      {"replace with nothing", "state.json", "old", ""},
      {"empty new file", fs::path("d") / "empty.bin", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh folder for each case, as two of them use the same file name.
    TempDir tmp;
    const fs::path target = tmp / c.rel;
    if (c.before) write_file(target, *c.before);
    ASSERT_TRUE(atomic_write_file(target, bytes(c.data)).has_value());
    EXPECT_EQ(read_file(target), c.data);
    EXPECT_EQ(fs::file_size(target), c.data.size());
    EXPECT_EQ(entries(target.parent_path()), std::set<std::string>{target.filename().string()});
  }
}

TEST(AtomicWrite, DirectoryAsTargetFailsAndLeavesNoTemporaryFile) {
  TempDir tmp;
  const fs::path target = tmp / "launcher";
  // The inner folder shows afterwards that the failed call left the target's content alone.
  fs::create_directories(target / "inside");
  auto r = atomic_write_file(target, bytes("data"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, IoError::Kind::Os);
  EXPECT_TRUE(fs::is_directory(target / "inside"));
  EXPECT_EQ(entries(tmp.path()), std::set<std::string>{"launcher"});
}

TEST(AtomicWrite, FileWhereAFolderIsNeededFailsWithOsError) {
  TempDir tmp;
  write_file(tmp / "blocker", "file");
  // "blocker" is a file, so creating the parent "blocker/sub" fails and the call ends before a
  // temporary file is named.
  auto r = atomic_write_file(tmp / "blocker" / "sub" / "x.bin", bytes("data"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, IoError::Kind::Os);
  EXPECT_EQ(read_file(tmp / "blocker"), "file");
}

// Both threads have the same process id, so only the random part keeps their temporary names
// apart. With a shared name, one writer's rename would take the file away from under the other.
TEST(AtomicWrite, ConcurrentWritersNeverShareATemporaryFile) {
  TempDir tmp;
  const fs::path target = tmp / "shared.bin";
  const std::string a(4096, 'a'), b(4096, 'b');
  auto writer = [&](const std::string& content, int* failures) {
    for (int i = 0; i < 40; ++i)
      if (!atomic_write_file(target, bytes(content))) ++*failures;
  };
  // One counter per thread, so the plain ints need no synchronisation.
  int fa = 0, fb = 0;
  {
    // The enclosing braces end the life of both jthreads, whose destructors join; the counters and
    // the file are read only after that.
    std::jthread ta(writer, std::cref(a), &fa);
    std::jthread tb(writer, std::cref(b), &fb);
  }
  EXPECT_EQ(fa + fb, 0);
  const std::string final_content = read_file(target);
  // Either writer may come last, but a mixture of both contents would mean a reader could see a
  // partial file.
  EXPECT_TRUE(final_content == a || final_content == b);
  EXPECT_EQ(entries(tmp.path()), std::set<std::string>{"shared.bin"});
}

TEST(AtomicWriteTemporaryName, NameSitsBesideTheTarget) {
  const std::string hex = ".tmp.1234.000102030405060708090a0b0c0d0e0f";
  struct Case {
    fs::path target;
    fs::path temp;
  };
  // "dir/" has no final component and gets "payload" inside dir. For "dir/.." the name is
  // appended, so the dots stay in the expected path.
  const Case cases[] = {
      {fs::path("dir") / "state.json", fs::path("dir") / ("state.json" + hex)},
      {"KorvaneLauncher.exe", "KorvaneLauncher.exe" + hex},
      {fs::path("a") / "b" / "korvane-launcher.exe", fs::path("a") / "b" / ("korvane-launcher.exe" + hex)},
      {fs::path("dir") / "", fs::path("dir") / ("payload" + hex)},
      {fs::path("dir") / "..", fs::path("dir") / ".." / ("payload" + hex)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target.string());
    EXPECT_EQ(detail::temporary_path(c.target, 1234, seq()), c.temp);
  }
}

TEST(AtomicWriteTemporaryName, Utf16Validity) {
  EXPECT_TRUE(detail::is_valid_utf16(std::wstring_view(L"")));
  EXPECT_TRUE(detail::is_valid_utf16(std::wstring_view(L"state.json")));
  // The closing 0 is needed because wstring_view measures the array as a C string.
  const wchar_t pair[] = {0xD83D, 0xDE00, 0};
  // Halves without a partner are refused at either width of wchar_t: 0xD800 is followed by a plain
  // letter, and 0xDC00 has nothing before it.
  const wchar_t lone_high[] = {L'a', 0xD800, L'b', 0};
  const wchar_t lone_low[] = {0xDC00, 0};
  EXPECT_EQ(detail::is_valid_utf16(std::wstring_view(pair)), sizeof(wchar_t) == 2);  // a pair only in UTF-16
  EXPECT_FALSE(detail::is_valid_utf16(std::wstring_view(lone_high)));
  EXPECT_FALSE(detail::is_valid_utf16(std::wstring_view(lone_low)));
}

TEST(AtomicWriteTemporaryName, OnlyTheWritersOwnNamesCountAsTemporaries) {
  const std::string hex = "000102030405060708090a0b0c0d0e0f";
  struct Case {
    std::string file;
    bool temporary;
  };
  // Each refused name misses the form in one place, so a loosened check shows up as one failing
  // row. "state.json" itself has an empty suffix and must not match, or a cleanup would delete the
  // target.
  const Case cases[] = {
      {"state.json.tmp.1234." + hex, true},
      {"state.json.tmp.7." + hex, true},
      {"state.json", false},
      {"state.json.tmp.." + hex, false},           // no pid
      {"state.json.tmp.12a." + hex, false},        // pid not decimal
      {"state.json.tmp.12." + hex.substr(1), false},  // 31 digits
      {"state.json.tmp.12." + hex + "0", false},      // 33 digits
      {"state.json.tmp.12.000102030405060708090A0B0C0D0E0F", false},  // upper case: not ours
      {"xstate.json.tmp.12." + hex, false},
      {"state.jso.tmp.12." + hex, false},
      {".state.json.12.00010203.tmp", false},      // the library writer's form
  };
  for (const auto& c : cases) EXPECT_EQ(detail::is_temporary_name_of(c.file, "state.json"), c.temporary) << c.file;
  // What temporary_path makes is recognised.
  EXPECT_TRUE(detail::is_temporary_name_of(detail::temporary_path("dir/state.json", 99, seq()).filename(), "state.json"));
}

TEST(AtomicWrite, StaleTemporariesOfOneTargetAreRemovedAndNothingElse) {
  TempDir tmp;
  const std::string hex = "00112233445566778899aabbccddeeff";
  const std::vector<std::string> stale = {"state.json.tmp.1." + hex, "state.json.tmp.424242." + hex};
  // "state.json.tmp.1.x" lacks the 32 digits, and the KorvaneLauncher.exe name is well formed but
  // belongs to another target.
  const std::set<std::string> kept = {"state.json", "state.json.tmp.1.x", "KorvaneLauncher.exe.tmp.1." + hex,
                                      "notes.txt"};
  for (const auto& n : stale) write_file(tmp / n, "partial");
  for (const auto& n : kept) write_file(tmp / n, "keep");
  fs::create_directory(tmp / ("state.json.tmp.2." + hex));  // a folder is never removed
  remove_stale_temporaries(tmp / "state.json");
  // The folder's name matches the pattern exactly, so only the file type test spares it.
  std::set<std::string> expected = kept;
  expected.insert("state.json.tmp.2." + hex);
  EXPECT_EQ(entries(tmp.path()), expected);
  for (const auto& n : kept) EXPECT_EQ(read_file(tmp / n), "keep") << n;
  remove_stale_temporaries(tmp / "missing-folder" / "state.json");  // nothing there: no effect, no failure
}

TEST(AtomicWriteRetries, AttemptsAndPausesFollowTheSchedule) {
  using ms = std::chrono::milliseconds;
  struct Case {
    const char* what;
    // The inner bool is the `busy` flag that the failed attempt reports.
    std::vector<std::optional<bool>> outcomes;  // per attempt: nullopt = success, else busy?
    int attempts;
    std::vector<ms> pauses;
    std::optional<std::uint32_t> error;  // code of the failing attempt (its number)
  };
  // Twelve entries, more than the ten attempts allowed, so that a loop running too long shows as a
  // wrong count.
  const std::vector<std::optional<bool>> always_busy(12, true);
  const Case cases[] = {
      {"first try", {std::nullopt}, 1, {}, std::nullopt},
      {"busy three times", {true, true, true, std::nullopt}, 4, {ms(50), ms(65), ms(80)}, std::nullopt},
      {"never free",
       always_busy,
       10,
       {ms(50), ms(65), ms(80), ms(95), ms(110), ms(125), ms(140), ms(155), ms(170), ms(185)},
       10},
      {"other error at once", {false}, 1, {}, 1},
      {"busy then other error", {true, true, false}, 3, {ms(50), ms(65)}, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    int attempts = 0;
    std::vector<ms> pauses;
    // The second function records each pause instead of sleeping, so even the case with ten
    // failures takes no real time.
    auto r = detail::rename_with_retries(
        [&]() -> std::expected<void, detail::RenameFailure> {
          // at() throws if the loop makes more attempts than the case has outcomes, for instance a
          // second one after a success.
          const auto outcome = c.outcomes.at(static_cast<std::size_t>(attempts));
          ++attempts;
          if (!outcome) return {};
          // `attempts` has already been raised, so the code is the 1-based number of this attempt.
          // For busy, busy, other the returned code must be 3, which proves that the last error is
          // kept.
          return std::unexpected(detail::RenameFailure{IoError::os(static_cast<std::uint32_t>(attempts)), *outcome});
        },
        [&](ms d) { pauses.push_back(d); });
    EXPECT_EQ(attempts, c.attempts);
    EXPECT_EQ(pauses, c.pauses);
    // Stops here on a mismatch, because error() may only be read when there is no value.
    ASSERT_EQ(r.has_value(), !c.error.has_value());
    if (c.error) {
      EXPECT_EQ(r.error().code, *c.error);
    }
  }
}

}  // namespace
}  // namespace korvane::installer::win32
