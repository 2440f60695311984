#include "push.hpp"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <nlohmann/json.hpp>

#include <korvane_proto/crypto/base64.hpp>
#include <korvane_proto/crypto/sha256.hpp>
#include <korvane_proto/dto/json_reader.hpp>
#include <korvane_proto/dto/release.hpp>
#include <korvane_proto/result.hpp>

#include "release_channel.hpp"
#include "tree_files.hpp"
#include "win32/https_fetch.hpp"

namespace korvane::publisher {
namespace {

namespace fs = std::filesystem;
namespace crypto = korvane_proto::crypto;
namespace channel = korvane::installer;
namespace dto = korvane_proto::dto;
using Bytes = std::vector<std::uint8_t>;

constexpr std::string_view kHelp = R"(Usage: korvane-publish push --tree DIR --to s3://BUCKET[/PREFIX] [options]

Checks the release tree DIR as verify --tree does, then copies it to
S3-compatible object storage in the order that keeps every served channel
head complete: blobs, download/KorvaneLauncher.exe, manifests, and
channels/release.json last. Each object is read back (size and SHA-256)
after its upload, before the next one is sent. An object already stored with
the same content and headers is skipped, so a push can be repeated; nothing
is ever deleted. Interrupted at any point, the stored head names a complete
build.

Headers: blobs and manifests "Cache-Control: public, max-age=31536000,
immutable"; the channel head and the root launcher --short-cache-control.

Credentials as the AWS tools take them, never from the command line:
AWS_ACCESS_KEY_ID, AWS_SECRET_ACCESS_KEY and AWS_SESSION_TOKEN, else the
profile AWS_PROFILE (or "default") of the shared credentials file
(AWS_SHARED_CREDENTIALS_FILE, else ~/.aws/credentials). Requests are signed
with AWS Signature Version 4.

Options:
  --endpoint URL            an S3-compatible store (https://host[:port]),
                            addressed path-style; default AWS S3 of --region
                            (or AWS_ENDPOINT_URL_S3, AWS_ENDPOINT_URL)
  --region R                the signing region (default AWS_REGION,
                            AWS_DEFAULT_REGION, else us-east-1)
  --profile P               the credentials of profile P of the shared
                            credentials file, whatever the environment holds
  --ca-bundle FILE          trust these certificates (PEM) for the store
                            instead of the system's (default AWS_CA_BUNDLE)
  --short-cache-control TEXT
                            Cache-Control of the channel head and the root
                            launcher (default "public, max-age=1,
                            stale-if-error=600")
  --allow-downgrade         push a head that names a build below the one the
                            stored head names (or over an unreadable one)
  --check-url URL           after the head: verify --url against the public
                            base URL (https://host[:port]), what clients see
  --dry-run                 check and list what would be sent, in order, with
                            its headers; the store is not contacted
  --json                    the summary as one line of JSON
)";

bool is_lower_hex(std::string_view s, std::size_t digits) {
  return s.size() == digits && s.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// A decimal build number as manifest_path writes it (no sign, no leading zero).
std::optional<std::uint64_t> manifest_build(std::string_view name) {
  if (!name.ends_with(".json")) return std::nullopt;
  name.remove_suffix(5);
  std::uint64_t b = 0;
  auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), b);
  if (ec != std::errc{} || end != name.data() + name.size() || b < 1 || b > 2147483647u ||
      channel::manifest_path(b) != "/manifests/launcher/release/" + std::string(name) + ".json")
    return std::nullopt;
  return b;
}

std::string_view kind_name(ObjectKind k) {
  switch (k) {
    case ObjectKind::Blob: return "blob";
    case ObjectKind::RootLauncher: return "root-launcher";
    case ObjectKind::Manifest: return "manifest";
    case ObjectKind::Head: return "channel-head";
  }
  return "?";
}

std::string_view action_name(PushAction a) {
  switch (a) {
    case PushAction::WouldSend: return "would-send";
    case PushAction::Uploaded: return "uploaded";
    case PushAction::Skipped: return "skipped";
  }
  return "?";
}

// A header value we send: printable ASCII on one line.
bool is_header_text(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= 0x20 && c < 0x7F; });
}

std::string trim(std::string_view s) {
  const auto b = s.find_first_not_of(" \t\r");
  if (b == std::string_view::npos) return {};
  const auto e = s.find_last_not_of(" \t\r");
  return std::string(s.substr(b, e - b + 1));
}

// The key/value pairs of [section] of an INI-style shared credentials file.
// The file is secret: it is read into and parsed out of wiping containers.
std::expected<std::optional<std::map<std::string, crypto::SecretString>>, std::string> read_profile(
    const fs::path& file, const std::string& profile) {
  auto raw = read_whole_file(file, 1u << 20);
  if (!raw) return std::unexpected("cannot read the shared credentials file " + raw.error());
  const crypto::SecretBytes text = crypto::SecretBytes::copy_of(*raw);
  crypto::secure_wipe(std::span<std::uint8_t>(*raw));
  const std::string_view all(reinterpret_cast<const char*>(text.data()), text.size());
  std::optional<std::map<std::string, crypto::SecretString>> out;
  bool in_section = false;
  for (std::size_t start = 0; start < all.size();) {
    const std::size_t end = std::min(all.find('\n', start), all.size());
    std::string_view line = all.substr(start, end - start);
    start = end + 1;
    const auto first = line.find_first_not_of(" \t\r");
    if (first == std::string_view::npos || line[first] == '#' || line[first] == ';') continue;
    line.remove_prefix(first);
    if (line.front() == '[') {
      const auto close = line.find(']');
      in_section = close != std::string_view::npos && trim(line.substr(1, close - 1)) == profile;
      if (in_section && !out) out.emplace();
      continue;
    }
    const auto eq = line.find('=');
    if (!in_section || eq == std::string_view::npos) continue;
    // Values are copied straight into their containers, never into a plain string.
    std::string_view value = line.substr(eq + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t' || value.back() == '\r'))
      value.remove_suffix(1);
    (*out)[trim(line.substr(0, eq))] = crypto::SecretString(value);
  }
  return out;
}

std::string json_line(const nlohmann::ordered_json& j) {
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string one_line(std::string s) {
  for (char& c : s)
    if (c == '\n' || c == '\r') c = ' ';
  return s;
}

// The launcher build that a stored channel head names (nullopt: none). Only
// read, not verified: it guards against pushing an old tree over a newer
// release, and the stored head may be signed by a retired key.
std::expected<std::optional<std::int32_t>, std::string> stored_build(std::span<const std::uint8_t> doc) {
  auto env = dto::from_json<dto::SignedEnvelope>(doc);
  if (!env) return std::unexpected(env.error().display());
  auto payload = crypto::base64_decode(env->payload_b64);
  if (!payload) return std::unexpected(payload.error().display());
  auto head = dto::from_json<dto::ChannelHead>(std::span<const std::uint8_t>(*payload));
  if (!head) return std::unexpected(head.error().display());
  if (!head->launcher || head->launcher->build_number <= 0) return std::nullopt;
  return static_cast<std::int32_t>(head->launcher->build_number);
}

std::optional<std::string> getenv_value(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  if (v == nullptr || *v == '\0') return std::nullopt;
  return std::string(v);
}

}  // namespace

std::expected<S3Location, std::string> parse_s3_location(std::string_view text) {
  const std::string shown(text);
  if (!text.starts_with("s3://")) return std::unexpected("--to must be s3://BUCKET[/PREFIX], got '" + shown + "'");
  text.remove_prefix(5);
  const auto slash = text.find('/');
  S3Location loc;
  loc.bucket = std::string(text.substr(0, slash));
  // The rules every S3 implementation accepts: 3-63 of a-z 0-9 . -
  const bool bucket_ok = loc.bucket.size() >= 3 && loc.bucket.size() <= 63 &&
                         loc.bucket.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789.-") == std::string::npos &&
                         loc.bucket.front() != '.' && loc.bucket.front() != '-' && loc.bucket.back() != '.' &&
                         loc.bucket.back() != '-';
  if (!bucket_ok)
    return std::unexpected("--to " + shown + ": the bucket name must be 3 to 63 of a-z, 0-9, '.' and '-'");
  if (slash != std::string_view::npos) {
    std::string_view prefix = text.substr(slash + 1);
    while (prefix.ends_with('/')) prefix.remove_suffix(1);
    for (std::size_t start = 0; start < prefix.size();) {
      const std::size_t end = std::min(prefix.find('/', start), prefix.size());
      const std::string_view part = prefix.substr(start, end - start);
      if (part.empty() || part == "." || part == ".." ||
          !std::all_of(part.begin(), part.end(), [](char c) { return c > 0x20 && c < 0x7F && c != '\\'; }))
        return std::unexpected("--to " + shown + ": the prefix must be printable path parts without '.', '..' or "
                               "empty parts");
      start = end + 1;
    }
    loc.prefix = std::string(prefix);
  }
  return loc;
}

std::expected<std::vector<PlannedObject>, std::string> plan_push(const fs::path& tree,
                                                                 std::string_view short_cache_control) {
  std::vector<PlannedObject> blobs, manifests, fixed;
  std::map<std::uint64_t, PlannedObject> by_build;
  std::error_code ec;
  fs::recursive_directory_iterator it(tree, ec), end;
  if (ec) return std::unexpected(tree.string() + ": " + ec.message());
  for (; it != end; it.increment(ec)) {
    if (ec) return std::unexpected(tree.string() + ": " + ec.message());
    if (!it->is_regular_file(ec) || it->is_symlink(ec)) continue;
    const std::string rel = it->path().lexically_relative(tree).generic_string();
    const std::string resource = "/" + rel;
    PlannedObject o;
    o.path = rel;
    o.cache_control = std::string(kImmutableCacheControl);
    std::optional<std::uint64_t> build;
    if (resource == channel::kChannelPath) {
      o.kind = ObjectKind::Head;
      o.cache_control = std::string(short_cache_control);
      o.content_type = "application/json";
    } else if (resource == channel::kRootLauncherPath) {
      o.kind = ObjectKind::RootLauncher;
      o.cache_control = std::string(short_cache_control);
      o.content_type = "application/vnd.microsoft.portable-executable";
    } else if (rel.starts_with("manifests/launcher/release/") && rel.find('/', 27) == std::string::npos &&
               (build = manifest_build(std::string_view(rel).substr(27)))) {
      o.kind = ObjectKind::Manifest;
      o.content_type = "application/json";
    } else if (rel.starts_with("v1/blobs/sha256/") && is_lower_hex(it->path().filename().string(), 64) &&
               channel::blob_path(it->path().filename().string()) == resource) {
      o.kind = ObjectKind::Blob;
      // Never a Content-Encoding: the installer checks the stored bytes as they are.
      o.content_type = "application/octet-stream";
    } else {
      continue;  // not a release file
    }
    auto digest = crypto::sha256_file(it->path());
    if (!digest) return std::unexpected(it->path().string() + ": " + digest.error().display());
    o.sha256 = *digest;
    o.size = it->file_size(ec);
    if (ec) return std::unexpected(it->path().string() + ": " + ec.message());
    if (o.kind == ObjectKind::Blob && o.sha256 != it->path().filename().string())
      return std::unexpected(it->path().string() + ": its content does not match the digest of its name (sha256 " +
                             o.sha256 + ")");
    if (build) {
      by_build.emplace(*build, std::move(o));
    } else if (o.kind == ObjectKind::Blob) {
      blobs.push_back(std::move(o));
    } else {
      fixed.push_back(std::move(o));
    }
  }
  std::sort(blobs.begin(), blobs.end(), [](const auto& a, const auto& b) { return a.path < b.path; });
  std::sort(fixed.begin(), fixed.end(), [](const auto& a, const auto& b) { return a.kind < b.kind; });
  if (fixed.size() != 2 || fixed[0].kind != ObjectKind::RootLauncher || fixed[1].kind != ObjectKind::Head)
    return std::unexpected(tree.string() + ": not a release tree (it needs download/KorvaneLauncher.exe and "
                           "channels/release.json)");
  std::vector<PlannedObject> out = std::move(blobs);
  out.push_back(std::move(fixed[0]));
  for (auto& [b, o] : by_build) out.push_back(std::move(o));
  out.push_back(std::move(fixed[1]));
  return out;
}

std::expected<S3Credentials, std::string> resolve_credentials(const std::optional<std::string>& profile,
                                                              const EnvLookup& env) {
  auto id = env("AWS_ACCESS_KEY_ID");
  auto secret = env("AWS_SECRET_ACCESS_KEY");
  if (!profile && id && secret) {
    S3Credentials c{crypto::SecretString(*id), crypto::SecretString(*secret), {}, "environment"};
    if (auto token = env("AWS_SESSION_TOKEN")) c.session_token = crypto::SecretString(*token);
    crypto::secure_wipe(secret->data(), secret->size());
    return c;
  }
  if (!profile && (id || secret))
    return std::unexpected(std::string(id ? "AWS_ACCESS_KEY_ID is set without AWS_SECRET_ACCESS_KEY"
                                          : "AWS_SECRET_ACCESS_KEY is set without AWS_ACCESS_KEY_ID"));
  const std::string name = profile ? *profile : env("AWS_PROFILE").value_or("default");
  fs::path file;
  if (auto f = env("AWS_SHARED_CREDENTIALS_FILE")) {
    file = *f;
  } else if (auto home = env("HOME")) {
    file = fs::path(*home) / ".aws" / "credentials";
  } else if (auto profile_dir = env("USERPROFILE")) {
    file = fs::path(*profile_dir) / ".aws" / "credentials";
  } else {
    return std::unexpected(std::string("no credentials: AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY are not set, "
                                       "and there is no home folder for ~/.aws/credentials"));
  }
  std::error_code ec;
  if (!fs::exists(file, ec))
    return std::unexpected("no credentials: AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY are not set, and there is "
                           "no shared credentials file " + file.string());
  KV_TRY(auto values, read_profile(file, name));
  if (!values) return std::unexpected("no profile [" + name + "] in the shared credentials file " + file.string());
  auto key_id = values->find("aws_access_key_id");
  auto key = values->find("aws_secret_access_key");
  if (key_id == values->end() || key == values->end() || key_id->second.view().empty() || key->second.view().empty())
    return std::unexpected("profile [" + name + "] of " + file.string() +
                           " lacks aws_access_key_id or aws_secret_access_key");
  S3Credentials c{std::move(key_id->second), std::move(key->second), {}, "profile " + name + " in " + file.string()};
  if (auto t = values->find("aws_session_token"); t != values->end()) c.session_token = std::move(t->second);
  return c;
}

std::expected<PushResult, std::string> push(const PushOptions& o, ObjectStore* store) {
  if (!is_header_text(o.short_cache_control))
    return std::unexpected(std::string("--short-cache-control must be printable ASCII on one line"));
  const fs::path head_file = o.tree / channel::kChannelPath.substr(1);
  // The head as it was when checked: a publish into the tree meanwhile would
  // name files the plan does not hold.
  KV_TRY(const Bytes head_before, read_whole_file(head_file, channel::kChannelCap), "the tree would be refused: ");
  PushResult result;
  result.dry_run = o.dry_run;
  auto verified = verify_tree(o.tree, std::nullopt);
  if (!verified) return std::unexpected("the tree would be refused, nothing was pushed: " + verified.error());
  result.release = *verified;
  KV_TRY(const std::vector<PlannedObject> plan, plan_push(o.tree, o.short_cache_control));
  const bool head_same = plan.back().sha256 == crypto::sha256_hex(head_before);
  const bool manifest_same = std::any_of(plan.begin(), plan.end(), [&](const PlannedObject& p) {
    return "/" + p.path == channel::manifest_path(static_cast<std::uint64_t>(result.release.build)) &&
           p.sha256 == result.release.manifest_sha256;
  });
  if (!head_same || !manifest_same)
    return std::unexpected(std::string("the tree changed while the push was being prepared (a publish?); nothing "
                                       "was pushed, push again"));

  for (const PlannedObject& p : plan) result.objects.push_back({p, o.to.key(p.path), PushAction::WouldSend});
  if (o.dry_run) return result;
  if (store == nullptr) return std::unexpected(std::string("no object store"));

  const std::string head_key = o.to.key(plan.back().path);
  KV_TRY(const auto stored_head, store->get(head_key, channel::kChannelCap));
  if (stored_head) {
    auto b = stored_build(*stored_head);
    if (!b && !o.allow_downgrade)
      return std::unexpected("the stored channel head " + o.to.text() + ": " + plan.back().path +
                             " cannot be read (" + b.error() +
                             "), so this push cannot be told from a downgrade; give --allow-downgrade to push over it");
    if (b) result.previous_build = *b;
    if (result.previous_build && *result.previous_build > result.release.build && !o.allow_downgrade)
      return std::unexpected("the stored channel head names build " + std::to_string(*result.previous_build) +
                             ", above build " + std::to_string(result.release.build) +
                             " of this tree; nothing was pushed; give --allow-downgrade to move the channel back");
  }

  // Test hook: ends the process hard before the Nth upload, as a kill would.
  std::optional<std::size_t> stop_before;
  if (auto v = getenv_value("KORVANE_PUBLISH_TEST_KILL_BEFORE_UPLOAD"))
    stop_before = std::strtoul(v->c_str(), nullptr, 10);
  std::size_t uploads = 0;

  for (std::size_t i = 0; i < result.objects.size(); ++i) {
    PushedObject& obj = result.objects[i];
    const PlannedObject& p = obj.object;
    const std::string where = o.to.text() + ": " + p.path;
    KV_TRY(const auto stored, store->head(obj.key));
    if (stored && stored->size == p.size && stored->sha256 == p.sha256 && stored->cache_control == p.cache_control &&
        stored->content_type == p.content_type) {
      obj.action = PushAction::Skipped;
      if (o.progress) o.progress(obj, i + 1, result.objects.size());
      continue;
    }
    obj.action = PushAction::Uploaded;
    if (o.progress) o.progress(obj, i + 1, result.objects.size());
    KV_TRY(Bytes body, read_whole_file(o.tree / p.path));
    if (body.size() != p.size || crypto::sha256_hex(body) != p.sha256)
      return std::unexpected(where + " changed while it was pushed (a publish?); the stored channel head is as it "
                             "was, push again");
    if (stop_before && ++uploads == *stop_before) std::_Exit(137);
    KV_TRY_VOID(store->put(obj.key, p, body));
    Bytes().swap(body);
    KV_TRY(const auto after, store->head(obj.key));
    if (!after || after->size != p.size)
      return std::unexpected(where + ": the store does not hold it after its upload (expected " +
                             std::to_string(p.size) + " bytes)");
    KV_TRY(const auto read_back, store->read_back(obj.key));
    if (read_back.first != p.size || read_back.second != p.sha256)
      return std::unexpected(where + ": the store serves other bytes than were sent (" +
                             std::to_string(read_back.first) + " bytes, sha256 " + read_back.second + ")");
  }
  return result;
}

int push_main(const std::vector<std::string>& args) {
  const bool json = std::find(args.begin(), args.end(), "--json") != args.end();
  auto fail = [&](int status, const std::string& text) {
    const std::string message = one_line(text);
    std::fprintf(stderr, "korvane-publish: %s\n", message.c_str());
    if (json)
      std::printf("%s\n", json_line({{"ok", false}, {"command", "push"}, {"exit_status", status}, {"error", message}})
                              .c_str());
    return status;
  };
  if (std::any_of(args.begin(), args.end(), [](const std::string& a) { return a == "--help" || a == "-h"; })) {
    std::fwrite(kHelp.data(), 1, kHelp.size(), stdout);
    return 0;
  }
  const std::map<std::string, bool, std::less<>> specs = {  // option -> takes a value
      {"--tree", true},       {"--to", true},         {"--endpoint", true},
      {"--region", true},     {"--profile", true},    {"--ca-bundle", true},
      {"--short-cache-control", true}, {"--check-url", true}, {"--allow-downgrade", false},
      {"--dry-run", false},   {"--json", false}};
  std::map<std::string, std::string, std::less<>> opt;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    auto spec = specs.find(a);
    if (spec == specs.end())
      return fail(2, a.starts_with("--") ? "unknown option " + a + " for push" : "unexpected argument '" + a +
                                                                                   "' for push");
    if (opt.contains(a)) return fail(2, a + " given twice");
    if (!spec->second) {
      opt[a];
      continue;
    }
    if (i + 1 >= args.size() || args[i + 1].starts_with("--")) return fail(2, a + " needs a value");
    opt[a] = args[++i];
  }
  auto value = [&](std::string_view name) -> std::optional<std::string> {
    auto it = opt.find(name);
    return it == opt.end() ? std::nullopt : std::optional(it->second);
  };
  if (!value("--tree")) return fail(2, "push needs --tree");
  if (!value("--to")) return fail(2, "push needs --to");
  auto to = parse_s3_location(*value("--to"));
  if (!to) return fail(2, to.error());

  PushOptions o;
  o.tree = *value("--tree");
  o.to = *to;
  o.dry_run = opt.contains("--dry-run");
  o.allow_downgrade = opt.contains("--allow-downgrade");
  if (auto c = value("--short-cache-control")) {
    if (!is_header_text(*c)) return fail(2, "--short-cache-control must be printable ASCII on one line");
    o.short_cache_control = *c;
  }
  std::optional<std::string> check_url = value("--check-url");
  if (check_url) {
    while (check_url->ends_with('/')) check_url->pop_back();
    if (auto parts = korvane::installer::win32::split_https_url(*check_url); !parts)
      return fail(2, "--check-url " + *check_url + ": " + parts.error().display());
  }
  S3StoreConfig config;
  config.location = *to;
  config.endpoint = value("--endpoint").value_or(
      getenv_value("AWS_ENDPOINT_URL_S3").value_or(getenv_value("AWS_ENDPOINT_URL").value_or("")));
  while (config.endpoint.ends_with('/')) config.endpoint.pop_back();
  if (!config.endpoint.empty() && !config.endpoint.starts_with("https://") && !config.endpoint.starts_with("http://"))
    return fail(2, "--endpoint must be an https:// (or http://) URL, got '" + config.endpoint + "'");
  config.region = value("--region").value_or(
      getenv_value("AWS_REGION").value_or(getenv_value("AWS_DEFAULT_REGION").value_or("us-east-1")));
  if (config.region.empty() || config.region.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789-") !=
                                   std::string::npos)
    return fail(2, "--region must be a region name (a-z, 0-9, '-'), got '" + config.region + "'");
  config.ca_bundle = value("--ca-bundle").value_or(getenv_value("AWS_CA_BUNDLE").value_or(""));

  const bool terminal = stderr_is_terminal();
  o.progress = [terminal](const PushedObject& obj, std::size_t index, std::size_t count) {
    if (!terminal) return;
    std::fprintf(stderr, "korvane-publish: [%zu/%zu] %s %s (%llu bytes)\n", index, count,
                 obj.action == PushAction::Skipped ? "already there:" : "uploading", obj.key.c_str(),
                 static_cast<unsigned long long>(obj.object.size));
    std::fflush(stderr);
  };

  std::unique_ptr<ObjectStore> store;
  if (!o.dry_run) {
    auto s = open_s3_store(std::move(config), [&] { return resolve_credentials(value("--profile"), getenv_value); });
    if (!s) return fail(1, s.error());
    store = std::move(*s);
  }
  auto r = push(o, store.get());
  if (!r) return fail(1, r.error());

  std::size_t uploaded = 0, skipped = 0;
  for (const auto& obj : r->objects) {
    uploaded += obj.action == PushAction::Uploaded;
    skipped += obj.action == PushAction::Skipped;
  }
  std::optional<VerifyResult> seen;
  std::string check_error;
  if (check_url && !o.dry_run) {
    auto v = verify_url(*check_url, std::nullopt);
    if (v) seen = *v; else check_error = v.error();
  }

  const std::string what = "build " + std::to_string(r->release.build) + " to " + o.to.text();
  std::string text;
  if (o.dry_run) {
    for (std::size_t i = 0; i < r->objects.size(); ++i) {
      const auto& p = r->objects[i].object;
      text += "would send " + std::to_string(i + 1) + "/" + std::to_string(r->objects.size()) + " " +
              r->objects[i].key + " (" + std::to_string(p.size) + " bytes, sha256 " + p.sha256 +
              ") Cache-Control: " + p.cache_control + "; Content-Type: " + p.content_type + "\n";
    }
    text += "dry run: would push " + what + " (" + std::to_string(r->objects.size()) +
            " objects, those already stored are skipped); checked, nothing sent";
  } else {
    text = "pushed " + what + ": " + std::to_string(uploaded) + " uploaded, " + std::to_string(skipped) +
           " already there, channel head last";
  }
  if (seen) {
    text += "; " + *check_url + " serves build " + std::to_string(seen->build) +
            (seen->build == r->release.build ? " (verified)" : " (verified; a cache still serves an older head)");
  }
  nlohmann::ordered_json j = {{"ok", check_error.empty()},
                              {"command", "push"},
                              {"dry_run", r->dry_run},
                              {"to", o.to.text()},
                              {"build", r->release.build},
                              {"manifest_sha256", r->release.manifest_sha256},
                              {"blob_sha256", r->release.blob_sha256},
                              {"previous_build", r->previous_build ? nlohmann::ordered_json(*r->previous_build)
                                                                   : nlohmann::ordered_json(nullptr)},
                              {"uploaded", uploaded},
                              {"skipped", skipped}};
  nlohmann::ordered_json objects = nlohmann::ordered_json::array();
  for (const auto& obj : r->objects)
    objects.push_back({{"key", obj.key},
                       {"kind", kind_name(obj.object.kind)},
                       {"size", obj.object.size},
                       {"sha256", obj.object.sha256},
                       {"cache_control", obj.object.cache_control},
                       {"content_type", obj.object.content_type},
                       {"action", action_name(obj.action)}});
  j["objects"] = std::move(objects);
  if (check_url && !o.dry_run) {
    j["check_url"] = *check_url;
    j["check_build"] = seen ? nlohmann::ordered_json(seen->build) : nlohmann::ordered_json(nullptr);
  }
  if (!check_error.empty()) {
    // Pushed, but what clients are served fails: the operator must hear it.
    const std::string message =
        one_line("pushed " + what + ", but " + *check_url + " fails the check: " + check_error);
    std::fprintf(stderr, "korvane-publish: %s\n", message.c_str());
    if (json) {
      j["exit_status"] = 1;
      j["error"] = message;
      std::printf("%s\n", json_line(j).c_str());
    }
    return 1;
  }
  std::printf("%s\n", json ? json_line(j).c_str() : text.c_str());
  return 0;
}

}  // namespace korvane::publisher
