// SPDX-License-Identifier: Apache-2.0
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "support/posix.hpp"
#include "support/process.hpp"
#include "win32/shell.hpp"

namespace korvane::installer::win32 {
namespace {

namespace fs = std::filesystem;
using korvane::testing::eventually;
using korvane::testing::read_file;
using korvane::testing::ScopedEnv;
using korvane::testing::TempDir;
using korvane::testing::write_file;

TEST(ShortcutPosix, WritesADesktopEntry) {
  TempDir tmp;
  const fs::path link = tmp / "Korvane Client.lnk";
  ASSERT_TRUE(create_shortcut(link, "/opt/Korvane/KorvaneLauncher.exe", "/opt/Korvane", "Korvane Client"));
  // The whole text is compared, so an extra key, a changed order or a missing final line break
  // fails too. Exec is quoted even when the path needs no quoting.
  EXPECT_EQ(read_file(link),
            "[Desktop Entry]\n"
            "Type=Application\n"
            "Name=Korvane Client\n"
            "Exec=\"/opt/Korvane/KorvaneLauncher.exe\"\n"
            "Path=/opt/Korvane\n"
            "Icon=/opt/Korvane/KorvaneLauncher.exe\n");
}

TEST(ShortcutPosix, QuotesAndEscapesValues) {
  struct Case {
    std::string target, dir, description;
    // The expected text after each key. exec and icon come from the same target but differ,
    // because only Exec goes through exec_argument: "100%" turns into "100%%" there and stays as
    // it is in Icon.
    std::string exec, path, icon, name;
  };
  const Case cases[] = {
      {"/home/a b/K.exe", "/home/a b", "Korvane Client", R"("/home/a b/K.exe")", "/home/a b", "/home/a b/K.exe",
       "Korvane Client"},
      // Inside the quotes " ` $ \ get a backslash; the string escaping then
      // doubles every backslash, so one '\' in the path becomes four.
      {R"(/x/"q"`c`$HOME\y/K.exe)", R"(/x\y)", R"(C:\Games)", R"("/x/\\"q\\"\\`c\\`\\$HOME\\\\y/K.exe")", R"(/x\\y)",
       R"(/x/"q"`c`$HOME\\y/K.exe)", R"(C:\\Games)"},
      {"/x/100%/K.exe", "/x", "100% fun", R"("/x/100%%/K.exe")", "/x", "/x/100%/K.exe", "100% fun"},
      // A line break cannot smuggle in a key of its own; edge spaces survive.
      {"/x/K.exe", "/x", "Korvane\nExec=/bin/evil\t ", R"("/x/K.exe")", "/x", "/x/K.exe",
       R"(Korvane\nExec=/bin/evil\t\s)"},
      {"/x/K.exe", "/x", " lead", R"("/x/K.exe")", "/x", "/x/K.exe", R"(\slead)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target + " | " + c.description);
    TempDir tmp;
    ASSERT_TRUE(create_shortcut(tmp / "s.lnk", c.target, c.dir, c.description));
    EXPECT_EQ(read_file(tmp / "s.lnk"), "[Desktop Entry]\nType=Application\nName=" + c.name + "\nExec=" + c.exec +
                                            "\nPath=" + c.path + "\nIcon=" + c.icon + "\n");
  }
}

// Each case looks up one folder under its own set of variables, covering the order of precedence:
// variable, then user-dirs.dirs, then the default under HOME.
TEST(KnownFolderPosix, FollowsXdgVariables) {
  TempDir tmp;
  const std::string home = (tmp / "home").string();
  const std::string cfg = (tmp / "cfg").string();
  // The reader must skip the comment and the documents entry, replace $HOME and drop the backslash
  // before the inner quote, which gives a folder named Schreib"tisch under home.
  write_file(tmp / "cfg" / "user-dirs.dirs",
             "# written by xdg-user-dirs-update\nXDG_DOCUMENTS_DIR=\"$HOME/Docs\"\n"
             "XDG_DESKTOP_DIR=\"$HOME/Schreib\\\"tisch\"\n");
  write_file(tmp / "cfg-abs" / "user-dirs.dirs", "XDG_DESKTOP_DIR=\"/srv/desk\"\n");
  using Env = std::map<std::string, std::optional<std::string>>;
  struct Case {
    const char* what;
    Env env;
    KnownFolderId id;
    std::optional<fs::path> expected;  // nullopt: fails
  };
  // XDG_CONFIG_HOME names a folder that is never created, so desktop lookups find no
  // user-dirs.dirs and end at the Desktop default unless a case overrides this. A nullopt value
  // stands for a variable that is not set.
  const Env base{{"HOME", home},
                 {"XDG_DATA_HOME", std::nullopt},
                 {"XDG_CONFIG_HOME", (tmp / "none").string()},
                 {"XDG_DESKTOP_DIR", std::nullopt}};
  // Works on a copy of base, so the changes of one case do not reach the next.
  auto with = [&](Env changes) {
    Env e = base;
    for (auto& [k, v] : changes) e[k] = v;
    return e;
  };
  // Without HOME a lookup fails only if it gets as far as needing it: Programs still resolves when
  // XDG_DATA_HOME is given, because it hangs off the data folder.
  const Case cases[] = {
      {"data home default", base, FOLDERID_LocalAppData, fs::path(home) / ".local" / "share"},
      {"data home set", with({{"XDG_DATA_HOME", "/data"}}), FOLDERID_LocalAppData, fs::path("/data")},
      {"relative data home ignored", with({{"XDG_DATA_HOME", "rel"}}), FOLDERID_LocalAppData,
       fs::path(home) / ".local" / "share"},
      {"programs default", base, FOLDERID_Programs, fs::path(home) / ".local" / "share" / "applications"},
      {"programs under data home", with({{"XDG_DATA_HOME", "/data"}}), FOLDERID_Programs,
       fs::path("/data") / "applications"},
      {"desktop default", base, FOLDERID_Desktop, fs::path(home) / "Desktop"},
      {"desktop from environment", with({{"XDG_DESKTOP_DIR", "/desk"}}), FOLDERID_Desktop, fs::path("/desk")},
      {"desktop from user-dirs.dirs", with({{"XDG_CONFIG_HOME", cfg}}), FOLDERID_Desktop,
       fs::path(home) / "Schreib\"tisch"},
      {"absolute desktop in user-dirs.dirs", with({{"XDG_CONFIG_HOME", (tmp / "cfg-abs").string()}}),
       FOLDERID_Desktop, fs::path("/srv/desk")},
      {"no home", with({{"HOME", std::nullopt}}), FOLDERID_LocalAppData, std::nullopt},
      {"no home, desktop", with({{"HOME", std::nullopt}}), FOLDERID_Desktop, std::nullopt},
      {"no home but data home", with({{"HOME", std::nullopt}, {"XDG_DATA_HOME", "/data"}}), FOLDERID_Programs,
       fs::path("/data") / "applications"},
      {"unknown folder", base, KnownFolderId{0x12345678, 1, 2, {1, 2, 3, 4, 5, 6, 7, 8}}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScopedEnv env;
    for (const auto& [k, v] : c.env) env.set(k, v);
    auto r = known_folder_path(c.id);
    if (c.expected) {
      ASSERT_TRUE(r.has_value()) << r.error().display();
      EXPECT_EQ(*r, *c.expected);
    } else {
      ASSERT_FALSE(r.has_value()) << *r;
      // Kind Other matters for the text as well: an Os error would gain an "(os error N)" suffix.
      EXPECT_EQ(r.error().kind, IoError::Kind::Other);
      EXPECT_EQ(r.error().display(), "SHGetKnownFolderPath failed: 0x80070002");
    }
  }
}

// The script is started directly, so it needs both the interpreter line and the execute bit, which
// owner_all includes.
void write_script(const fs::path& p, const std::string& body) {
  write_file(p, "#!/bin/sh\n" + body);
  fs::permissions(p, fs::perms::owner_all);
}

// Field 6 of /proc/<pid>/stat: the session id.
std::string session_of(const std::string& stat_line) {
  // The second field is the program name in parentheses and may itself hold spaces or a ')'.
  // Parsing therefore starts two characters past the last ')'. From "7 (a) b) S 1 7 7" this leaves
  // "S 1 7 7", whose fourth word is the session.
  std::istringstream rest(stat_line.substr(stat_line.rfind(')') + 2));
  std::string state, ppid, pgrp, session;
  rest >> state >> ppid >> pgrp >> session;
  return session;
}

TEST(SpawnDetachedPosix, StartsTheProgramDetachedInItsWorkingDirectory) {
  TempDir tmp;
  ScopedEnv env;
  env.set("KORVANE_SPAWN_PROBE", "inherited value");
  const fs::path exe = tmp / "bin" / "KorvaneLauncher.exe";
  // The relative file names land in the working folder, which proves the change of directory.
  // Inside $(...) standard output is a pipe, but $$ still names the script's own shell, so
  // readlink reports what that shell was given. The marker has to come last, since its content
  // tells the test that the other files are complete.
  write_script(exe,
               "echo \"$KORVANE_SPAWN_PROBE\" > env.txt\n"
               "echo \"$#\" > argc.txt\n"
               "out=$(readlink /proc/$$/fd/1); echo \"$out\" > stdout.txt\n"
               "cat /proc/$$/stat > stat.txt\n"
               "echo done > marker\n");
  fs::create_directories(tmp / "work");
  auto r = spawn_detached(exe, tmp / "work");
  ASSERT_TRUE(r.has_value()) << r.error().display();

  // spawn_detached returns without waiting, so the files may not exist yet.
  ASSERT_TRUE(eventually([&] { return korvane::testing::try_read_file(tmp / "work" / "marker") == "done\n"; }));
  EXPECT_EQ(read_file(tmp / "work" / "env.txt"), "inherited value\n");
  EXPECT_EQ(read_file(tmp / "work" / "argc.txt"), "0\n");
  EXPECT_EQ(read_file(tmp / "work" / "stdout.txt"), "/dev/null\n");
  const std::string session = session_of(read_file(tmp / "work" / "stat.txt"));
  EXPECT_FALSE(session.empty());
  // An inherited session would equal the test's own; a different one shows that the child got a
  // new session.
  EXPECT_NE(session, std::to_string(::getsid(0)));
}

// The work folder holds no probe.sh, so the start succeeds only if the name is resolved before the
// child changes directory.
TEST(SpawnDetachedPosix, RelativeProgramIsFoundFromTheCallersFolder) {
  TempDir tmp;
  write_script(tmp / "bin" / "probe.sh", "echo ok > marker\n");
  fs::create_directories(tmp / "work");
  const fs::path old_cwd = fs::current_path();
  fs::current_path(tmp / "bin");
  auto r = spawn_detached("probe.sh", tmp / "work");
  // Restored before the assertion, because a failing ASSERT leaves the function and would strand
  // later tests in the temporary folder.
  fs::current_path(old_cwd);
  ASSERT_TRUE(r.has_value()) << r.error().display();
  EXPECT_TRUE(eventually([&] { return korvane::testing::try_read_file(tmp / "work" / "marker") == "ok\n"; }));
}

// Each failure must come back from the call itself as an errno, although some only occur in the
// child, after it was created.
TEST(SpawnDetachedPosix, StartFailuresCarryTheErrno) {
  TempDir tmp;
  write_file(tmp / "plain.exe", "not a program");
  // Read and write without execute makes the start fail with EACCES before the content matters.
  fs::permissions(tmp / "plain.exe", fs::perms::owner_read | fs::perms::owner_write);
  write_script(tmp / "ok.sh", "exit 0\n");
  struct Case {
    const char* what;
    fs::path exe;
    fs::path dir;
    int code;
  };
  // A folder cannot be executed and gives EACCES as well. In the last case the program is fine and
  // ENOENT comes from changing into the missing folder.
  const Case cases[] = {
      {"missing program", tmp / "KorvaneLauncher.exe", tmp.path(), ENOENT},
      {"not executable", tmp / "plain.exe", tmp.path(), EACCES},
      {"a folder", tmp.path(), tmp.path(), EACCES},
      {"missing working folder", tmp / "ok.sh", tmp / "nowhere", ENOENT},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = spawn_detached(c.exe, c.dir);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, IoError::Kind::Os);
    EXPECT_EQ(r.error().code, static_cast<std::uint32_t>(c.code)) << r.error().display();
  }
  // waitpid answers -1 when the process has no child at all; a running one would give 0 and a
  // finished, unreaped one its process id.
  int status = 0;
  EXPECT_EQ(::waitpid(-1, &status, WNOHANG), -1);  // no child left behind
}

TEST(ErrorBoxPosix, WritesOneLineToStandardError) {
  TempDir tmp;
  const fs::path out = tmp / "stderr.txt";
  // show_error_box writes straight to descriptor 2, so the descriptor itself is pointed at a file;
  // this duplicate is what puts it back afterwards.
  const int saved = ::dup(STDERR_FILENO);
  ASSERT_GE(saved, 0);
  const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  ::dup2(fd, STDERR_FILENO);
  ::close(fd);
  show_error_box("Korvane Client", "Failed to acquire updater lock: WaitForSingleObject failed: 0x00000102");
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  // The text went out through write() with no buffer in between, so the file is complete without a
  // flush.
  EXPECT_EQ(read_file(out),
            "Korvane Client: Failed to acquire updater lock: WaitForSingleObject failed: 0x00000102\n");
}

}  // namespace
}  // namespace korvane::installer::win32
