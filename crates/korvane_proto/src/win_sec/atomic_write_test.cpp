// SPDX-License-Identifier: Apache-2.0
// The library's atomic replacement against real files, on both backends.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include <korvane_proto/win_sec/atomic_write.hpp>

#include "support/process.hpp"
#include "win_sec/atomic_write_detail.hpp"

namespace korvane_proto::win_sec {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;
using korvane::testing::bytes;
using korvane::testing::entries;
using korvane::testing::read_file;
using korvane::testing::TempDir;
using korvane::testing::write_file;

// Runs the atomic write, its retry loop, the plain replacement and the modification time reader.
// The tests that touch the disk each work in a fresh TempDir, and the writing ones compare the
// folder listing as well as the contents, so a left-over temporary file fails them. Name building
// and the retry schedule are checked without any file. These bytes stand in for random ones, both
// directly in temporary_path and through fixed_random, which makes the temporary name predictable:
// its random part is the first four bytes, "deadbeef".
constexpr std::array<std::uint8_t, 16> kFixed = {0xde, 0xad, 0xbe, 0xef, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};

// Hands out a prefix of kFixed on every call, so repeated calls give the same bytes. A request for
// more than 16 bytes would read past the array.
detail::RandomSource fixed_random() {
  return [](std::span<std::uint8_t> out) -> std::expected<void, ProtoError> {
    std::copy(kFixed.begin(), kFixed.begin() + static_cast<std::ptrdiff_t>(out.size()), out.begin());
    return {};
  };
}

// What an OS error code of a file that exists looks like here.
std::uint32_t file_exists_code() {
  // The native path character picks the platform at compile time: wchar_t on Windows, char on
  // POSIX.
  if constexpr (std::is_same_v<fs::path::value_type, wchar_t>) return 80;  // ERROR_FILE_EXISTS
  else return 17;                                                           // EEXIST
}

// A final component that is not valid Unicode in the platform's own encoding.
fs::path invalid_unicode_name() {
  // This is not a template, so the branch not taken must compile too; fs::path accepts both string
  // kinds on either platform.
  if constexpr (std::is_same_v<fs::path::value_type, wchar_t>) {
    // 0xD800 is a high surrogate that needs a low one after it; the dot that follows makes the
    // name invalid UTF-16.
    return fs::path(std::wstring{static_cast<wchar_t>(0xD800), L'.', L'b', L'i', L'n'});
  } else {
    // The bytes 0xFF and 0xFE occur nowhere in valid UTF-8.
    return fs::path("\xff\xfe.bin");
  }
}

TEST(LibAtomicWrite, WritesExactBytesAndLeavesOnlyTheTarget) {
  struct Case {
    const char* what;
    fs::path rel;
    std::optional<std::string> before;
    std::string data;
  };
  // The s suffix keeps the embedded NUL: "fresh\0bytes"s has 11 bytes, while a plain literal would
  // end after 5. Going from 70000 bytes to 7 shows that no tail of the old file survives.
  const Case cases[] = {
      {"new file in a missing folder chain", fs::path("a") / "b" / "c" / "vault.dat", std::nullopt, "fresh\0bytes"s},
      {"replace a longer file", "vault.dat", std::string(70000, 'x'), "{\"v\":2}"},
      {"replace with nothing", "vault.dat", "old", ""},
      {"empty new file", fs::path("d") / "empty.bin", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir tmp;
    const fs::path target = tmp / c.rel;
    // Without earlier content nothing is created, so in the nested cases the writer has to make
    // the parent folders itself.
    if (c.before) write_file(target, *c.before);
    auto r = atomic_write_file(target, bytes(c.data));
    ASSERT_TRUE(r.has_value()) << r.error().display();
    EXPECT_EQ(read_file(target), c.data);
    EXPECT_EQ(entries(target.parent_path()), std::set<std::string>{target.filename().string()});
  }
}

TEST(LibAtomicWrite, TemporaryNameIsHiddenBesideTheTarget) {
  // The process id in decimal, then the first four random bytes in hex.
  const std::string tail = ".4321.deadbeef.tmp";
  struct Case {
    fs::path target;
    fs::path temp;
  };
  // The last three targets have no usable final component (empty, "..", or invalid Unicode), so
  // the name falls back to "file" while the folder stays the same.
  const Case cases[] = {
      {fs::path("dir") / "vault.dat", fs::path("dir") / (".vault.dat" + tail)},
      {"vault.dat", ".vault.dat" + tail},
      {fs::path("a") / "b" / "state.json", fs::path("a") / "b" / (".state.json" + tail)},
      {fs::path("dir") / "", fs::path("dir") / (".file" + tail)},
      {fs::path("dir") / "..", fs::path("dir") / (".file" + tail)},
      {fs::path("dir") / invalid_unicode_name(), fs::path("dir") / (".file" + tail)},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);  // (a name that is not valid Unicode cannot be shown)
    EXPECT_EQ(detail::temporary_path(cases[i].target, 4321, kFixed), cases[i].temp);
  }
}

TEST(LibAtomicWrite, RenameRetriesFollowTheSchedule) {
  using ms = std::chrono::milliseconds;
  struct Case {
    const char* what;
    std::vector<std::optional<bool>> outcomes;  // per attempt: nullopt = success, else busy?
    int attempts;
    std::vector<ms> pauses;
    std::optional<std::uint32_t> error;  // code of the failing attempt (its number)
  };
  // Two more entries than the ten attempts allowed, so an attempt too many shows up as a wrong
  // count and not as an exception from at().
  const std::vector<std::optional<bool>> always_busy(12, true);
  // The pause after busy attempt n is 20 * n ms. Ten busy attempts pause ten times, the last time
  // after the final attempt, for 1100 ms in all, and the error of attempt 10 is returned. An error
  // that is not busy ends the loop without a pause.
  const Case cases[] = {
      {"first try", {std::nullopt}, 1, {}, std::nullopt},
      {"busy twice", {true, true, std::nullopt}, 3, {ms(20), ms(40)}, std::nullopt},
      {"never free",
       always_busy,
       10,
       {ms(20), ms(40), ms(60), ms(80), ms(100), ms(120), ms(140), ms(160), ms(180), ms(200)},
       10},
      {"other error at once", {false}, 1, {}, 1},
      {"busy then other error", {true, false}, 2, {ms(20)}, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    int attempts = 0;
    std::vector<ms> pauses;
    // Both the move and the sleep are passed in, so the schedule is recorded without waiting.
    auto r = detail::replace_with_retries(
        [&]() -> std::expected<void, detail::MoveFailure> {
          const auto outcome = c.outcomes.at(static_cast<std::size_t>(attempts));
          ++attempts;
          if (!outcome) return {};
          // The counter has already been raised, so the code is the attempt's number counted from
          // 1. For {true, false} the codes are 1 and 2, and getting 2 back proves that the last
          // error is reported.
          return std::unexpected(detail::MoveFailure{IoError::os(static_cast<std::uint32_t>(attempts)), *outcome});
        },
        [&](ms d) { pauses.push_back(d); });
    EXPECT_EQ(attempts, c.attempts);
    EXPECT_EQ(pauses, c.pauses);
    ASSERT_EQ(r.has_value(), !c.error.has_value());
    if (c.error) {
      ASSERT_EQ(r.error().kind(), ProtoError::Kind::Io);
      EXPECT_EQ(r.error().get<ProtoError::Io>()->error.code, *c.error);
    }
  }
}

// The temporary name is created exclusively; when another writer's file
// already has it, the call fails and leaves that file alone.
TEST(LibAtomicWrite, ExistingTemporaryFileIsNeitherOverwrittenNorDeleted) {
  TempDir tmp;
  const fs::path target = tmp / "vault.dat";
  write_file(target, "old");
  // Built from the same process id and bytes as the call below uses, so the file planted here has
  // exactly the name the writer will try.
  const fs::path temp = detail::temporary_path(target, detail::current_process_id(), kFixed);
  write_file(temp, "another writer's bytes");
  auto r = detail::atomic_write_file_with(target, bytes("new"), fixed_random());
  ASSERT_FALSE(r.has_value());
  ASSERT_EQ(r.error().kind(), ProtoError::Kind::Io);
  // This code shows that the exclusive create failed, not the later rename.
  EXPECT_EQ(r.error().get<ProtoError::Io>()->error.code, file_exists_code()) << r.error().display();
  EXPECT_EQ(read_file(temp), "another writer's bytes");
  EXPECT_EQ(read_file(target), "old");
}

TEST(LibAtomicWrite, NoRandomBytesMeansNoFile) {
  TempDir tmp;
  const fs::path target = tmp / "vault.dat";
  write_file(target, "old");
  auto r = detail::atomic_write_file_with(target, bytes("new"), [](std::span<std::uint8_t>) {
    return std::expected<void, ProtoError>(std::unexpected(ProtoError::Crypto{"csprng failed: no entropy"}));
  });
  ASSERT_FALSE(r.has_value());
  // The random source's own error comes back unchanged, not wrapped as an I/O error.
  EXPECT_EQ(r.error().display(), "crypto error: csprng failed: no entropy");
  EXPECT_EQ(read_file(target), "old");
  EXPECT_EQ(entries(tmp.path()), std::set<std::string>{"vault.dat"});
}

TEST(LibAtomicWrite, FailuresLeaveNoTemporaryFileAndTheTargetIntact) {
  struct Case {
    const char* what;
    fs::path blocker;  // a file put in the way
    fs::path target;
  };
  const Case cases[] = {
      // Windows refuses with access denied (and waits that out first).
      {"a non-empty folder as the target", fs::path("busy") / "inside.txt", "busy"},
      {"a file where a folder is needed", "blocker", fs::path("blocker") / "sub" / "vault.dat"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir tmp;
    write_file(tmp / c.blocker, "keep");
    auto r = atomic_write_file(tmp / c.target, bytes("new"));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), ProtoError::Kind::Io) << r.error().display();
    EXPECT_TRUE(r.error().display().starts_with("io error: ")) << r.error().display();
    EXPECT_EQ(read_file(tmp / c.blocker), "keep");
    // The first component, "busy" or "blocker", is the one entry expected in the temporary folder.
    // A temporary file for the target "busy" would lie beside it and show up in this listing.
    const fs::path top = *c.blocker.begin();
    EXPECT_EQ(entries(tmp.path()), std::set<std::string>{top.string()});
    if (fs::is_directory(tmp / top)) {
      EXPECT_EQ(entries(tmp / top), std::set<std::string>{c.blocker.filename().string()});
    }
  }
}

// Both threads share one process id, so only the random part keeps their temporary names apart. A
// clash would make the exclusive create fail and be counted.
TEST(LibAtomicWrite, ConcurrentWritersNeverShareATemporaryFile) {
  TempDir tmp;
  const fs::path target = tmp / "shared.bin";
  const std::string a(4096, 'a'), b(4096, 'b');
  auto writer = [&](const std::string& content, int* failures) {
    for (int i = 0; i < 40; ++i)
      if (!atomic_write_file(target, bytes(content))) ++*failures;
  };
  // One counter per thread, so no locking is needed; the inner scope joins both threads before the
  // counters are read.
  int fa = 0, fb = 0;
  {
    std::jthread ta(writer, std::cref(a), &fa);
    std::jthread tb(writer, std::cref(b), &fb);
  }
  EXPECT_EQ(fa + fb, 0);
  const std::string final_content = read_file(target);
  // Either writer may come last, but the content must be wholly one of the two; a mixture would
  // mean a shared temporary file.
  EXPECT_TRUE(final_content == a || final_content == b);
  EXPECT_EQ(entries(tmp.path()), std::set<std::string>{"shared.bin"});
}

TEST(LibReplaceFileAtomic, MovesTheSourceOverTheDestination) {
  TempDir tmp;
  write_file(tmp / "new", "fresh");
  write_file(tmp / "old", "stale");
  ASSERT_TRUE(replace_file_atomic(tmp / "new", tmp / "old").has_value());
  EXPECT_EQ(read_file(tmp / "old"), "fresh");
  EXPECT_EQ(entries(tmp.path()), std::set<std::string>{"old"});

  // A missing source must fail before the destination is touched.
  auto missing = replace_file_atomic(tmp / "absent", tmp / "old");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind(), ProtoError::Kind::Io);
  EXPECT_EQ(read_file(tmp / "old"), "fresh");
}

TEST(LibFileMtime, NanosecondsSinceTheUnixEpoch) {
  using std::chrono::file_clock;
  using std::chrono::sys_seconds;
  TempDir tmp;
  write_file(tmp / "f", "x");
  struct Case {
    std::int64_t unix_seconds;
    std::optional<Uint128> nanos;
  };
  // Zero is a valid time, distinct from nullopt. One second gives 1000000000 ns, and an hour
  // before the epoch gives nothing because the result is unsigned.
  const Case cases[] = {
      {1, Uint128{1000000000}},
      {0, Uint128{0}},
      {1700000000, Uint128{1700000000} * 1000000000u},
      {-3600, std::nullopt},  // before 1970
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.unix_seconds);
    // file_clock may count from another epoch than Unix time, hence the conversion.
    fs::last_write_time(tmp / "f", file_clock::from_sys(sys_seconds{std::chrono::seconds{c.unix_seconds}}));
    EXPECT_EQ(file_mtime_nanos(tmp / "f"), c.nanos);
  }
  EXPECT_EQ(file_mtime_nanos(tmp / "missing"), std::nullopt);
  EXPECT_EQ(file_mtime_nanos(tmp / "f" / "below-a-file"), std::nullopt);
}

}  // namespace
}  // namespace korvane_proto::win_sec
