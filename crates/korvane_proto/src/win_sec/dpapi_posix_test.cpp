// SPDX-License-Identifier: Apache-2.0
// The POSIX stand-in for DPAPI: the documented blob format, the key file's
// creation and permissions, refused key files, and another user.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <sodium.h>

#include <korvane_proto/win_sec/dpapi.hpp>

#include "support/posix.hpp"
#include "support/process.hpp"
#include "win_sec/dpapi_detail.hpp"

namespace korvane_proto::win_sec {
namespace {

namespace fs = std::filesystem;
using korvane::testing::bytes;
using korvane::testing::entries;
using korvane::testing::lines_as_user;
using korvane::testing::read_file;
using korvane::testing::ScopedEnv;
using korvane::testing::skip_without_root;
using korvane::testing::TempDir;
using korvane::testing::write_file;

// Exercises the key-file form of the protection on a real file system: blob layout, key creation,
// refusal of doubtful key files, racing first use and access by another user. The fixture points
// XDG_CONFIG_HOME at a temporary folder, so the first protect call makes the key there and later
// calls share it through the file. Protecting must therefore come before reading, spoiling or
// replacing the key. The two texts here are the refusals expected in most failure checks: error 5
// when protecting, error 13 when opening.
constexpr const char* kRefusedKey = "dpapi error: CryptProtectData failed with Win32 error 5";
constexpr const char* kCannotOpen = "dpapi error: CryptUnprotectData failed with Win32 error 13";

// Every test process of this library gets a throwaway key folder, so no test
// touches the real ~/.config/korvane/protect.key.
class ThrowawayKeyFolder : public ::testing::Environment {
 public:
  void SetUp() override {
    dir_.emplace();
    ::setenv("XDG_CONFIG_HOME", dir_->path().c_str(), 1);
  }
  void TearDown() override { dir_.reset(); }

 private:
  std::optional<TempDir> dir_;
};
// Registered during static initialisation, before the test runner starts. GoogleTest takes
// ownership of the pointer and deletes it, so nothing here may.
[[maybe_unused]] const auto* const kKeyFolder = ::testing::AddGlobalTestEnvironment(new ThrowawayKeyFolder);

// A test with a key folder of its own: <tmp>/korvane/protect.key.
class DpapiPosix : public ::testing::Test {
 protected:
  DpapiPosix() : env_("XDG_CONFIG_HOME", tmp_.path().string()) {}
  [[nodiscard]] fs::path folder() const { return tmp_ / "korvane"; }
  [[nodiscard]] fs::path key() const { return folder() / "protect.key"; }

  std::vector<std::uint8_t> protect(std::string_view plaintext, std::string_view entropy = "") {
    auto r = dpapi_protect(bytes(plaintext), bytes(entropy));
    EXPECT_TRUE(r.has_value()) << r.error().display();
    return r ? *r : std::vector<std::uint8_t>{};
  }
  static std::string unprotect_text(std::span<const std::uint8_t> blob, std::string_view entropy = "") {
    auto r = dpapi_unprotect(blob, bytes(entropy));
    if (!r) return r.error().display();
    return "ok:" + std::string(reinterpret_cast<const char*>(r->data()), r->size());
  }

  // Must stay declared before env_: members are initialised in declaration order, and the
  // constructor reads tmp_.path() to set env_.
  TempDir tmp_;
  ScopedEnv env_;
};

// Uses lstat, so a symbolic link is reported as a link and not as its target. The result includes
// the file type bits; callers mask with 07777 for the permissions alone.
mode_t mode_of(const fs::path& p) {
  struct stat st{};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode;
}

TEST_F(DpapiPosix, BlobIsVersionNonceCiphertextAndTag) {
  const std::vector<std::uint8_t> blob = protect("hello", "E");
  // Version byte, 24-byte nonce, 5 bytes of ciphertext for "hello" and a 16-byte tag: 46 bytes.
  ASSERT_EQ(blob.size(), 1 + 24 + 5 + 16u);
  EXPECT_EQ(blob[0], 0x01);
  const std::string key_bytes = read_file(key());
  ASSERT_EQ(key_bytes.size(), 32u);
  // Opened by hand with the documented parameters: the version byte and the
  // entropy as associated data.
  const std::uint8_t ad[] = {0x01, 'E'};
  std::uint8_t plain[5] = {};
  unsigned long long n = 0;
  // The nonce starts at offset 1 and the ciphertext with its tag at offset 25, so 46 - 25 = 21
  // bytes go in and 5 come out. A change to the layout, the cipher or the associated data makes
  // this fail even if protect and unprotect still agree with each other.
  ASSERT_EQ(crypto_aead_xchacha20poly1305_ietf_decrypt(plain, &n, nullptr, blob.data() + 25, blob.size() - 25, ad,
                                                       sizeof ad, blob.data() + 1,
                                                       reinterpret_cast<const std::uint8_t*>(key_bytes.data())),
            0);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(plain), n), "hello");
  // Empty plaintext still carries version, nonce and tag: 1 + 24 + 0 + 16 = 41.
  EXPECT_EQ(protect("").size(), 41u);
}

TEST_F(DpapiPosix, KeyIsCreatedPrivateOnFirstUseAndNeverReplaced) {
  EXPECT_FALSE(fs::exists(folder()));
  const auto first = protect("one");
  // The mask 07777 also covers the setuid, setgid and sticky bits, so none of these may be set
  // either.
  EXPECT_EQ(mode_of(folder()) & 07777, 0700u);
  EXPECT_TRUE(S_ISDIR(mode_of(folder())));
  EXPECT_TRUE(S_ISREG(mode_of(key())));
  EXPECT_EQ(mode_of(key()) & 07777, 0600u);
  struct stat st{};
  ASSERT_EQ(::stat(key().c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, ::geteuid());
  const std::string key_bytes = read_file(key());
  EXPECT_EQ(key_bytes.size(), 32u);
  const auto second = protect("two");
  EXPECT_EQ(read_file(key()), key_bytes);
  // The key must be the only entry, so a temporary file left behind by its creation would fail
  // here.
  EXPECT_EQ(entries(folder()), std::set<std::string>{"protect.key"});
  EXPECT_EQ(unprotect_text(first), "ok:one");
  EXPECT_EQ(unprotect_text(second), "ok:two");
}

TEST_F(DpapiPosix, MissingConfigFoldersAreMadeOwnerOnly) {
  // Overrides the fixture's setting with a path of which neither "a" nor "b" exists yet. folder()
  // and key() still name the fixture's own folder, so the paths below are spelled out.
  ScopedEnv nested("XDG_CONFIG_HOME", (tmp_ / "a" / "b").string());
  const auto blob = protect("x");
  EXPECT_EQ(mode_of(tmp_ / "a") & 07777, 0700u);
  EXPECT_EQ(mode_of(tmp_ / "a" / "b" / "korvane") & 07777, 0700u);
  EXPECT_EQ(unprotect_text(blob), "ok:x");
}

TEST_F(DpapiPosix, UnprotectNeverCreatesAKey) {
  // 41 bytes with version 0x01 is the shape of a sealed empty plaintext, so neither the length nor
  // the version gives a reason to refuse before the key is looked for.
  std::vector<std::uint8_t> blob(41, 0);
  blob[0] = 0x01;
  EXPECT_EQ(unprotect_text(blob), kCannotOpen);
  EXPECT_FALSE(fs::exists(folder()));
}

TEST_F(DpapiPosix, ForeignFormatAndShortBlobsDoNotOpen) {
  const std::vector<std::uint8_t> blob = protect("payload");
  for (std::uint8_t version : {0x00, 0x02, 0x80, 0xff}) {
    std::vector<std::uint8_t> foreign = blob;
    foreign[0] = version;
    // The cast makes the version print as a number; a std::uint8_t would be streamed as a
    // character.
    EXPECT_EQ(unprotect_text(foreign), kCannotOpen) << int(version);
  }
  // Starts at 1 because an empty blob has an error text of its own. The full blob is 1 + 24 + 7 +
  // 16 = 48 bytes, so the cuts run from 1 to 47 and end inside every part of the format.
  for (std::size_t n = 1; n < blob.size(); ++n)
    EXPECT_EQ(unprotect_text(std::span(blob.data(), n)), kCannotOpen) << n;
  std::vector<std::uint8_t> longer = blob;
  longer.push_back(0);
  EXPECT_EQ(unprotect_text(longer), kCannotOpen);
  // The untouched blob still opens, so the refusals above come from the changes and not from a
  // lost key.
  EXPECT_EQ(unprotect_text(blob), "ok:payload");
}

TEST_F(DpapiPosix, AnotherKeyDoesNotOpen) {
  const std::vector<std::uint8_t> blob = protect("payload");
  write_file(key(), std::string(32, 'k'));  // same permissions, other bytes
  // Back to mode 0600, so that the wrong key bytes and not the permissions are what stops the blob
  // from opening.
  fs::permissions(key(), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(unprotect_text(blob), kCannotOpen);
}

TEST_F(DpapiPosix, RefusedKeyFilesAreLeftAsTheyAre) {
  struct Case {
    const char* what;
    // Damages a good key or its folder in one way. A plain function pointer is enough since the
    // lambdas capture nothing.
    void (*spoil)(const fs::path& folder, const fs::path& key);
    bool root_only;
  };
  const Case cases[] = {
      {"group-readable", [](const fs::path&, const fs::path& k) { ::chmod(k.c_str(), 0640); }, false},
      {"readable by others", [](const fs::path&, const fs::path& k) { ::chmod(k.c_str(), 0604); }, false},
      {"31 bytes", [](const fs::path&, const fs::path& k) { ::truncate(k.c_str(), 31); }, false},
      {"33 bytes", [](const fs::path&, const fs::path& k) { ::truncate(k.c_str(), 33); }, false},
      {"empty", [](const fs::path&, const fs::path& k) { ::truncate(k.c_str(), 0); }, false},
      {"symbolic link to a good key",
       [](const fs::path& f, const fs::path& k) {
         // The real key stays valid beside the link, so the link itself is the only thing to
         // refuse.
         fs::rename(k, f / "real.key");
         fs::create_symlink(f / "real.key", k);
       },
       false},
      {"a folder",
       [](const fs::path&, const fs::path& k) {
         // The name must be free first: create_directory does not replace a file.
         fs::remove(k);
         fs::create_directory(k);
       },
       false},
      {"a named pipe",
       [](const fs::path&, const fs::path& k) {
         // Opening a pipe for reading normally blocks until a writer appears, so a plain open of
         // the key would hang the test here.
         fs::remove(k);
         ::mkfifo(k.c_str(), 0600);
       },
       false},
      {"key folder writable by its group", [](const fs::path& f, const fs::path&) { ::chmod(f.c_str(), 0770); }, false},
      {"key file of another user", [](const fs::path&, const fs::path& k) { (void)!::chown(k.c_str(), 65534, 65534); },
       true},
      {"key folder of another user", [](const fs::path& f, const fs::path&) { (void)!::chown(f.c_str(), 65534, 65534); },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (skip_without_root(c.root_only, c.what)) continue;
    // Each case gets a fresh folder because the spoiling is not undone. These locals hide the
    // fixture's folder() and key().
    TempDir tmp;
    ScopedEnv env("XDG_CONFIG_HOME", tmp.path().string());
    const fs::path folder = tmp / "korvane";
    const fs::path key = folder / "protect.key";
    // Makes the good key that is spoiled next, and a blob that would open if the spoiled key were
    // still accepted.
    auto blob = dpapi_protect(bytes("payload"), {});
    ASSERT_TRUE(blob.has_value()) << blob.error().display();
    c.spoil(folder, key);
    struct stat before{};
    ASSERT_EQ(::lstat(key.c_str(), &before), 0);
    // Content is read only from a regular file: reading the pipe could block, and a folder has no
    // bytes to read.
    const std::string content = fs::is_regular_file(fs::symlink_status(key)) ? read_file(key) : "";

    auto again = dpapi_protect(bytes("payload"), {});
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error().display(), kRefusedKey);
    EXPECT_EQ(unprotect_text(*blob), kCannotOpen);

    struct stat after{};
    ASSERT_EQ(::lstat(key.c_str(), &after), 0);
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(after.st_uid, before.st_uid);
    // The same inode shows that the file was not deleted and made anew, which equal content alone
    // would not show.
    EXPECT_EQ(after.st_ino, before.st_ino);
    if (S_ISREG(after.st_mode)) {
      EXPECT_EQ(read_file(key), content);
    }
  }
}

TEST_F(DpapiPosix, FolderThatCannotBeMadeIsPathNotFound) {
  write_file(tmp_ / "file", "not a folder");
  // The configured folder is a regular file, so nothing can be created below it. This gives error
  // 3, unlike the error 5 for a key that exists but is refused.
  ScopedEnv blocked("XDG_CONFIG_HOME", (tmp_ / "file").string());
  auto r = dpapi_protect(bytes("x"), {});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().display(), "dpapi error: CryptProtectData failed with Win32 error 3");
}

TEST_F(DpapiPosix, ConcurrentFirstUseAgreesOnOneKey) {
  std::vector<std::vector<std::uint8_t>> blobs(6);
  {
    // The inner scope makes the jthreads join before the blobs are read. The vector has its full
    // size beforehand and each thread writes only its own element, so no lock is needed.
    std::vector<std::jthread> threads;
    for (std::size_t i = 0; i < blobs.size(); ++i)
      threads.emplace_back([&, i] { blobs[i] = protect("p" + std::to_string(i)); });
  }
  // A thread that sealed with a key which then lost the race would leave a blob that the surviving
  // key cannot open.
  for (std::size_t i = 0; i < blobs.size(); ++i) EXPECT_EQ(unprotect_text(blobs[i]), "ok:p" + std::to_string(i));
  EXPECT_EQ(entries(folder()), std::set<std::string>{"protect.key"});
}

TEST(DpapiPosixKeyPath, XdgConfigHomeElseHomeConfig) {
  struct Case {
    std::optional<std::string> xdg;
    std::optional<std::string> home;
    std::optional<fs::path> expected;  // nullopt: the user database's home
  };
  // A relative or empty XDG_CONFIG_HOME counts as unset: "relative" with HOME "/home/a" gives
  // /home/a/.config/korvane/protect.key.
  const Case cases[] = {
      {"/cfg", "/home/a", fs::path("/cfg/korvane/protect.key")},
      {"relative", "/home/a", fs::path("/home/a/.config/korvane/protect.key")},
      {"", "/home/a", fs::path("/home/a/.config/korvane/protect.key")},
      {std::nullopt, "/home/a", fs::path("/home/a/.config/korvane/protect.key")},
      {std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.xdg.value_or("(unset)") + " / " + c.home.value_or("(unset)"));
    ScopedEnv xdg("XDG_CONFIG_HOME", c.xdg);
    ScopedEnv home("HOME", c.home);
    const auto path = detail::protect_key_path();
    ASSERT_TRUE(path.has_value());
    if (c.expected) {
      EXPECT_EQ(*path, *c.expected);
    } else {
      // With both variables unset the home folder depends on the machine, so only the form of the
      // path can be checked.
      EXPECT_TRUE(path->is_absolute()) << *path;
      EXPECT_EQ(path->filename(), "protect.key");
    }
  }
}

// What a child running as another user gets, line by line.
std::vector<std::string> as_other_user(uid_t uid, const fs::path& own_config, const fs::path& foreign_config,
                                       const std::vector<std::uint8_t>& foreign_blob) {
  // Outcomes come back as text because expectations recorded in a child process would not reach
  // the parent's test result. The order of the four lines must match the expected list in the test
  // below.
  return lines_as_user(uid, uid, [&] {
    std::vector<std::string> lines;
    ::setenv("XDG_CONFIG_HOME", own_config.c_str(), 1);
    auto opened = dpapi_unprotect(foreign_blob, {});
    lines.push_back(opened ? "opened" : opened.error().display());
    auto mine = dpapi_protect(bytes("mine"), {});
    if (!mine) {
      lines.push_back(mine.error().display());
    } else {
      auto back = dpapi_unprotect(*mine, {});
      lines.push_back(back ? "own round trip" : back.error().display());
    }
    ::setenv("XDG_CONFIG_HOME", foreign_config.c_str(), 1);
    // Same blob, now with the config folder that holds the key it was sealed with; only the user
    // is wrong.
    opened = dpapi_unprotect(foreign_blob, {});
    lines.push_back(opened ? "opened" : opened.error().display());
    auto sealed = dpapi_protect(bytes("x"), {});
    lines.push_back(sealed ? "protected" : sealed.error().display());
    return lines;
  });
}

TEST_F(DpapiPosix, AnotherUserCannotOpenOrUseOurKey) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a child as another user";
  const std::vector<std::uint8_t> blob = protect("root's secret");
  const std::string key_bytes = read_file(key());
  const fs::path other = tmp_ / "other-user";
  fs::create_directory(other);
  // The child has to create its own key folder in here, which it could not do in a folder owned by
  // root with ordinary permissions.
  ASSERT_EQ(::chown(other.c_str(), 65534, 65534), 0);
  const std::vector<std::string> expected = {
      kCannotOpen,     // their own key does not open our blob
      "own round trip",
      kCannotOpen,     // pointed at our key folder: it cannot be read
      kRefusedKey,     // nor used to protect
  };
  EXPECT_EQ(as_other_user(65534, other, tmp_.path(), blob), expected);
  // The child's round trip used a key of its own, and our key and blob are unchanged by its
  // attempts.
  EXPECT_TRUE(fs::exists(other / "korvane" / "protect.key"));
  EXPECT_EQ(read_file(key()), key_bytes);
  EXPECT_EQ(unprotect_text(blob), "ok:root's secret");
}

}  // namespace
}  // namespace korvane_proto::win_sec
