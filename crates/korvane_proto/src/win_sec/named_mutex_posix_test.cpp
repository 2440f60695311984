// SPDX-License-Identifier: Apache-2.0
// POSIX lock-file specifics of NamedMutexGuard: another process holding the
// lock, a holder that dies, where the lock file lives, and lock folders
// others could tamper with.
#include <cerrno>
#include <pwd.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <random>
#include <string>

#include <korvane_proto/crypto/sha256.hpp>
#include <korvane_proto/win_sec/lock_file_posix.hpp>
#include <korvane_proto/win_sec/named_mutex.hpp>

#include "support/posix.hpp"
#include "support/process.hpp"

namespace korvane_proto::win_sec {
namespace {

namespace fs = std::filesystem;
using korvane::testing::ScopedEnv;
using korvane::testing::skip_without_root;
using korvane::testing::TempDir;

// Exercises the lock files behind NamedMutexGuard: exclusion between processes, the choice of lock
// folder, the refusal of folders others control, and the naming of the files. Some tests go
// through NamedMutexGuard::acquire and so through the default folder, which the environment
// steers; others call lock_file directly with a folder inside a TempDir. Random lock names keep a
// run from meeting locks of other runs. Cases that need files or processes of another user are
// skipped without root.
std::string unique_name() {
  std::random_device rd;
  return "Local\\KorvaneLibPosixTestLock-" + std::to_string(rd()) + "-" + std::to_string(rd());
}

// A forked child that takes the lock, reports it on a pipe and then sits
// until it is killed (SIGKILL: no chance to release).
class ForkedHolder {
 public:
  // The parent blocks on the pipe until the child has reported, so held() is settled once the
  // constructor returns and the tests need no sleep.
  explicit ForkedHolder(const std::string& name) {
    int fds[2];
    if (::pipe(fds) != 0) return;
    pid_ = ::fork();
    // The child never leaves this branch: returning would run the rest of the test a second time.
    // pause comes back after a handled signal, hence the loop.
    if (pid_ == 0) {
      ::close(fds[0]);
      auto guard = NamedMutexGuard::acquire(name, 10000);
      const char c = guard ? 'y' : 'n';
      (void)!::write(fds[1], &c, 1);
      for (;;) ::pause();
    }
    ::close(fds[1]);
    char c = 0;
    // The parent has closed its own write end, so a child that dies before reporting makes read
    // return 0, and held_ stays false instead of the test hanging.
    held_ = pid_ > 0 && ::read(fds[0], &c, 1) == 1 && c == 'y';
    ::close(fds[0]);
  }
  ~ForkedHolder() { kill(); }
  [[nodiscard]] bool held() const { return held_; }
  void kill() {
    // Makes a second call, such as the destructor's after an explicit kill(), do nothing. It also
    // matters for a failed fork: kill(2) with pid -1 would signal every process this user may
    // signal.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    // Waiting for the child means it has ended, and its descriptors are closed, before the caller
    // goes on.
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  bool held_ = false;
};

// The same name is tried three times from this process: twice while the child holds the lock, and
// once after its death.
TEST(LibNamedMutexPosix, AnotherProcessTimesUsOutUntilItDies) {
  const std::string name = unique_name();
  ForkedHolder holder(name);
  ASSERT_TRUE(holder.held());
  auto r = NamedMutexGuard::acquire(name, 0);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), ProtoError::Kind::LockTimeout);
  EXPECT_EQ(r.error().display(), "lock timeout: " + name);
  // The child never releases, so waiting a while must end in the same error as not waiting at all.
  auto waited = NamedMutexGuard::acquire(name, 150);
  ASSERT_FALSE(waited.has_value());
  EXPECT_EQ(waited.error().display(), "lock timeout: " + name);
  holder.kill();  // killed while holding: the kernel drops its lock
  // The 5000 ms are only an upper bound; the holder is already gone.
  auto taken = NamedMutexGuard::acquire(name, 5000);
  EXPECT_TRUE(taken.has_value()) << taken.error().display();
}

// Calls lock_file directly, so that the folder lies in the TempDir and the environment plays no
// part.
TEST(LibNamedMutexPosix, LockFileLivesInAPrivateFolder) {
  TempDir tmp;
  const std::string name = unique_name();
  auto fd = lock_file::acquire((tmp / "korvane").string(), name, 0);
  ASSERT_TRUE(fd.has_value());
  struct stat st{};
  // lstat does not follow links, so a symbolic link in place of the folder would fail the S_ISDIR
  // check.
  ASSERT_EQ(::lstat((tmp / "korvane").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  // The test did not make this folder, so the mode is the one acquire gave it.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  const fs::path file = tmp / "korvane" / lock_file::file_name(name);
  ASSERT_EQ(::lstat(file.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  lock_file::release(*fd);
  EXPECT_TRUE(fs::exists(file));  // kept on purpose
  fs::remove(file);
}

// The user's private runtime folder when it plainly is one; otherwise the
// cache folder of the XDG rules ($XDG_CACHE_HOME, then $HOME/.cache), then
// the one under the home the password database gives, each only when
// nobody else can prepare or change any part of it.
TEST(LibNamedMutexPosix, TheFolderFollowsTheXdgRulesThenThePasswordDatabase) {
  struct passwd* pw = ::getpwuid(::geteuid());
  ASSERT_NE(pw, nullptr);
  // Copied into a string now, because getpwuid returns static storage that a later lookup may
  // overwrite.
  const std::string pw_folder = std::string(pw->pw_dir) + "/.cache/korvane/locks";
  TempDir tmp;
  // Sets the mode in a separate step because the umask trims the one given at creation: "open" has
  // to end up as 0777 even under umask 022.
  const auto folder = [&](const char* name, fs::perms perms) {
    fs::create_directories(tmp / name);
    fs::permissions(tmp / name, perms, fs::perm_options::replace);
    return (tmp / name).string();
  };
  const std::string mine = folder("mine", fs::perms::owner_all);
  const std::string shared = folder("shared", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  const std::string open = folder("open", fs::perms::all);
  const std::string home = folder("home", fs::perms::owner_all);
  const std::string readable_home = folder("readable-home", fs::perms::owner_all | fs::perms::others_read |
                                                                fs::perms::others_exec);
  // The home itself is private and only the .cache inside it is open to all, so this case passes
  // only if the check also looks below HOME.
  const std::string home_open_cache = folder("home-open-cache", fs::perms::owner_all);
  folder("home-open-cache/.cache", fs::perms::all);
  // The target is private, so being a link is the only ground for refusing it.
  fs::create_directory_symlink(mine, tmp / "link");
  const std::string link = (tmp / "link").string();
  const std::nullopt_t unset = std::nullopt;
  // Each row gives the runtime folder, the cache home, HOME and the expected result. The runtime
  // folder is held to a stricter rule: "shared" (0750) is passed over there but accepted as
  // XDG_CACHE_HOME, where reading by others is allowed and only writing rules a folder out. The
  // suffix tells which source won: "/korvane" for the runtime folder, "/korvane/locks" for the
  // cache folders.
  const struct {
    const char* what;
    std::optional<std::string> runtime_dir, cache_home, home;
    std::string folder;
  } cases[] = {
      {"a private runtime folder", mine, open, home, mine + "/korvane"},
      {"runtime: none", unset, unset, unset, pw_folder},
      {"runtime: empty", std::string(), unset, unset, pw_folder},
      {"runtime: a relative path", std::string("mine"), unset, unset, pw_folder},
      {"runtime: a folder others can read", shared, unset, unset, pw_folder},
      {"runtime: a folder anyone can write to", open, unset, unset, pw_folder},
      {"runtime: a link to a private folder", link, unset, unset, pw_folder},
      {"runtime: missing", (tmp / "missing").string(), unset, unset, pw_folder},
      {"XDG_CACHE_HOME of ours", shared, mine, home, mine + "/korvane/locks"},
      {"XDG_CACHE_HOME, others may read", unset, shared, home, shared + "/korvane/locks"},
      {"XDG_CACHE_HOME not made yet", unset, mine + "/cache", home, mine + "/cache/korvane/locks"},
      {"XDG_CACHE_HOME anyone can write to", unset, open, home, home + "/.cache/korvane/locks"},
      {"XDG_CACHE_HOME below a folder anyone can write to", unset, open + "/cache", home,
       home + "/.cache/korvane/locks"},
      {"XDG_CACHE_HOME a link", unset, link, home, home + "/.cache/korvane/locks"},
      {"XDG_CACHE_HOME relative", unset, std::string("mine"), home, home + "/.cache/korvane/locks"},
      {"HOME of ours", unset, unset, home + "/", home + "/.cache/korvane/locks"},
      {"HOME others may read", unset, unset, readable_home, readable_home + "/.cache/korvane/locks"},
      {"HOME with a .cache anyone can write to", unset, unset, home_open_cache, pw_folder},
      {"HOME anyone can write to", unset, unset, open, pw_folder},
      {"HOME missing in a folder anyone can write to", unset, unset, open + "/gone", pw_folder},
      {"HOME relative", unset, unset, std::string("home"), pw_folder},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // All three variables are given for every row, so the environment of the test run cannot
    // decide the result.
    const ScopedEnv env("XDG_RUNTIME_DIR", c.runtime_dir), cache("XDG_CACHE_HOME", c.cache_home),
        home_env("HOME", c.home);
    EXPECT_EQ(lock_file::default_folder(), c.folder);
  }
}

// A user whose home does not exist (nobody, a container's arbitrary uid)
// takes locks under the HOME or XDG_CACHE_HOME it is given; given neither,
// the error names the folder that could not be made.
TEST(LibNamedMutexPosix, AUserWithoutAHomeLocksUnderTheHomeItIsGiven) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a child as another user";
  const passwd* pw = ::getpwnam("nobody");
  if (pw == nullptr) GTEST_SKIP() << "no user \"nobody\" to run a child as";
  // Taken out of the static passwd record before another lookup can replace it.
  const uid_t uid = pw->pw_uid;
  const gid_t gid = pw->pw_gid;
  const std::string pw_home = pw->pw_dir;
  // The refusals expected below depend on this home being absent.
  ASSERT_FALSE(fs::exists(pw_home)) << "the home of nobody exists here: " << pw_home;
  TempDir tmp;
  // 0711 lets the other user pass through to the two folders below without listing or changing the
  // TempDir itself.
  ASSERT_EQ(::chmod(tmp.path().c_str(), 0711), 0);
  for (const char* name : {"home", "cache"}) {
    fs::create_directory(tmp / name);
    // Root made these folders; they must belong to the other user and be private to count as that
    // user's own.
    ASSERT_EQ(::chown((tmp / name).c_str(), uid, gid), 0);
    ASSERT_EQ(::chmod((tmp / name).c_str(), 0700), 0);
  }
  const std::string home = (tmp / "home").string(), cache = (tmp / "cache").string();
  const std::string name = unique_name();
  // Yields two lines for one environment: the folder chosen, then "locked" or the error text.
  // XDG_RUNTIME_DIR is removed first because a usable one would win over both variables under
  // test.
  const auto attempt = [&](std::optional<std::string> home_value, std::optional<std::string> cache_value) {
    return korvane::testing::lines_as_user(uid, gid, [&] {
      ::unsetenv("XDG_RUNTIME_DIR");
      // An absent value has to unset the variable, or the one inherited from root's environment
      // would be used.
      for (const auto& [var, value] : {std::pair{"HOME", home_value}, std::pair{"XDG_CACHE_HOME", cache_value}}) {
        if (value) ::setenv(var, value->c_str(), 1);
        else ::unsetenv(var);
      }
      auto guard = NamedMutexGuard::acquire(name, 0);
      return std::vector<std::string>{lock_file::default_folder(), guard ? "locked" : guard.error().display()};
    });
  };
  // The folder is still chosen by name although it cannot be made; only acquire fails, with EACCES
  // (13), and its message carries the full path.
  const std::string denied = "io error: lock folder " + pw_home + "/.cache/korvane/locks: Permission denied (os error 13)";
  EXPECT_EQ(attempt(std::nullopt, std::nullopt),
            (std::vector<std::string>{pw_home + "/.cache/korvane/locks", denied}));
  // A HOME of "/" is passed over, with the same result as no HOME.
  EXPECT_EQ(attempt(std::string("/"), std::nullopt), (std::vector<std::string>{pw_home + "/.cache/korvane/locks", denied}));
  EXPECT_EQ(attempt(home, std::nullopt), (std::vector<std::string>{home + "/.cache/korvane/locks", "locked"}));
  // With both given, XDG_CACHE_HOME wins over HOME.
  EXPECT_EQ(attempt(home, cache), (std::vector<std::string>{cache + "/korvane/locks", "locked"}));
  // Lock files outlive their guards, so the third attempt's file is still under home and the
  // fourth's under cache.
  EXPECT_TRUE(fs::exists(fs::path(home) / ".cache/korvane/locks" / lock_file::file_name(name)));
  EXPECT_TRUE(fs::exists(fs::path(cache) / "korvane/locks" / lock_file::file_name(name)));
}

// The old shared place, prepared by another user, hinders nothing; a runtime
// folder of another user is not ours to use.
TEST(LibNamedMutexPosix, AnotherUsersFoldersDoNotBlockOurLocks) {
  if (skip_without_root(true, "folders of another user")) return;
  TempDir tmp;
  const fs::path theirs = tmp / "their-runtime";
  fs::create_directory(theirs);
  // The mode is as private as it should be, which leaves the owner as the only reason to pass this
  // folder over.
  fs::permissions(theirs, fs::perms::owner_all, fs::perm_options::replace);
  ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
  const fs::path old_place = "/tmp/korvane-" + std::to_string(::geteuid());
  // Only a folder made here is handed over: one that exists may be in use.
  std::error_code ec;
  // False both when the folder already exists and when making it fails; in either case the chown
  // here and the removal at the end leave it alone.
  const bool made = fs::create_directory(old_place, ec);
  if (made) {
    ASSERT_EQ(::chown(old_place.c_str(), 65534, 65534), 0);
  }
  const fs::path mine = tmp / "mine";
  fs::create_directory(mine);
  fs::permissions(mine, fs::perms::owner_all, fs::perm_options::replace);
  // The first pass has to fall back to another folder, the second may use the runtime folder; the
  // lock must be had in both.
  for (const fs::path& runtime : {theirs, mine}) {
    SCOPED_TRACE(runtime.string());
    const ScopedEnv env("XDG_RUNTIME_DIR", runtime.string());
    EXPECT_FALSE(lock_file::default_folder().starts_with(theirs.string()));
    auto guard = NamedMutexGuard::acquire(unique_name(), 0);
    EXPECT_TRUE(guard.has_value()) << guard.error().display();
  }
  if (made) fs::remove(old_place, ec);
}

// Each case prepares a folder with one defect, then asks for a lock in it. A wrong mode or owner
// is reported as FolderNotPrivate with the folder's path, a link as a plain OS error.
TEST(LibNamedMutexPosix, LockFolderOthersCouldTamperWithIsRefused) {
  struct Case {
    const char* what;
    // Must return void, as ASSERT_EQ leaves the function it stands in with a bare return. The path
    // does not exist yet when it is called.
    void (*prepare)(const fs::path& folder);
    bool root_only;
    bool names_folder;  // the refusal names the folder (else an OS error)
  };
  const Case cases[] = {
      {"group-writable folder",
       [](const fs::path& f) {
         fs::create_directory(f);
         // Gives 0770: the right owner, but the group may write.
         fs::permissions(f, fs::perms::owner_all | fs::perms::group_all);
       },
       false, true},
      {"symbolic link to a private folder",
       [](const fs::path& f) {
         fs::create_directory(f.string() + "-real");
         // The real folder is private, so only the link in front of it can cause the refusal.
         fs::permissions(f.string() + "-real", fs::perms::owner_all);
         fs::create_directory_symlink(f.string() + "-real", f);
       },
       false, false},
      {"folder of another user",
       [](const fs::path& f) {
         fs::create_directory(f);
         fs::permissions(f, fs::perms::owner_all);
         ASSERT_EQ(::chown(f.c_str(), 65534, 65534), 0);
       },
       true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Goes on to the next case, so those that need no root still run.
    if (skip_without_root(c.root_only, c.what)) continue;
    TempDir tmp;
    c.prepare(tmp / "korvane");
    auto r = lock_file::acquire((tmp / "korvane").string(), unique_name(), 0);
    ASSERT_FALSE(r.has_value());
    if (c.names_folder) {
      EXPECT_EQ(r.error().kind, lock_file::Failure::Kind::FolderNotPrivate);
      EXPECT_EQ(r.error().folder, (tmp / "korvane").string());
    } else {
      EXPECT_EQ(r.error().kind, lock_file::Failure::Kind::Os);
      // Systems differ in which of these an open that refuses links reports, so both are accepted
      // and the text below is built from the code received.
      EXPECT_TRUE(r.error().code == ELOOP || r.error().code == ENOTDIR) << r.error().code;
      EXPECT_EQ(lock_file::os_error(r.error()).display(),
                "lock folder " + (tmp / "korvane").string() + ": " + IoError::os(r.error().code).display());
    }
  }
}

// Letters, digits, '-' and '_' stay as they are; other bytes become '%' and two lowercase hex
// digits, as '\\' (0x5c) becomes "%5c".
TEST(LibLockFile, NamesAreEscapedIntoDistinctFileNames) {
  EXPECT_EQ(lock_file::file_name("Local\\KorvaneUpdaterLock"), "Local%5cKorvaneUpdaterLock.lock");
  EXPECT_EQ(lock_file::file_name("a-b_c.d/e"), "a-b_c%2ed%2fe.lock");
  // '%' is escaped too, which keeps names apart: "." gives "%2e.lock", while the name "%2e" gives
  // "%252e.lock".
  EXPECT_EQ(lock_file::file_name("%2e"), "%252e.lock");
  // Escaping works on bytes, not characters: this one letter is two bytes in UTF-8 and takes six
  // characters.
  EXPECT_EQ(lock_file::file_name("\xc3\xa9"), "%c3%a9.lock");
  EXPECT_EQ(lock_file::file_name(""), ".lock");
  // Past the limit of a file name: the digest of the name, never an escaped name.
  const std::string at_limit(250, 'a'), past(251, 'a');
  // 250 characters and ".lock" make 255, the usual limit for a file name; one more would pass it.
  EXPECT_EQ(lock_file::file_name(at_limit), at_limit + ".lock");
  // No escaped name can look like this, since 's' is not a hex digit and so never follows a '%'
  // there.
  EXPECT_EQ(lock_file::file_name(past), "%sha256-" + crypto::sha256_hex(std::span(
                                            reinterpret_cast<const std::uint8_t*>(past.data()), past.size())) + ".lock");
  // The digest form has a fixed length of 8 + 64 + 5 = 77 characters, however long the name is.
  EXPECT_EQ(lock_file::file_name(past + "b").size(), lock_file::file_name(past).size());
  EXPECT_NE(lock_file::file_name(past + "b"), lock_file::file_name(past));
}

}  // namespace
}  // namespace korvane_proto::win_sec
