// SPDX-License-Identifier: Apache-2.0
// korvane-publish push against a real S3 server: Ceph's RADOS Gateway as a
// throwaway one-node cluster (testing/s3, one per test run), which checks
// every request's Signature Version 4. The installer then installs from the
// pushed objects, served at the root of the gateway's second front end
// through a relay on the installer's own port, as a CDN serves an origin.
#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include <korvane/installer_deployment.hpp>
#include <korvane_proto/crypto/sha256.hpp>

#include "support/demo_deployment.hpp"
#include "support/process.hpp"
#include "win32/https_fetch.hpp"

namespace {

namespace fs = std::filesystem;
using korvane::testing::bytes;
using korvane::testing::ChildProcess;
using korvane::testing::ProcessOptions;
using korvane::testing::ProcessResult;
using korvane::testing::read_file;
using korvane::testing::TempDir;
using korvane::testing::write_file;
using Json = nlohmann::json;

const fs::path kPublisher = KORVANE_PUBLISHER_EXE;
const fs::path kInstaller = KORVANE_INSTALLER_EXE;
const fs::path kCa = fs::path(KORVANE_TEST_CA_DIR) / "ca.pem";
const fs::path kRootLauncher = korvane::testing::fixture_root_launcher();
const fs::path kRelSeed = korvane::testing::fixture_seed("rel-202612");
constexpr const char* kImmutable = "public, max-age=31536000, immutable";
constexpr const char* kShort = "public, max-age=1, stale-if-error=600";

// The cluster of this program: started before the first case, stopped after
// the last (testing/s3/start.sh and stop.sh); its state folder names where it is.
fs::path kState;

// gtest runs SetUp once before the first case and TearDown once after the last. The cases share
// the cluster and find it only through the files under kState.
class S3Cluster : public ::testing::Environment {
 public:
  void SetUp() override {
    // Created here and not in a constructor, because the environment object itself is made during
    // static initialization, even when no case is run.
    dir_.emplace();
    kState = dir_->path() / "state";
    auto r = korvane::testing::run_process(
        "/bin/bash", {KORVANE_S3_START, kState.string(), KORVANE_TEST_CA_DIR, std::to_string(KORVANE_S3_PORT),
                      std::to_string(KORVANE_S3_SITE_PORT), "korvane", "release"});
    ASSERT_TRUE(r.has_value()) << r.error();
    ASSERT_EQ(r->exit_code, 0) << "the S3 test server did not start:\n" << r->out << r->err;
  }
  void TearDown() override {
    // Also runs when the start script failed, as dir_ is set before it. The stop script needs the
    // state folder, so it comes before the reset.
    if (dir_) (void)korvane::testing::run_process("/bin/bash", {KORVANE_S3_STOP, kState.string()});
    dir_.reset();
  }

 private:
  std::optional<TempDir> dir_;
};
// The variable exists to make the call before main runs. gtest takes ownership of the environment
// and deletes it.
const auto* const kCluster = ::testing::AddGlobalTestEnvironment(new S3Cluster);

// One value per file in the state folder. A missing file gives an empty string, which the
// fixture's SetUp takes as a server that is not running; the line end is cut off because the
// values go into URLs and keys.
std::string state(const char* name) {
  std::string s = korvane::testing::try_read_file(kState / name).value_or("");
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

// A field of the bucket owner's profile in the fixture's credentials file.
std::string key_of(const std::string& field) {
  const std::string creds = read_file(kState / "credentials");
  const auto section = creds.find("[korvane-test]");
  if (section == std::string::npos) return {};
  const auto at = creds.find(field + " = ", section);
  if (at == std::string::npos) return {};
  // Skips the field name and the three characters of " = ". With a 17-character field found at 40
  // and the line's end at 63, the value starts at 60 and has 63 - 40 - 17 - 3 = 3 characters.
  return creds.substr(at + field.size() + 3, creds.find('\n', at) - at - field.size() - 3);
}

// A status of 0 means that the transfer itself failed, as only a completed one sets it.
struct Head {
  long status = 0;
  std::map<std::string, std::string> headers;  // lower-case names
};

// Lines without ": ", such as "HTTP/1.1 200 OK" and the blank line that ends the headers, are
// passed over. The returned count must be size * n or libcurl aborts.
std::size_t on_header(char* data, std::size_t size, std::size_t n, void* user) {
  std::string line(data, size * n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  const auto colon = line.find(": ");
  if (colon != std::string::npos) {
    std::string name = line.substr(0, colon);
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    static_cast<Head*>(user)->headers[name] = line.substr(colon + 2);
  }
  return size * n;
}

// An anonymous HEAD of an object through the S3 API (path-style), as anyone
// on the internet may read the bucket.
Head anonymous_head(const std::string& key) {
  // No signature options are set, so a 200 shows that the object can be read without credentials.
  Head h;
  CURL* c = curl_easy_init();
  const std::string url = state("endpoint") + "/" + state("bucket") + "/" + key;
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  curl_easy_setopt(c, CURLOPT_CAINFO, kCa.c_str());
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &h);
  if (curl_easy_perform(c) == CURLE_OK) curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &h.status);
  curl_easy_cleanup(c);
  return h;
}

std::size_t on_body(char* data, std::size_t size, std::size_t n, void* user) {
  static_cast<std::string*>(user)->append(data, size * n);
  return size * n;
}

// An anonymous GET of an object's bytes ("" when it is not served).
std::string anonymous_get(const std::string& key) {
  std::string body;
  long status = 0;
  CURL* c = curl_easy_init();
  const std::string url = state("endpoint") + "/" + state("bucket") + "/" + key;
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_CAINFO, kCa.c_str());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &body);
  if (curl_easy_perform(c) == CURLE_OK) curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(c);
  return status == 200 ? body : std::string();
}

// Another hand writes an object as the bucket's owner, with the headers given
// (as damage that keeps an object's metadata would).
long owner_put(const std::string& key, const std::string& body, const std::vector<std::string>& headers) {
  CURL* c = curl_easy_init();
  const std::string url = state("endpoint") + "/" + state("bucket") + "/" + key;
  const std::string user = key_of("aws_access_key_id") + ":" + key_of("aws_secret_access_key");
  curl_slist* list = curl_slist_append(nullptr, "x-amz-content-sha256: UNSIGNED-PAYLOAD");
  for (const auto& h : headers) list = curl_slist_append(list, h.c_str());
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_CAINFO, kCa.c_str());
  curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, "PUT");
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(c, CURLOPT_AWS_SIGV4, "aws:amz:us-east-1:s3");
  curl_easy_setopt(c, CURLOPT_USERPWD, user.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, list);
  std::string ignored;
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &ignored);
  long status = 0;
  if (curl_easy_perform(c) == CURLE_OK) curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  curl_slist_free_all(list);
  curl_easy_cleanup(c);
  return status;
}

// Waits (bounded) for a file that a paused push creates.
bool wait_for_file(const fs::path& p) {
  return korvane::testing::eventually([&] { return fs::exists(p); }, std::chrono::seconds(20));
}

class PushToS3 : public ::testing::Test {
 protected:
  TempDir tmp;
  // Built from tmp, which therefore has to be declared first. It is not const because the install
  // case switches to a second tree.
  fs::path tree = tmp / "tree";
  fs::path target = tmp / "install";
  // Each case its own prefix, and each run its own content: the cluster is shared.
  std::string run_id = std::to_string(::getpid());

  void SetUp() override {
    // A fatal failure in SetUp makes gtest skip the case's body, so a missing server gives this
    // one message.
    ASSERT_FALSE(state("endpoint").empty())
        << "the S3 test server is not running (" << kState << ")";
  }

  // The build number and run id make each launcher's digest differ, so a new build brings a blob
  // that the store does not have yet. expect_installs() compares the installed file with the same
  // text.
  std::string launcher_content(int build) const {
    return "#!/bin/sh\necho 'korvane launcher build " + std::to_string(build) + " of run " + run_id + "'\n";
  }

  // Adds a build to the current tree. Earlier builds stay in it, so the tree holds a blob and a
  // manifest for each.
  void publish(int build) const {
    const fs::path launcher = tmp / ("launcher-" + std::to_string(build));
    write_file(launcher, launcher_content(build));
    publish_file(build, launcher);
  }

  void publish_file(int build, const fs::path& launcher, std::vector<std::string> extra = {}) const {
    std::vector<std::string> args = {"publish",  "--tree", tree.string(), "--root-launcher", kRootLauncher.string(),
                                     "--launcher", launcher.string(), "--build", std::to_string(build),
                                     "--deltas",  "0"};  // the full blobs alone
    if (std::find(extra.begin(), extra.end(), "--release-seed") == extra.end())
      extra.insert(extra.begin(), {"--release-seed", kRelSeed.string()});
    args.insert(args.end(), extra.begin(), extra.end());
    auto r = korvane::testing::run_process(kPublisher, args);
    ASSERT_TRUE(r.has_value()) << r.error();
    ASSERT_EQ(r->exit_code, 0) << r->err;
  }

  // publish with options of its own (another launcher content than publish's).
  void publish_with(int build, const std::vector<std::string>& extra, const std::string& tag = "") const {
    const fs::path launcher = tmp / ("launcher-" + std::to_string(build) + tag);
    write_file(launcher, launcher_content(build) + tag);
    publish_file(build, launcher, extra);
  }

  std::vector<std::string> args_for(const std::string& prefix, const std::vector<std::string>& extra) const {
    std::vector<std::string> args = {"push", "--tree", tree.string(), "--to", "s3://" + state("bucket") + "/" + prefix,
                                     "--endpoint", state("endpoint")};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  }

  // The credentials of the fixture's user through its shared credentials file.
  ProcessOptions env() const {
    ProcessOptions o;
    o.env["AWS_SHARED_CREDENTIALS_FILE"] = (kState / "credentials").string();
    o.env["AWS_PROFILE"] = "korvane-test";
    o.env["AWS_CA_BUNDLE"] = kCa.string();
    // Cleared so that the developer's own settings do not reach the child: access keys in the
    // environment would win over the fixture's profile. The kill switch is cleared too, and only
    // the install case sets it.
    for (const char* unset : {"AWS_ACCESS_KEY_ID", "AWS_SECRET_ACCESS_KEY", "AWS_SESSION_TOKEN", "AWS_ENDPOINT_URL",
                              "AWS_ENDPOINT_URL_S3", "KORVANE_PUBLISH_TEST_KILL_BEFORE_UPLOAD"})
      o.env[unset] = std::nullopt;
    return o;
  }

  ProcessResult push(const std::string& prefix, std::vector<std::string> extra = {},
                     const std::optional<ProcessOptions>& options = std::nullopt) const {
    auto r = korvane::testing::run_process(kPublisher, args_for(prefix, extra), options.value_or(env()));
    EXPECT_TRUE(r.has_value()) << r.error();
    return r.value_or(ProcessResult{});
  }

  Json push_json(const std::string& prefix, std::vector<std::string> extra = {}) const {
    extra.push_back("--json");
    auto r = push(prefix, extra);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    // Standard error is not a terminal here, so no progress lines are shown and it has to stay
    // empty.
    EXPECT_EQ(r.err, "");
    // Parsing without exceptions: output that is not JSON gives a discarded value, which the first
    // case catches with is_object().
    return Json::parse(r.out, nullptr, false);
  }

  // The installer is given no server address, as its base URL is compiled in, so the relay must be
  // running before this is called.
  ProcessResult install() const {
    // The target and the home folder are emptied each time, so nothing from an earlier install can
    // stand in for a file the store fails to serve.
    fs::remove_all(target);
    ProcessOptions o;
    o.cwd = tmp.path();
    o.env["HOME"] = (tmp / "home").string();
    o.env["XDG_DATA_HOME"] = (tmp / "home/.local/share").string();
    fs::remove_all(tmp / "home");
    auto r = korvane::testing::run_process(
        kInstaller, {"--target-dir", target.string(), "--no-shortcuts", "--no-launch"}, o);
    EXPECT_TRUE(r.has_value()) << r.error();
    return r.value_or(ProcessResult{});
  }

  // Both installed files are compared byte for byte: the root launcher with its fixture, the
  // build's launcher with launcher_content().
  void expect_installs(int build) const {
    auto r = install();
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(read_file(target / "KorvaneLauncher.exe"), read_file(kRootLauncher));
    EXPECT_EQ(read_file(target / "launcher" / std::to_string(build) / "korvane-launcher.exe"), launcher_content(build));
  }
};

TEST_F(PushToS3, StoresEachObjectInOrderWithItsHeadersAndARepeatSendsNothing) {
  publish(3);
  // Several MiB that zstd cannot shrink: an upload in many reads, past libcurl's 100-continue size.
  std::string dense(5u << 20, '\0');
  std::uint32_t x = static_cast<std::uint32_t>(::getpid());
  for (char& c : dense) c = static_cast<char>((x = x * 1103515245u + 12345u) >> 24);
  write_file(tmp / "launcher-4", dense);
  publish_file(4, tmp / "launcher-4");
  const std::string prefix = "headers-" + run_id;
  Json j = push_json(prefix);
  ASSERT_TRUE(j.is_object());
  EXPECT_EQ(j["build"], 4);
  EXPECT_EQ(j["uploaded"], 6);
  EXPECT_EQ(j["skipped"], 0);
  std::vector<std::string> kinds;
  for (const auto& o : j["objects"]) kinds.push_back(o["kind"]);
  EXPECT_EQ(kinds, (std::vector<std::string>{"blob", "blob", "root-launcher", "manifest", "manifest", "channel-head"}));

  for (const auto& o : j["objects"]) {
    const std::string key = o["key"];
    SCOPED_TRACE(key);
    const std::string path = key.substr(prefix.size() + 1);
    const Head h = anonymous_head(key);
    ASSERT_EQ(h.status, 200);
    const bool fixed_url = path == "channels/release.json" || path == "download/KorvaneLauncher.exe";
    EXPECT_EQ(h.headers.at("cache-control"), fixed_url ? kShort : kImmutable);
    const char* type = path.ends_with(".json")     ? "application/json"
                       : path.starts_with("v1/") ? "application/octet-stream"
                                                 : "application/vnd.microsoft.portable-executable";
    EXPECT_EQ(h.headers.at("content-type"), type);
    EXPECT_EQ(h.headers.at("content-length"), std::to_string(fs::file_size(tree / path)));
    EXPECT_EQ(h.headers.at("x-amz-meta-sha256"), korvane_proto::crypto::sha256_hex(bytes(read_file(tree / path))));
    EXPECT_EQ(h.headers.count("content-encoding"), 0u);
  }

  j = push_json(prefix);
  EXPECT_EQ(j["uploaded"], 0);
  EXPECT_EQ(j["skipped"], 6);

  // Another lifetime for the two fixed URLs: just those are sent again.
  j = push_json(prefix, {"--short-cache-control", "public, max-age=60"});
  EXPECT_EQ(j["uploaded"], 2);
  EXPECT_EQ(anonymous_head(prefix + "/channels/release.json").headers["cache-control"], "public, max-age=60");
  EXPECT_EQ(anonymous_head(prefix + "/download/KorvaneLauncher.exe").headers["cache-control"], "public, max-age=60");

  // A dry run lists the same order with the headers and sends nothing.
  auto dry = push(prefix + "-dry", {"--dry-run"});
  ASSERT_EQ(dry.exit_code, 0) << dry.err;
  EXPECT_NE(anonymous_head(prefix + "-dry/channels/release.json").status, 200);
  EXPECT_NE(dry.out.find("would send 1/6 " + prefix + "-dry/v1/blobs/sha256/"), std::string::npos) << dry.out;
  EXPECT_NE(dry.out.find("would send 6/6 " + prefix + "-dry/channels/release.json (" +
                         std::to_string(fs::file_size(tree / "channels/release.json")) + " bytes, sha256 "),
            std::string::npos)
      << dry.out;
  EXPECT_NE(dry.out.find("Cache-Control: " + std::string(kShort) + "; Content-Type: application/json\ndry run: would push build 4 to "),
            std::string::npos)
      << dry.out;
}

TEST_F(PushToS3, RefusalsAreOneClearLineAndSendNothing) {
  publish(1);
  const std::string prefix = "refused-" + run_id;
  const std::string id = key_of("aws_access_key_id");
  const std::string secret = key_of("aws_secret_access_key");
  ASSERT_FALSE(id.empty());
  // An empty secret would also be found in any message by the search below, as find("") returns 0.
  ASSERT_FALSE(secret.empty());
  // The pair goes in through the environment. AWS_PROFILE is unset, though the credentials file
  // stays reachable, so these cases also show that environment keys are taken first.
  auto with_keys = [&](const std::string& key_id, const std::string& key) {
    ProcessOptions o = env();
    o.env["AWS_ACCESS_KEY_ID"] = key_id;
    o.env["AWS_SECRET_ACCESS_KEY"] = key;
    o.env["AWS_PROFILE"] = std::nullopt;
    return o;
  };
  struct Case {
    const char* name;
    ProcessOptions options;
    std::vector<std::string> extra;
    std::string expect;  // in the one line on stderr
  };
  ProcessOptions no_file = env();
  no_file.env["AWS_SHARED_CREDENTIALS_FILE"] = (tmp / "none").string();
  ProcessOptions wrong_profile = env();
  wrong_profile.env["AWS_PROFILE"] = "elsewhere";
  // The first two are answers of the store, the next two fail before any request, and the last
  // fails in the TLS handshake. That one names the channel head with GET because the stored head
  // is read before anything is uploaded.
  const std::vector<Case> cases = {
      {"wrong secret", with_keys(id, secret + "x"), {},
       "HTTP 403 SignatureDoesNotMatch (the secret access key does not match the access key id)"},
      {"unknown key id", with_keys("AKIANOTKNOWNATALL123", secret), {}, "HTTP 403 InvalidAccessKeyId"},
      {"no credentials", no_file, {}, "no shared credentials file " + (tmp / "none").string()},
      {"no such profile", wrong_profile, {}, "no profile [elsewhere] in the shared credentials file"},
      {"a store whose certificate is not trusted", env(),
       {"--ca-bundle", (fs::path(KORVANE_TEST_CA_DIR) / "untrusted.pem").string()},
       "channels/release.json: GET failed: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = push(prefix, c.extra, c.options);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(r.err.starts_with("korvane-publish: ")) << r.err;
    EXPECT_NE(r.err.find(c.expect), std::string::npos) << r.err;
    // Exactly one line break: the whole refusal is a single line.
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    // The wrong secret is the right one plus "x", so this search covers both.
    EXPECT_EQ(r.err.find(secret), std::string::npos);
  }
  auto r = push(prefix);
  // Nothing of the refused attempts was stored; the right key pair then works.
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // Blob, root launcher, manifest and head. Had a refused attempt stored any of them, it would be
  // counted as already there.
  EXPECT_NE(r.out.find("4 uploaded, 0 already there"), std::string::npos) << r.out;

  // A 404 while reading counts as a missing object, whether the object or the bucket is absent.
  // The push therefore gets as far as its first PUT, whose error document names NoSuchBucket.
  auto missing = korvane::testing::run_process(
      kPublisher, {"push", "--tree", tree.string(), "--to", "s3://no-such-bucket-" + run_id, "--endpoint",
                   state("endpoint")},
      env());
  ASSERT_TRUE(missing.has_value());
  EXPECT_EQ(missing->exit_code, 1);
  EXPECT_NE(missing->err.find("PUT refused by the store: HTTP 404 NoSuchBucket (there is no such bucket)"),
            std::string::npos)
      << missing->err;
}

// A key that may put and get objects but not list the bucket: a missing
// object then reads as AccessDenied, not as missing.
TEST_F(PushToS3, AWriterThatMayNotListPushesAndRepeats) {
  publish(7);
  const std::string prefix = "writer-" + run_id;
  // On a terminal, a line for each object as it goes.
  std::string cmdline = "'" + kPublisher.string() + "'";
  // --profile has to win over the AWS_PROFILE that env() sets, or the case would run as the
  // bucket's owner.
  const std::vector<std::string> args = {"push",       "--tree", tree.string(),     "--to",
                                         "s3://" + state("bucket") + "/" + prefix, "--endpoint",
                                         state("endpoint"), "--profile", "korvane-writer"};
  // The command passes through a shell, so each argument is put in single quotes; none of them may
  // contain one.
  for (const std::string& a : args) cmdline += " '" + a + "'";
  // script runs the command on a pseudo-terminal, which turns the progress lines on. -e passes on
  // the command's exit status, and what the command prints on either stream arrives in r->out.
  auto r = korvane::testing::run_process("/usr/bin/script", {"-qec", cmdline, "/dev/null"}, env());
  ASSERT_TRUE(r.has_value()) << r.error();
  ASSERT_EQ(r->exit_code, 0) << r->out;
  EXPECT_NE(r->out.find("korvane-publish: [1/4] uploading " + prefix + "/v1/blobs/sha256/"), std::string::npos)
      << r->out;
  EXPECT_NE(r->out.find("korvane-publish: [4/4] uploading " + prefix + "/channels/release.json ("), std::string::npos)
      << r->out;
  EXPECT_NE(r->out.find("pushed build 7 to s3://korvane/" + prefix + ": 4 uploaded"), std::string::npos) << r->out;
  Json j = push_json(prefix, {"--profile", "korvane-writer"});
  // Objects that exist can be read by this key, so they are recognised and skipped; only missing
  // ones read as AccessDenied.
  EXPECT_EQ(j["uploaded"], 0);
  EXPECT_EQ(j["skipped"], 4);
  EXPECT_EQ(anonymous_head(prefix + "/channels/release.json").status, 200);

  // Pushed, but the public URL fails its check: the operator hears it.
  auto unserved = push(prefix, {"--check-url", "https://127.0.0.1:9"});
  // The check comes after the upload, so the status is 1 although the objects are stored, and the
  // message has to say both.
  EXPECT_EQ(unserved.exit_code, 1);
  EXPECT_TRUE(unserved.err.starts_with("korvane-publish: pushed build 7 to s3://korvane/" + prefix +
                                       ", but https://127.0.0.1:9 fails the check: "))
      << unserved.err;
  EXPECT_EQ(std::count(unserved.err.begin(), unserved.err.end(), '\n'), 1) << unserved.err;
}

TEST_F(PushToS3, HelpAndUsageErrors) {
  auto help = korvane::testing::run_process(kPublisher, {"push", "--help"});
  ASSERT_TRUE(help.has_value());
  EXPECT_EQ(help->exit_code, 0);
  EXPECT_NE(help->out.find("--short-cache-control TEXT"), std::string::npos) << help->out;
  // Each message is compared by its beginning only, so the text that follows may vary.
  const struct {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"push", "--to", "s3://bucket"}, "push needs --tree"},
      {{"push", "--tree", "t"}, "push needs --to"},
      {{"push", "--tree", "t", "--to", "bucket"}, "--to must be s3://BUCKET[/PREFIX], got 'bucket'"},
      {{"push", "--tree", "t", "--to", "s3://bucket", "--secret-access-key", "x"},
       "unknown option --secret-access-key for push"},
      {{"push", "--tree", "t", "--to", "s3://bucket", "--endpoint", "ftp://h"},
       "--endpoint must be an https:// (or http://) URL, got 'ftp://h'"},
      {{"push", "--tree", "t", "--to", "s3://bucket", "--check-url", "http://h"}, "--check-url http://h: "},
      {{"push", "--tree", "t", "--to", "s3://bucket", "--tree", "u"}, "--tree given twice"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err);
    auto r = korvane::testing::run_process(kPublisher, c.args, env());
    ASSERT_TRUE(r.has_value());
    // Status 2 means a usage error; a refusal by the store or the tree gives 1.
    EXPECT_EQ(r->exit_code, 2);
    EXPECT_TRUE(r->err.starts_with("korvane-publish: " + c.err)) << r->err;
  }
}

// The served head always names a complete build: a push killed before any of
// its uploads leaves a store that installs the previous build or the new one.
TEST_F(PushToS3, InstallsFromThePushedObjectsAndAKillBeforeEachUploadLeavesAnInstallableStore) {
  // The installer's compiled-in base URL, reached through a relay to the
  // gateway's front end that serves bucket/prefix at its root.
  const auto base = korvane::installer::win32::split_https_url(korvane::installer::deployment::kDownloadBaseUrl);
  ASSERT_TRUE(base.has_value());
  // The relay runs on this machine, so the installer's compiled-in URL has to point at the
  // loopback address.
  ASSERT_EQ(base->host, "127.0.0.1");
  ProcessOptions relay_options;
  // wait_for_output() and output() read what is captured.
  relay_options.capture_output = true;
  auto relay = ChildProcess::start(KORVANE_TEST_PYTHON3,
                                   {KORVANE_S3_RELAY, std::to_string(base->port), std::to_string(KORVANE_S3_SITE_PORT)},
                                   relay_options);
  ASSERT_TRUE(relay.has_value()) << relay.error();
  // Until the relay reports that it is ready, the first --check-url could meet a closed port.
  ASSERT_TRUE(relay->wait_for_output("ready")) << relay->output();
  const std::string site = "https://127.0.0.1:" + std::to_string(base->port);
  const std::string prefix = state("prefix");
  // Only this prefix is served at the root of the second front end, so this case cannot use a
  // prefix of its own as the others do.
  ASSERT_EQ(prefix, "release");

  publish(1);
  auto first = push(prefix, {"--check-url", site});
  ASSERT_EQ(first.exit_code, 0) << first.err;
  EXPECT_NE(first.out.find("; " + site + " serves build 1 (verified)"), std::string::npos) << first.out;
  expect_installs(1);

  // Build 2: its blob, its manifest and the head to upload (the root launcher is already there).
  publish(2);
  int kills = 0;
  // The number counts uploads within one run, not skipped objects. Run 1 stops before the blob.
  // Run 2 sends the blob and stops before the manifest. Run 3 skips the blob, sends the manifest
  // and stops before the head. Run 4 has only the head left, never reaches a second upload and
  // exits with 0.
  for (const char* stop : {"1", "2", "2", "2", "2"}) {
    ProcessOptions o = env();
    o.env["KORVANE_PUBLISH_TEST_KILL_BEFORE_UPLOAD"] = stop;
    auto r = push(prefix, {}, o);
    if (r.exit_code == 0) break;
    // 137 is 128 + 9, the status of a process ended by SIGKILL.
    ASSERT_EQ(r.exit_code, 137) << r.err;
    ++kills;
    SCOPED_TRACE("after kill " + std::to_string(kills));
    // The stored head still names build 1, whichever objects of build 2 have arrived.
    expect_installs(1);
  }
  // One kill before each of the three uploads; fewer would mean that a stopping point was not
  // tested.
  EXPECT_EQ(kills, 3);
  expect_installs(2);
  auto again = push(prefix, {"--check-url", site, "--json"});
  ASSERT_EQ(again.exit_code, 0) << again.err;
  const Json j = Json::parse(again.out, nullptr, false);
  EXPECT_EQ(j["uploaded"], 0);
  // The head stored before this push already names build 2, as the fourth run sent it.
  EXPECT_EQ(j["previous_build"], 2);
  EXPECT_EQ(j["check_build"], 2);

  // An old tree (a stale copy elsewhere) does not move the channel back.
  tree = tmp / "old-tree";
  // The new tree holds build 1 alone, so its head names a build below the stored one. push() reads
  // the `tree` member and now sends this copy.
  publish(1);
  auto old = push(prefix);
  EXPECT_EQ(old.exit_code, 1);
  // Compared as a whole, so no other line may appear beside the refusal.
  EXPECT_EQ(old.err, "korvane-publish: the stored channel head names build 2, above build 1 of this tree; nothing "
                     "was pushed; give --allow-downgrade to move the channel back\n");
  // Installing once more shows that the refused push left the served head as it was.
  expect_installs(2);
}

// The store is compared by content: a damaged blob is sent again, a stored
// manifest with other content is never replaced unasked, and a tree with a
// build that does not verify is not sent at all (dry run or not).
TEST_F(PushToS3, ComparesWhatIsStoredByContentAndSendsOnlyWhatVerifies) {
  publish(1);
  publish(2);
  const std::string prefix = "content-" + run_id;
  Json j = push_json(prefix);
  ASSERT_EQ(j["uploaded"], 6);
  const std::string head_key = prefix + "/channels/release.json";
  const std::string manifest_key = prefix + "/manifests/launcher/release/2.json";

  // Zeros in place of a blob, its size and headers kept.
  const std::string blob_key = j["objects"][0]["key"];
  const std::string blob = read_file(tree / blob_key.substr(prefix.size() + 1));
  ASSERT_EQ(owner_put(blob_key, std::string(blob.size(), '\0'),
                      {"x-amz-meta-sha256: " + std::string(j["objects"][0]["sha256"]), std::string("Cache-Control: ") +
                       kImmutable, "Content-Type: application/octet-stream"}),
            200);
  auto dry = push(prefix, {"--dry-run"});
  EXPECT_EQ(dry.exit_code, 0) << dry.err;
  EXPECT_NE(dry.out.find("would repair (the stored copy differs) 1/6 " + blob_key + " ("), std::string::npos)
      << dry.out;
  EXPECT_NE(dry.out.find("already there 2/6 "), std::string::npos) << dry.out;
  j = push_json(prefix);
  EXPECT_EQ(j["uploaded"], 1);
  EXPECT_EQ(j["objects"][0]["action"], "repaired");
  EXPECT_EQ(anonymous_get(blob_key), blob);

  const std::string stored_manifest = anonymous_get(manifest_key);
  const std::string stored_head = anonymous_get(head_key);
  struct Case {
    const char* name;
    std::function<void()> damage;  // to the tree
    std::string expect;            // in the one line on stderr
  };
  const std::vector<Case> cases = {
      {"build 2 published again", [&] { publish_with(2, {"--replace"}, "again"); },
       " holds other content for manifests/launcher/release/2.json (build 2), which caches keep as immutable; "
       "nothing was pushed; give --replace-stored BUILD to replace that build's stored manifest"},
      {"an older build that no longer verifies",
       [&] {
         std::string doc = read_file(tree / "manifests/launcher/release/1.json");
         doc.replace(doc.find("\"kid\": \"rel-202612\""), 19, "\"kid\": \"rel-202613\"");
         write_file(tree / "manifests/launcher/release/1.json", doc);
       },
       "the tree would be refused, nothing was pushed: build 1 (manifests/launcher/release/1.json) does not verify: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.damage();
    for (const char* dry : {"--dry-run", "--json"}) {
      auto r = push(prefix, {dry});
      EXPECT_EQ(r.exit_code, 1) << r.out;
      EXPECT_NE(r.err.find(c.expect), std::string::npos) << r.err;
      EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    }
    // Nothing was sent: not the new blob, not the manifest, not the head.
    EXPECT_EQ(anonymous_get(manifest_key), stored_manifest);
    EXPECT_EQ(anonymous_get(head_key), stored_head);
  }
  // Once the tree verifies again, the build named replaces its stored manifest.
  fs::remove(tree / "manifests/launcher/release/1.json");
  auto r = push(prefix, {"--replace-stored", "2"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("; the stored manifest of build 2 replaced"), std::string::npos) << r.out;
  EXPECT_EQ(anonymous_get(manifest_key), read_file(tree / "manifests/launcher/release/2.json"));
  EXPECT_EQ(anonymous_get(head_key), read_file(tree / "channels/release.json"));
}

// Two pushes at once: the one whose head goes up last checks the stored head
// again just before, and writes only over the head it checked.
TEST_F(PushToS3, OfTwoPushesAtOnceTheLaterCannotMoveTheChannelBack) {
  publish(1);
  const fs::path older = tmp / "tree-1";
  fs::copy(tree, older, fs::copy_options::recursive);
  publish(2);
  const std::string moved_on = "the objects before it were sent, the channel head was not written; ";
  const struct {
    const char* point;
    // The older tree's head is stored before, and sent again with other headers
    // (If-Match); otherwise no head is stored (If-None-Match).
    bool stored_head;
    std::string expect;
  } cases[] = {
      {"head-check", false,
       "korvane-publish: the stored channel head now names build 2, above build 1 of this tree; " + moved_on +
           "give --allow-downgrade to move the channel back\n"},
      {"head-write", false,
       "korvane-publish: the stored channel head changed while this push ran (another push?); " + moved_on +
           "push again\n"},
      {"head-write", true,
       "korvane-publish: the stored channel head changed while this push ran (another push?); " + moved_on +
           "push again\n"},
  };
  for (const auto& c : cases) {
    const std::string prefix = std::string("race-") + c.point + (c.stored_head ? "-over-" : "-") + run_id;
    SCOPED_TRACE(prefix);
    if (c.stored_head) {
      auto args = args_for(prefix, {});
      args[2] = older.string();
      auto r = korvane::testing::run_process(kPublisher, args, env());
      ASSERT_TRUE(r.has_value() && r->exit_code == 0) << (r ? r->err : r.error());
    }
    const fs::path pause = tmp / prefix;
    fs::create_directories(pause);
    ProcessOptions o = env();
    o.env["KORVANE_PUBLISH_TEST_PAUSE"] = std::string(c.point) + ":" + pause.string();
    o.capture_output = true;
    auto args = args_for(prefix, {"--short-cache-control", "max-age=5"});
    args[2] = older.string();
    auto slow = ChildProcess::start(kPublisher, args, o);
    ASSERT_TRUE(slow.has_value()) << slow.error();
    ASSERT_TRUE(wait_for_file(pause / "paused")) << slow->output();
    auto fast = push(prefix);
    EXPECT_EQ(fast.exit_code, 0) << fast.err;
    write_file(pause / "go", "");
    EXPECT_EQ(slow->wait(), 1);
    EXPECT_EQ(slow->output(), c.expect);
    EXPECT_EQ(anonymous_get(prefix + "/channels/release.json"), read_file(tree / "channels/release.json"));
  }
}

// A deployment of its own (keys, context string, root-launcher digest) and a
// stale copy of its tree that would lift a revocation.
TEST_F(PushToS3, TakesTheOperatorsTrustAndAStaleTreeDoesNotLiftAStoredRevocation) {
  std::map<std::string, std::string> seeds, pubs;
  for (const char* kid : {"rel-a", "rel-b", "rev-c"}) {
    seeds[kid] = (tmp / (std::string(kid) + ".seed")).string();
    const fs::path pub = tmp / (std::string(kid) + ".pub");
    auto r = korvane::testing::run_process(kPublisher, {"keygen", "--out-seed", seeds[kid], "--out-pub", pub.string()});
    ASSERT_TRUE(r.has_value() && r->exit_code == 0) << (r ? r->err : r.error());
    pubs[kid] = read_file(pub).substr(0, 64);
  }
  const std::vector<std::string> trust = {
      "--trust", "rel-a=" + pubs["rel-a"], "--trust", "rel-b=" + pubs["rel-b"], "--trust-revoker",
      "rev-c=" + pubs["rev-c"], "--context-hex", "6b6f7276616e652d6f746865722d6374782d310a",
      "--root-launcher-sha256", korvane_proto::crypto::sha256_hex(bytes(read_file(kRootLauncher)))};
  auto with = [&](std::vector<std::string> a, const std::vector<std::string>& more) {
    a.insert(a.end(), more.begin(), more.end());
    return a;
  };
  const std::vector<std::string> by_a = with({"--release-seed", seeds["rel-a"], "--kid", "rel-a"}, trust);
  publish_with(1, by_a);
  const fs::path stale = tmp / "stale";
  fs::copy(tree, stale, fs::copy_options::recursive);
  publish_with(2, with(by_a, {"--head-seed", seeds["rev-c"], "--head-kid", "rev-c", "--revoke", "rel-b"}));
  const std::string prefix = "trust-" + run_id;
  const std::string head_key = prefix + "/channels/release.json";

  auto r = push(prefix);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_TRUE(r.err.starts_with("korvane-publish: the tree would be refused, nothing was pushed: ")) << r.err;
  r = push(prefix, trust);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const std::string revoking = read_file(tree / "channels/release.json");
  ASSERT_EQ(anonymous_get(head_key), revoking);

  tree = stale;
  publish_with(3, by_a);
  for (const char* mode : {"--dry-run", "--json"}) {
    r = push(prefix, with(trust, {mode}));
    EXPECT_EQ(r.exit_code, 1) << r.out;
    EXPECT_EQ(r.err, "korvane-publish: the stored channel head revokes rel-b, which the head of this tree does not "
                     "(a tree older than the store?); nothing was pushed; publish over the stored head, or give "
                     "--allow-unrevoke to lift the revocation\n");
    EXPECT_EQ(anonymous_get(head_key), revoking);
  }
  r = push(prefix, with(trust, {"--allow-unrevoke"}));
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(anonymous_get(head_key), read_file(tree / "channels/release.json"));
}

// Over plain http anyone on the path reads the requests and answers the
// downgrade check: refused before any connection, and a session token never.
TEST_F(PushToS3, PlainHttpEndpointsAreRefusedBeforeAnyConnection) {
  publish(1);
  // A listener that would see any connection.
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 8), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const std::string http = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
  const std::vector<std::string> base = {"push", "--tree", tree.string(), "--to", "s3://korvane/http-" + run_id};
  ProcessOptions by_env = env();
  by_env.env["AWS_ENDPOINT_URL"] = http;
  ProcessOptions with_token = env();
  with_token.env["AWS_ACCESS_KEY_ID"] = key_of("aws_access_key_id");
  with_token.env["AWS_SECRET_ACCESS_KEY"] = key_of("aws_secret_access_key");
  with_token.env["AWS_SESSION_TOKEN"] = "a-session-token";
  const struct {
    const char* name;
    std::vector<std::string> extra;
    ProcessOptions options;
    int status;
    std::string err;
  } cases[] = {
      {"--endpoint", {"--endpoint", http}, env(), 2,
       "--endpoint " + http + " is plain http; use https, or give --allow-http-endpoint"},
      {"AWS_ENDPOINT_URL", {}, by_env, 2,
       "the endpoint (AWS_ENDPOINT_URL) " + http + " is plain http; use https, or give --allow-http-endpoint"},
      {"a dry run", {"--endpoint", http, "--dry-run"}, env(), 2, "--endpoint " + http + " is plain http; "},
      {"a session token", {"--endpoint", http, "--allow-http-endpoint"}, with_token, 1,
       "the endpoint " + http + " is plain http, and a session token (environment) is never sent over http; use an "
       "https endpoint"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = base;
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    auto r = korvane::testing::run_process(kPublisher, args, c.options);
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(r->exit_code, c.status);
    EXPECT_TRUE(r->err.starts_with("korvane-publish: " + c.err)) << r->err;
    EXPECT_EQ(std::count(r->err.begin(), r->err.end(), '\n'), 1) << r->err;
    EXPECT_EQ(::accept(listener, nullptr, nullptr), -1) << "push connected";
  }
  ::close(listener);
}

// Ctrl-C: the push stops before its next object and says in one line what it
// sent; the stored head is untouched, and the next push finishes the job.
TEST_F(PushToS3, CtrlCSaysWhatWasSentAndThatTheHeadWasNotWritten) {
  publish(1);
  const std::string prefix = "interrupted-" + run_id;
  const fs::path pause = tmp / "pause";
  fs::create_directories(pause);
  ProcessOptions o = env();
  o.env["KORVANE_PUBLISH_TEST_PAUSE"] = "upload-3:" + pause.string();
  o.env["PAUSE"] = pause.string();
  // Job control: a background job of a shell without it ignores SIGINT.
  std::vector<std::string> args = {
      "-c",
      "set -m; \"$@\" & pid=$!; set +m; for i in $(seq 400); do [ -e \"$PAUSE/paused\" ] && break; sleep 0.05; done; "
      "kill -INT $pid; wait $pid",
      "bash", kPublisher.string()};
  const auto push_args = args_for(prefix, {});
  args.insert(args.end(), push_args.begin(), push_args.end());
  auto r = korvane::testing::run_process("/bin/bash", args, o);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->exit_code, 130);
  EXPECT_EQ(r->out, "");
  EXPECT_TRUE(r->err.starts_with("korvane-publish: interrupted: 2 of the 4 objects to send (" + prefix +
                                 "/v1/blobs/sha256/"))
      << r->err;
  EXPECT_TRUE(r->err.ends_with(", " + prefix + "/download/KorvaneLauncher.exe) were sent to s3://korvane/" + prefix +
                               "; the channel head was not written\n"))
      << r->err;
  EXPECT_NE(anonymous_head(prefix + "/channels/release.json").status, 200);
  auto again = push(prefix);
  EXPECT_EQ(again.exit_code, 0) << again.err;
  EXPECT_NE(again.out.find("2 uploaded, 2 already there"), std::string::npos) << again.out;
}

// How often `secret` is in the writable memory of process `pid` outside its
// stack (whose top holds the environment it was started with).
int copies_in_memory(const std::string& pid, const std::string& secret) {
  const std::string maps = read_file("/proc/" + pid + "/maps");
  const int mem = ::open(("/proc/" + pid + "/mem").c_str(), O_RDONLY);
  if (mem < 0) return -1;
  int copies = 0;
  std::size_t at = 0;
  while (at < maps.size()) {
    const std::size_t end = std::min(maps.find('\n', at), maps.size());
    const std::string line = maps.substr(at, end - at);
    at = end + 1;
    unsigned long long lo = 0, hi = 0;
    char perms[5] = {};
    if (std::sscanf(line.c_str(), "%llx-%llx %4s", &lo, &hi, perms) != 3 || perms[0] != 'r' || perms[1] != 'w' ||
        line.find("[stack]") != std::string::npos || line.find("[vvar]") != std::string::npos)
      continue;
    // Reserved ranges of terabytes (a sanitizer's shadow memory) hold no heap.
    if (hi - lo > (1ull << 30)) continue;
    // In pieces that overlap by the secret's length, so none is missed at an edge.
    constexpr std::size_t kPiece = 1u << 20;
    std::string piece(kPiece + secret.size(), '\0');
    for (unsigned long long from = lo; from < hi; from += kPiece) {
      const std::size_t n = static_cast<std::size_t>(std::min<unsigned long long>(hi - from, piece.size()));
      const ssize_t got = ::pread(mem, piece.data(), n, static_cast<off_t>(from));
      if (got <= 0) break;
      const std::string_view view(piece.data(), static_cast<std::size_t>(got));
      for (std::size_t p = view.find(secret); p != std::string_view::npos; p = view.find(secret, p + 1))
        copies += p < kPiece;  // one found in the overlap is counted with the next piece
    }
  }
  ::close(mem);
  return copies;
}

// The secret key and the session token are wiped from every buffer once the
// push is done: ours, the header lines handed to libcurl, and libcurl's own.
TEST_F(PushToS3, NoCopyOfTheSecretKeyOrSessionTokenOutlivesThePush) {
  publish(1);
  const std::string prefix = "wiped-" + run_id;
  const fs::path pause = tmp / "pause";
  fs::create_directories(pause);
  const std::string secret = key_of("aws_secret_access_key");
  const std::string token = "korvane-session-token-" + run_id + "-0123456789abcdef";
  ProcessOptions o = env();
  o.env["AWS_PROFILE"] = std::nullopt;
  o.env["AWS_ACCESS_KEY_ID"] = key_of("aws_access_key_id");
  o.env["AWS_SECRET_ACCESS_KEY"] = secret;
  o.env["AWS_SESSION_TOKEN"] = token;
  // Never read by push: the copies of the environment that the runtime itself
  // keeps (a sanitizer's) show in its count.
  const std::string unread = "korvane-unread-value-" + run_id + "-0123456789abcdef";
  o.env["KORVANE_TEST_UNREAD"] = unread;
  o.env["KORVANE_PUBLISH_TEST_PAUSE"] = "exit:" + pause.string();
  o.capture_output = true;
  auto child = ChildProcess::start(kPublisher, args_for(prefix, {}), o);
  ASSERT_TRUE(child.has_value()) << child.error();
  ASSERT_TRUE(wait_for_file(pause / "paused")) << child->output();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const std::string pid = read_file(pause / "paused");
  const int token_copies = copies_in_memory(pid, token);
  const int secret_copies = copies_in_memory(pid, secret);
  const int environment_copies = copies_in_memory(pid, unread);
  write_file(pause / "go", "");
  EXPECT_EQ(child->wait(), 0) << child->output();
  EXPECT_NE(child->output().find("4 uploaded"), std::string::npos) << child->output();
  ASSERT_GE(environment_copies, 0) << "cannot read the memory of process " << pid;
  EXPECT_EQ(token_copies, environment_copies);
  EXPECT_EQ(secret_copies, environment_copies);
}

}  // namespace
