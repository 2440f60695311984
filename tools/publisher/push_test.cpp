// SPDX-License-Identifier: Apache-2.0
// push's portable parts: the --to text, the upload plan of a real tree, where
// credentials come from, and what happens when the store misbehaves.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include <korvane_proto/crypto/sha256.hpp>

#include "publisher.hpp"
#include "push.hpp"
#include "support/demo_deployment.hpp"
#include "support/process.hpp"

namespace {

namespace fs = std::filesystem;
namespace pub = korvane::publisher;
using korvane::testing::bytes;
using korvane::testing::read_file;
using korvane::testing::TempDir;
using korvane::testing::write_file;


// A tree with builds `builds` published by the library, as the tool does.
void publish_builds(const TempDir& tmp, const fs::path& tree, const std::vector<int>& builds) {
  for (int b : builds) {
    // The file's text depends on the build number alone, so different builds give different
    // launcher bytes, and a tree with three builds holds three blobs.
    const fs::path launcher = tmp / ("launcher-" + std::to_string(b));
    write_file(launcher, "launcher build " + std::to_string(b));
    pub::PublishOptions o;
    o.tree = tree;
    o.root_launcher = korvane::testing::fixture_root_launcher();
    o.launcher = launcher;
    o.build = b;
    o.release_seed = korvane::testing::fixture_seed("rel-202612");
    // Builds are published in the order given, which may go down: with {10, 2, 11}, build 2 comes
    // after 10 and would otherwise count as a step back.
    o.allow_downgrade = true;
    o.deltas = 0;  // the full blobs alone
    auto r = pub::publish(o);
    // A failed ASSERT returns from this helper alone. The calling test goes on with whatever tree
    // was made so far, so the first such failure is the one to read.
    ASSERT_TRUE(r.has_value()) << r.error();
  }
}

TEST(PushLocation, BucketAndPrefix) {
  const struct {
    const char* text;
    const char* bucket;  // nullptr: refused
    const char* prefix;
  } cases[] = {
      {"s3://releases", "releases", ""},
      {"s3://releases/", "releases", ""},
      {"s3://releases/korvane/stable/", "releases", "korvane/stable"},
      {"s3://my.bucket-1/p", "my.bucket-1", "p"},
      {"https://releases/p", nullptr, nullptr},
      {"s3://", nullptr, nullptr},
      {"s3://ab", nullptr, nullptr},
      {"s3://Upper", nullptr, nullptr},
      {"s3://-dash", nullptr, nullptr},
      {"s3://b_c", nullptr, nullptr},
      {"s3://bucket/a//b", nullptr, nullptr},
      {"s3://bucket/../x", nullptr, nullptr},
      {"s3://bucket/a b", nullptr, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = pub::parse_s3_location(c.text);
    // A null bucket marks text that must be refused. The error has to name --to, so that the
    // operator can tell which option was wrong.
    if (c.bucket == nullptr) {
      ASSERT_FALSE(r.has_value());
      EXPECT_NE(r.error().find("--to"), std::string::npos) << r.error();
      continue;
    }
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(r->bucket, c.bucket);
    EXPECT_EQ(r->prefix, c.prefix);
  }
  // The key joins prefix and path with one slash. With an empty prefix no slash is added, since
  // "/channels/release.json" would be a different key in the store.
  EXPECT_EQ(pub::parse_s3_location("s3://rel/a/b")->key("channels/release.json"), "a/b/channels/release.json");
  EXPECT_EQ(pub::parse_s3_location("s3://rel")->key("channels/release.json"), "channels/release.json");
}

TEST(PushPlan, BlobsThenRootLauncherThenManifestsByBuildThenTheHead) {
  TempDir tmp;
  const fs::path tree = tmp / "tree";
  // The order separates the possible sortings: by name the manifests would come out as 10, 11, 2,
  // by time of publishing as 10, 2, 11, and by number as 2, 10, 11.
  publish_builds(tmp, tree, {10, 2, 11});
  // Not release files: left out.
  write_file(tree / "README.txt", "operator's notes");
  write_file(tree / "channels/.release.json.tmp123", "half");
  write_file(tree / "manifests/launcher/release/07.json", "not a build name");

  auto plan = pub::plan_push(tree, "max-age=60");
  ASSERT_TRUE(plan.has_value()) << plan.error();
  // Three blobs, one root launcher, three manifests and one head make 8; any of the stray files
  // above would raise the count. It is an ASSERT because the checks below index up to 7.
  ASSERT_EQ(plan->size(), 8u);
  std::vector<std::string> blobs;
  for (std::size_t i = 0; i < 3; ++i) {
    const auto& p = (*plan)[i];
    EXPECT_EQ(p.kind, pub::ObjectKind::Blob);
    EXPECT_EQ(p.content_type, "application/octet-stream");
    // A blob's path contains the digest of its bytes, so the content under that path never has to
    // change and may be cached for a year. The root launcher and the head keep their paths from
    // release to release and take the caller's short lifetime instead.
    EXPECT_EQ(p.cache_control, "public, max-age=31536000, immutable");
    // The first two digits of the digest form a folder of their own: a digest starting with ab12
    // lies at v1/blobs/sha256/ab/ab12 and so on.
    EXPECT_EQ("v1/blobs/sha256/" + p.sha256.substr(0, 2) + "/" + p.sha256, p.path);
    blobs.push_back(p.path);
  }
  EXPECT_TRUE(std::is_sorted(blobs.begin(), blobs.end()));
  EXPECT_EQ((*plan)[3].path, "download/KorvaneLauncher.exe");
  EXPECT_EQ((*plan)[3].cache_control, "max-age=60");
  EXPECT_EQ((*plan)[3].content_type, "application/vnd.microsoft.portable-executable");
  // By number, not by name: 2 before 10.
  const char* manifests[] = {"manifests/launcher/release/2.json", "manifests/launcher/release/10.json",
                             "manifests/launcher/release/11.json"};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ((*plan)[4 + i].path, manifests[i]);
    EXPECT_EQ((*plan)[4 + i].cache_control, "public, max-age=31536000, immutable");
    EXPECT_EQ((*plan)[4 + i].content_type, "application/json");
  }
  EXPECT_EQ((*plan)[7].path, "channels/release.json");
  EXPECT_EQ((*plan)[7].kind, pub::ObjectKind::Head);
  EXPECT_EQ((*plan)[7].cache_control, "max-age=60");
  for (const auto& p : *plan) {
    // Digest and size are compared with the files on disk, so the plan cannot merely repeat what a
    // manifest or a file name claims.
    EXPECT_EQ(p.sha256, korvane_proto::crypto::sha256_hex(bytes(read_file(tree / p.path)))) << p.path;
    EXPECT_EQ(p.size, fs::file_size(tree / p.path)) << p.path;
  }

  // A blob whose bytes are not what its name says is refused, not sent.
  const fs::path blob = tree / (*plan)[0].path;
  write_file(blob, "tampered");
  auto bad = pub::plan_push(tree, "no-cache");
  ASSERT_FALSE(bad.has_value());
  EXPECT_NE(bad.error().find("does not match the digest of its name"), std::string::npos) << bad.error();

  // Without a head there is no release to send.
  auto empty = pub::plan_push(tmp / "launcher-2", "no-cache");
  // The path handed over is the plain launcher file that publish_builds wrote for build 2, so
  // nothing can be found beneath it, a channel head least of all.
  EXPECT_FALSE(empty.has_value());
}

TEST(PushCredentials, EnvironmentThenProfileOfTheSharedFile) {
  TempDir tmp;
  const fs::path file = tmp / "credentials";
  // The text mixes the forms a parser has to take: a comment, blanks around the equals sign or
  // none, indented keys, CRLF line ends, and a secret containing a slash and a plus. Profile
  // [broken] has an id but no secret.
  write_file(file,
             "# comment\n[default]\naws_access_key_id = DEFAULTID\naws_secret_access_key = defaultsecret\n\n"
             "[ci] \r\n  aws_access_key_id=CIID\r\naws_secret_access_key =  ci/secret+x \r\n"
             "aws_session_token = citoken\n[broken]\naws_access_key_id = ONLYID\n");
  using Env = std::map<std::string, std::string>;
  const Env shared = {{"AWS_SHARED_CREDENTIALS_FILE", file.string()}};
  auto with = [](Env a, const Env& b) {
    // insert keeps entries that are already there, so on a shared name the first map would win.
    // The map is taken by value, which leaves keys and shared unchanged for the other cases.
    a.insert(b.begin(), b.end());
    return a;
  };
  const Env keys = {{"AWS_ACCESS_KEY_ID", "ENVID"}, {"AWS_SECRET_ACCESS_KEY", "envsecret"}};
  struct Case {
    const char* name;
    Env env;
    std::optional<std::string> profile;
    const char* id;      // nullptr: refused
    const char* secret;  // or the error's text
    const char* token;
  };
  // The order under test is an explicit profile, then the key pair from the environment, then
  // AWS_PROFILE or [default] in the file. Half a key pair is an error even though the file has a
  // usable default, because falling through would silently use another identity. In the HOME case
  // the file lies directly in that folder, where it is not looked for.
  const std::vector<Case> cases = {
      {"environment", with(keys, shared), std::nullopt, "ENVID", "envsecret", ""},
      {"environment with token", with(with(keys, shared), {{"AWS_SESSION_TOKEN", "tok"}}), std::nullopt, "ENVID",
       "envsecret", "tok"},
      {"--profile wins over the environment", with(keys, shared), "ci", "CIID", "ci/secret+x", "citoken"},
      {"default profile", shared, std::nullopt, "DEFAULTID", "defaultsecret", ""},
      {"AWS_PROFILE", with(shared, {{"AWS_PROFILE", "ci"}}), std::nullopt, "CIID", "ci/secret+x", "citoken"},
      {"the home folder's file", {{"HOME", tmp.path().string()}}, std::nullopt, nullptr,
       "no shared credentials file", ""},
      {"half a key pair", with(shared, {{"AWS_ACCESS_KEY_ID", "ENVID"}}), std::nullopt, nullptr,
       "AWS_ACCESS_KEY_ID is set without AWS_SECRET_ACCESS_KEY", ""},
      {"missing profile", shared, "nope", nullptr, "no profile [nope] in the shared credentials file", ""},
      {"profile without a secret", shared, "broken", nullptr, "lacks aws_access_key_id or aws_secret_access_key", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Variables are looked up through this function and answered from the case's map, so the
    // credentials of the machine running the test do not affect the result.
    auto r = pub::resolve_credentials(c.profile, [&](const std::string& name) -> std::optional<std::string> {
      auto it = c.env.find(name);
      return it == c.env.end() ? std::nullopt : std::optional(it->second);
    });
    if (c.id == nullptr) {
      ASSERT_FALSE(r.has_value());
      EXPECT_NE(r.error().find(c.secret), std::string::npos) << r.error();
      // An error may end up in a terminal or a log, so it must not quote a secret or a token.
      // "ci/secret" is the secret without its "+x" ending, so a shortened copy is caught as well.
      for (const char* secret : {"defaultsecret", "ci/secret", "envsecret", "citoken"})
        EXPECT_EQ(r.error().find(secret), std::string::npos) << r.error();
      continue;
    }
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(r->access_key_id.view(), c.id);
    EXPECT_EQ(r->secret_access_key.view(), c.secret);
    EXPECT_EQ(r->session_token.view(), c.token);
  }
}

// An in-memory store whose read-back can be made to lie, as a faulty store or
// a proxy in between would.
class MemoryStore : public pub::ObjectStore {
 public:
  // Maps a full key, prefix included, to what the store claims about the object and to the bytes
  // it really holds. The two are kept apart so that they can disagree.
  std::map<std::string, std::pair<pub::StoredObject, std::string>> objects;
  // Keys in the order of upload, repeats included. The tests read both the order and the absence
  // of uploads from it.
  std::vector<std::string> puts;
  // The key whose content is damaged on upload. Left empty it matches no object, and the store is
  // honest.
  std::string corrupt_key;

  std::expected<std::optional<pub::StoredObject>, std::string> head(const std::string& key) override {
    auto it = objects.find(key);
    if (it == objects.end()) return std::nullopt;
    return it->second.first;
  }
  // Without ETags: conditions are ignored, and contents are compared by reading them back.
  std::expected<bool, std::string> put(const std::string& key, const pub::PlannedObject& o,
                                       std::span<const std::uint8_t> body, const pub::PutCondition&) override {
    puts.push_back(key);
    std::string content(reinterpret_cast<const char*>(body.data()), body.size());
    // Flipping the lowest bit of the last byte keeps the length, so a closing brace becomes a
    // vertical bar and a size check alone would not notice. The body must not be empty, as back()
    // needs a character.
    if (key == corrupt_key) content.back() ^= 1;
    // The recorded digest is the one from the plan, not that of the bytes kept. A damaged object
    // therefore looks right in head(), and only reading it back shows the difference.
    objects[key] = {{body.size(), o.sha256, o.cache_control, o.content_type, ""}, content};
    return true;
  }
  std::expected<std::optional<pub::StoredDocument>, std::string> get(const std::string& key,
                                                                     std::uint64_t) override {
    auto it = objects.find(key);
    if (it == objects.end()) return std::nullopt;
    return pub::StoredDocument{std::vector<std::uint8_t>(it->second.second.begin(), it->second.second.end()), ""};
  }
  std::expected<std::pair<std::uint64_t, std::string>, std::string> read_back(const std::string& key) override {
    // The digest is computed afresh from the bytes held. at() throws for an unknown key, so this
    // may be called only for objects that are already stored.
    const std::string& c = objects.at(key).second;
    return std::pair{std::uint64_t{c.size()}, korvane_proto::crypto::sha256_hex(bytes(c))};
  }
};

TEST(Push, StopsBeforeTheHeadWhenAnObjectReadsBackWrongAndRepeatsWithoutUploads) {
  TempDir tmp;
  const fs::path tree = tmp / "tree";
  publish_builds(tmp, tree, {5});
  pub::PushOptions o;
  o.tree = tree;
  o.to = *pub::parse_s3_location("s3://bucket/pre");
  MemoryStore store;
  auto plan = pub::plan_push(tree, "no-cache");
  ASSERT_TRUE(plan.has_value());
  // With one build the plan is blob, root launcher, manifest, head, at indexes 0 to 3.
  store.corrupt_key = "pre/" + (*plan)[2].path;  // the manifest

  auto r = pub::push(o, &store);
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().find("the store serves other bytes than were sent"), std::string::npos) << r.error();
  // The blob, the root launcher and the damaged manifest were sent. The failed read-back then ends
  // the push, so the head never names a release whose manifest is wrong.
  EXPECT_EQ(store.puts.size(), 3u);
  EXPECT_FALSE(store.objects.contains("pre/channels/release.json"));

  store.corrupt_key.clear();
  // The damaged manifest still carries the correct recorded digest, so the store is emptied too;
  // the next push then has to send all four objects.
  store.objects.clear();
  store.puts.clear();
  r = pub::push(o, &store);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(store.puts, (std::vector<std::string>{"pre/" + (*plan)[0].path, "pre/download/KorvaneLauncher.exe",
                                                  "pre/manifests/launcher/release/5.json",
                                                  "pre/channels/release.json"}));
  store.puts.clear();
  r = pub::push(o, &store);
  ASSERT_TRUE(r.has_value()) << r.error();
  // Nothing changed in the tree or the options, so each object matches what is stored and a
  // repeated push costs no upload.
  EXPECT_TRUE(store.puts.empty());
  for (const auto& obj : r->objects) EXPECT_EQ(obj.action, pub::PushAction::Skipped) << obj.key;

  // Another lifetime for the head and root launcher sends just those two again.
  o.short_cache_control = "max-age=30";
  r = pub::push(o, &store);
  ASSERT_TRUE(r.has_value()) << r.error();
  // The bytes are the same as before and only the wanted cache lifetime differs from the stored
  // one, which is enough to send an object again. Blob and manifest have a fixed lifetime and stay
  // skipped.
  EXPECT_EQ(store.puts, (std::vector<std::string>{"pre/download/KorvaneLauncher.exe", "pre/channels/release.json"}));
}

TEST(Push, AFileChangedWhileItIsPushedStopsThePushBeforeTheHead) {
  TempDir tmp;
  const fs::path tree = tmp / "tree";
  publish_builds(tmp, tree, {5});
  MemoryStore store;
  pub::PushOptions o;
  o.tree = tree;
  o.to = *pub::parse_s3_location("s3://bucket");
  // Another hand rewrites the manifest once the first object is on its way.
  o.progress = [&](const pub::PushedObject&, std::size_t index, std::size_t) {
    // The tree is rewritten after the push has planned it, so the planned digest of the manifest
    // no longer fits the file.
    if (index == 1) write_file(tree / "manifests/launcher/release/5.json", "{}");
  };
  auto r = pub::push(o, &store);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "s3://bucket: manifests/launcher/release/5.json changed while it was pushed (a publish?); "
                       "the stored channel head is as it was, push again");
  // The two uploads are the blob and the root launcher. The change is noticed before the
  // manifest's put, so the altered bytes do not reach the store.
  EXPECT_EQ(store.puts.size(), 2u);
  EXPECT_FALSE(store.objects.contains("channels/release.json"));
}

TEST(Push, AnOlderTreeDoesNotMoveTheStoredChannelBack) {
  TempDir tmp;
  const fs::path newer = tmp / "newer", older = tmp / "older";
  publish_builds(tmp, newer, {8});
  publish_builds(tmp, older, {7});
  MemoryStore store;
  pub::PushOptions o;
  o.to = *pub::parse_s3_location("s3://bucket");
  o.tree = newer;
  auto r = pub::push(o, &store);
  ASSERT_TRUE(r.has_value()) << r.error();
  // The store was empty, so there is no earlier build to report.
  EXPECT_EQ(r->previous_build, std::nullopt);

  o.tree = older;
  store.puts.clear();
  r = pub::push(o, &store);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "the stored channel head names build 8, above build 7 of this tree; nothing was pushed; give "
                       "--allow-downgrade to move the channel back");
  // The builds are compared before the first upload, so not even the older tree's blob, which the
  // store lacks, is sent.
  EXPECT_TRUE(store.puts.empty());

  // A stored head that cannot be read cannot be told from a newer one.
  const std::string garbage = "not a document";
  // Size and digest fit the garbage, so the refusal must come from failing to read the text as a
  // head and not from a mismatch in the record.
  store.objects["channels/release.json"] = {
      {garbage.size(), korvane_proto::crypto::sha256_hex(bytes(garbage)), "no-cache", "application/json", ""}, garbage};
  o.tree = newer;
  r = pub::push(o, &store);
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().find("cannot be read"), std::string::npos) << r.error();
  EXPECT_TRUE(store.puts.empty());

  // The flag also lets a push replace an unreadable head. The newer tree goes first and puts build
  // 8 back, so the older one then has a real build to move down from.
  o.allow_downgrade = true;
  r = pub::push(o, &store);
  ASSERT_TRUE(r.has_value()) << r.error();
  o.tree = older;
  r = pub::push(o, &store);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->previous_build, 8);
  // Moving the channel back keeps the usual order: the head goes last, once the objects it depends
  // on are stored.
  EXPECT_EQ(store.puts.back(), "channels/release.json");
}

TEST(Push, ATreeThatWouldBeRefusedIsNeverSent) {
  TempDir tmp;
  const fs::path tree = tmp / "tree";
  publish_builds(tmp, tree, {5});
  // A manifest that no longer matches its signature.
  const fs::path manifest = tree / "manifests/launcher/release/5.json";
  std::string doc = read_file(manifest);
  // The searched text is 19 characters long and its replacement has the same length, so only the
  // key id changes. If the text were not found, replace would throw, and the test could not pass
  // on an unaltered manifest.
  doc.replace(doc.find("\"kid\": \"rel-202612\""), 19, "\"kid\": \"rel-202613\"");
  write_file(manifest, doc);
  pub::PushOptions o;
  o.tree = tree;
  o.to = *pub::parse_s3_location("s3://bucket");
  MemoryStore store;
  // A dry run has to give the same verdict as a real push, otherwise it would promise a success
  // that the real one refuses.
  for (bool dry_run : {false, true}) {
    o.dry_run = dry_run;
    auto r = pub::push(o, &store);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().starts_with("the tree would be refused, nothing was pushed: ")) << r.error();
  }
  EXPECT_TRUE(store.puts.empty());
  EXPECT_TRUE(store.objects.empty());
}

}  // namespace
