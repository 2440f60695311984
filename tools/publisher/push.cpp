// SPDX-License-Identifier: Apache-2.0
#include "push.hpp"

#include <algorithm>
#include <charconv>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <nlohmann/json.hpp>

#include <korvane_proto/crypto/base64.hpp>
#include <korvane_proto/crypto/sha256.hpp>
#include <korvane_proto/dto/json_reader.hpp>
#include <korvane_proto/dto/release.hpp>
#include <korvane_proto/result.hpp>

#include "push_internal.hpp"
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
using push_detail::is_header_text;

// push_main prints this text as it stands for --help or -h. The literal has no custom delimiter,
// so the text must not contain a closing parenthesis directly followed by a double quote, which
// would end it early. The options and defaults described here are set separately in push_main, in
// its specs table and its fallback chains, so a change to one needs the same change in the other.
constexpr std::string_view kHelp = R"(Usage: korvane-publish push --tree DIR --to s3://BUCKET[/PREFIX] [options]

Checks every build of the release tree DIR as verify --tree does, then
copies it to S3-compatible object storage in the order that keeps every
served channel head complete: blobs, download/KorvaneLauncher.exe, manifests,
and channels/release.json last. Each object is read back (size and SHA-256)
after its upload, before the next one is sent. An object already stored with
the same content (its ETag is the MD5 of the bytes, or it is read back) and
headers is skipped, so a push can be repeated; a stored blob with other
bytes than its name says is sent again; nothing is ever deleted. Interrupted
at any point, the stored head names a complete build; on Ctrl-C push stops
before its next object, says what it sent, and exits with status 130.

Before anything is sent, push refuses a head that names a lower build than
the stored head, or drops a revocation the stored head holds, and a stored
manifest with other content than the tree's (caches keep it for a year).
Just before the head, the stored head is read and checked again, and the new
head is written only over that one (If-Match), so of two pushes at once the
later cannot move the channel back.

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
  --allow-unrevoke          push a head that lifts revocations of the stored head
  --replace-stored BUILD    replace the stored manifest of BUILD when it differs
                            from the tree's (after publish --replace)
  --allow-http-endpoint     use a plain http:// endpoint (never with a session
                            token); otherwise refused before any connection
  --check-url URL           after the head: verify --url against the public
                            base URL (https://host[:port]), what clients see
  --trust KID=KEY, --trust-revoker KID=KEY, --root-launcher-sha256 HEX,
  --context-hex HEX         what the checking installer trusts, as for verify
                            (default: this build's own pins)
  --dry-run                 check, compare with the store (reads only) and list
                            what would be sent, in order, with its headers
  --json                    the summary as one line of JSON
)";

// These words appear as "kind" in the JSON summary, so renaming one changes the output scripts
// read. The switch has no default, which lets a compiler warn when a new enumerator is left out;
// "?" is for values outside the enum.
std::string_view kind_name(ObjectKind k) {
  switch (k) {
    case ObjectKind::Blob: return "blob";
    case ObjectKind::RootLauncher: return "root-launcher";
    case ObjectKind::Manifest: return "manifest";
    case ObjectKind::Head: return "channel-head";
  }
  return "?";
}

// The "action" word of a real push. A dry run takes planned_name instead, so its output does not
// claim that something was sent.
std::string_view action_name(PushAction a) {
  switch (a) {
    case PushAction::WouldSend: return "would-send";
    case PushAction::Uploaded: return "uploaded";
    case PushAction::Skipped: return "skipped";
    case PushAction::Repaired: return "repaired";
    case PushAction::Replaced: return "replaced";
  }
  return "?";
}

// What a dry run found it would do with an object.
std::string_view planned_name(PushAction a) {
  switch (a) {
    case PushAction::Skipped: return "already-there";
    case PushAction::Repaired: return "would-repair";
    case PushAction::Replaced: return "would-replace";
    // Takes in both WouldSend and Uploaded: in a dry run either one means the object still has to
    // go out.
    default: return "would-send";
  }
}

// push_main tests for these before it looks in its specs table and hands them, with their values,
// to the TrustParser. An option added here therefore needs no entry in specs.
bool is_trust_option(std::string_view a) {
  return a == "--trust" || a == "--trust-revoker" || a == "--root-launcher-sha256" || a == "--context-hex";
}

// Runs in signal context, so it only passes the request on. Whatever request_push_stop does must
// be allowed inside a signal handler: no allocation, no locks, no stdio.
extern "C" void on_stop_signal(int) { request_push_stop(); }

std::string trim(std::string_view s) {
  const auto b = s.find_first_not_of(" \t\r");
  // Empty or all-blank input ends here, so the search from the back below always finds a
  // character. For " key\r" b is 1 and e is 3, which gives the 3 characters of "key".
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
  // The copy has to come before the wipe, which clears the plain buffer the file was read into.
  const crypto::SecretBytes text = crypto::SecretBytes::copy_of(*raw);
  crypto::secure_wipe(std::span<std::uint8_t>(*raw));
  // A view into text: it and every line cut from it are valid only inside this function. The
  // returned map owns its keys and values.
  const std::string_view all(reinterpret_cast<const char*>(text.data()), text.size());
  // Stays empty until the section header is met, so the caller can tell a missing profile from a
  // profile without keys.
  std::optional<std::map<std::string, crypto::SecretString>> out;
  bool in_section = false;
  for (std::size_t start = 0; start < all.size();) {
    // A last line without a newline makes find return npos, which min turns into the end of the
    // text; start then passes the end and the loop stops.
    const std::size_t end = std::min(all.find('\n', start), all.size());
    std::string_view line = all.substr(start, end - start);
    start = end + 1;
    const auto first = line.find_first_not_of(" \t\r");
    // A comment is recognized only by the first non-blank character of a line. A '#' or ';'
    // further on stays part of the value.
    if (first == std::string_view::npos || line[first] == '#' || line[first] == ';') continue;
    line.remove_prefix(first);
    if (line.front() == '[') {
      const auto close = line.find(']');
      // The name must match exactly after trimming: "[ dev ]" selects dev, "[profile dev]" does
      // not. A header without ']' selects nothing, so the lines below it are ignored instead of
      // being added to the section before.
      in_section = close != std::string_view::npos && trim(line.substr(1, close - 1)) == profile;
      // A second section of the same name adds to the same map, and a repeated key takes the later
      // value.
      if (in_section && !out) out.emplace();
      continue;
    }
    // Splits at the first '=', so a secret or token that itself contains '=' is kept whole.
    // in_section is true only once out has been filled, which is what makes the dereference below
    // valid.
    const auto eq = line.find('=');
    if (!in_section || eq == std::string_view::npos) continue;
    // Values are copied straight into their containers, never into a plain string.
    std::string_view value = line.substr(eq + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    // Dropping '\r' makes files with Windows line ends work; otherwise it would become part of the
    // secret and break the signature.
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t' || value.back() == '\r'))
      value.remove_suffix(1);
    (*out)[trim(line.substr(0, eq))] = crypto::SecretString(value);
  }
  return out;
}

// Indent -1 keeps the output on one line. The replace handler turns invalid UTF-8 into U+FFFD
// where dump would otherwise throw, which matters because paths and error texts can hold arbitrary
// bytes.
std::string json_line(const nlohmann::ordered_json& j) {
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Each line break becomes one space, so a message that quotes multi-line text still takes one line
// on stderr.
std::string one_line(std::string s) {
  for (char& c : s)
    if (c == '\n' || c == '\r') c = ' ';
  return s;
}

// A variable set to nothing counts as unset, so the value_or chains in push_main move on to their
// next source. The text is copied because getenv's own storage may change later.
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
  // Without a slash the position is npos and substr takes all the rest as the bucket.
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

// An explicit profile wins over everything, then the pair of environment variables, then the
// profile AWS_PROFILE or "default" in the shared file. The environment is reached only through
// env, so another lookup can stand in for the process environment. An env that returned empty
// strings as values would make empty variables count as credentials here.
std::expected<S3Credentials, std::string> resolve_credentials(const std::optional<std::string>& profile,
                                                              const EnvLookup& env) {
  auto id = env("AWS_ACCESS_KEY_ID");
  auto secret = env("AWS_SECRET_ACCESS_KEY");
  if (!profile && id && secret) {
    S3Credentials c{crypto::SecretString(*id), crypto::SecretString(*secret), {}, "environment"};
    if (auto token = env("AWS_SESSION_TOKEN")) {
      c.session_token = crypto::SecretString(*token);
      crypto::wipe_string(*token);
    }
    // Wiped only after c has been built from it. This clears the local copy; the process
    // environment still holds the variable.
    crypto::wipe_string(*secret);
    return c;
  }
  // Half a pair is an error and does not fall through to the file, where a push could go out under
  // another identity than the one the user meant to set.
  if (!profile && (id || secret))
    return std::unexpected(std::string(id ? "AWS_ACCESS_KEY_ID is set without AWS_SECRET_ACCESS_KEY"
                                          : "AWS_SECRET_ACCESS_KEY is set without AWS_ACCESS_KEY_ID"));
  const std::string name = profile ? *profile : env("AWS_PROFILE").value_or("default");
  fs::path file;
  // A file named outright comes first, then HOME, then USERPROFILE. Where both home variables are
  // set, as in some shells on Windows, HOME decides.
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
  // With an error_code, exists returns false instead of throwing, so a path that cannot be
  // examined ends in the same message as a missing file.
  std::error_code ec;
  if (!fs::exists(file, ec))
    return std::unexpected("no credentials: AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY are not set, and there is "
                           "no shared credentials file " + file.string());
  KV_TRY(auto values, read_profile(file, name));
  // Reached when the file was read but has no such section; a section that lacks the keys is
  // reported separately below.
  if (!values) return std::unexpected("no profile [" + name + "] in the shared credentials file " + file.string());
  auto key_id = values->find("aws_access_key_id");
  auto key = values->find("aws_secret_access_key");
  // Empty values count as missing. The session token is not required, because long-term keys have
  // none.
  if (key_id == values->end() || key == values->end() || key_id->second.view().empty() || key->second.view().empty())
    return std::unexpected("profile [" + name + "] of " + file.string() +
                           " lacks aws_access_key_id or aws_secret_access_key");
  // Moving the values out leaves the map's nodes in place, so the lookup of the token afterwards
  // is still valid. The last field records where the credentials came from and holds no secret.
  S3Credentials c{std::move(key_id->second), std::move(key->second), {}, "profile " + name + " in " + file.string()};
  if (auto t = values->find("aws_session_token"); t != values->end()) c.session_token = std::move(t->second);
  return c;
}

// Runs the whole command: reads and checks all options, opens the store, calls push(), then
// reports. Returns 0 for success, 2 for a usage error found before any connection, 130 when a stop
// was requested and the push failed, and 1 for other failures, including a push that finished but
// whose --check-url test failed.
int push_main(const std::vector<std::string>& args, const TrustParser& trust_parser) {
  // Looked up before the options are parsed, so that an error in the parsing itself is also
  // reported as JSON.
  const bool json = std::find(args.begin(), args.end(), "--json") != args.end();
  // The message goes to stderr in either mode; --json adds one object on stdout. It returns the
  // status so that callers can write return fail(...).
  auto fail = [&](int status, const std::string& text) {
    const std::string message = one_line(text);
    std::fprintf(stderr, "korvane-publish: %s\n", message.c_str());
    if (json)
      std::printf("%s\n", json_line({{"ok", false}, {"command", "push"}, {"exit_status", status}, {"error", message}})
                              .c_str());
    return status;
  };
  // Help wins wherever it stands, even beside unknown or incomplete options.
  if (std::any_of(args.begin(), args.end(), [](const std::string& a) { return a == "--help" || a == "-h"; })) {
    std::fwrite(kHelp.data(), 1, kHelp.size(), stdout);
    return 0;
  }
  const std::map<std::string, bool, std::less<>> specs = {  // option -> takes a value
      {"--tree", true},       {"--to", true},         {"--endpoint", true},
      {"--region", true},     {"--profile", true},    {"--ca-bundle", true},
      {"--short-cache-control", true}, {"--check-url", true}, {"--allow-downgrade", false},
      {"--allow-unrevoke", false}, {"--replace-stored", true}, {"--allow-http-endpoint", false},
      {"--dry-run", false},   {"--json", false}};
  // Holds each option given, flags with an empty value. std::less<> lets value() search by
  // string_view without building a string.
  std::map<std::string, std::string, std::less<>> opt;
  std::vector<std::string> trust_args;  // read as the other commands read them
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // These are not entered in opt, so they may be repeated, for example to trust several keys. A
    // missing value is not reported here; trust_parser receives the option alone.
    if (is_trust_option(a)) {
      trust_args.push_back(a);
      if (i + 1 < args.size()) trust_args.push_back(args[++i]);
      continue;
    }
    auto spec = specs.find(a);
    if (spec == specs.end())
      return fail(2, a.starts_with("--") ? "unknown option " + a + " for push" : "unexpected argument '" + a +
                                                                                   "' for push");
    if (opt.contains(a)) return fail(2, a + " given twice");
    if (!spec->second) {
      // Creates an empty entry; flags are tested with contains, not by their value.
      opt[a];
      continue;
    }
    // "--tree --json" is reported as a missing value and does not take "--json" as the folder
    // name. A value with a single leading dash is accepted.
    if (i + 1 >= args.size() || args[i + 1].starts_with("--")) return fail(2, a + " needs a value");
    opt[a] = args[++i];
  }
  // Returns nullopt only for an option that was not given. An option given as "" counts as
  // present, so it also keeps the environment from being consulted.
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
  o.allow_unrevoke = opt.contains("--allow-unrevoke");
  if (auto b = value("--replace-stored")) {
    std::int32_t n = 0;
    auto [end, ec] = std::from_chars(b->data(), b->data() + b->size(), n);
    // The digit test is needed because from_chars itself accepts a minus sign. "2147483648" fails
    // on ec as out of range, "0" fails on n < 1, and "007" is read as 7.
    if (b->empty() || b->find_first_not_of("0123456789") != std::string::npos || ec != std::errc{} ||
        end != b->data() + b->size() || n < 1)
      return fail(2, "--replace-stored must be a build number from 1 to 2147483647, got '" + *b + "'");
    o.replace_stored = n;
  }
  if (!trust_args.empty()) {
    auto t = trust_parser(trust_args);
    if (!t) return fail(2, t.error());
    o.trust = std::move(*t);
  }
  if (auto c = value("--short-cache-control")) {
    if (!is_header_text(*c)) return fail(2, "--short-cache-control must be printable ASCII on one line");
    o.short_cache_control = *c;
  }
  std::optional<std::string> check_url = value("--check-url");
  if (check_url) {
    while (check_url->ends_with('/')) check_url->pop_back();
    // Checked before the push, so a mistyped URL ends with status 2 and nothing sent, not with an
    // error after the channel has moved.
    if (auto parts = korvane::installer::win32::split_https_url(*check_url); !parts)
      return fail(2, "--check-url " + *check_url + ": " + parts.error().display());
  }
  S3StoreConfig config;
  config.location = *to;
  // The option comes first, then the S3-specific variable, then the general one. An empty result
  // stands for AWS S3 of the region.
  config.endpoint = value("--endpoint").value_or(
      getenv_value("AWS_ENDPOINT_URL_S3").value_or(getenv_value("AWS_ENDPOINT_URL").value_or("")));
  while (config.endpoint.ends_with('/')) config.endpoint.pop_back();
  if (!config.endpoint.empty() && !config.endpoint.starts_with("https://") && !config.endpoint.starts_with("http://"))
    return fail(2, "--endpoint must be an https:// (or http://) URL, got '" + config.endpoint + "'");
  config.allow_http = opt.contains("--allow-http-endpoint");
  // Before any connection: over http anyone on the path reads the requests and
  // answers the downgrade check.
  if (config.endpoint.starts_with("http://") && !config.allow_http)
    return fail(2, std::string(value("--endpoint")                 ? "--endpoint "
                               : getenv_value("AWS_ENDPOINT_URL_S3") ? "the endpoint (AWS_ENDPOINT_URL_S3) "
                                                                     : "the endpoint (AWS_ENDPOINT_URL) ") +
                       config.endpoint + " is plain http; use https, or give --allow-http-endpoint");
  config.region = value("--region").value_or(
      getenv_value("AWS_REGION").value_or(getenv_value("AWS_DEFAULT_REGION").value_or("us-east-1")));
  // Unset or empty variables fall back to us-east-1, so an empty region can only come from
  // --region "".
  if (config.region.empty() || config.region.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789-") !=
                                   std::string::npos)
    return fail(2, "--region must be a region name (a-z, 0-9, '-'), got '" + config.region + "'");
  config.ca_bundle = value("--ca-bundle").value_or(getenv_value("AWS_CA_BUNDLE").value_or(""));

  // Progress lines are for a person watching; when stderr is redirected they are left out and a
  // log keeps only messages.
  const bool terminal = stderr_is_terminal();
  o.progress = [terminal](const PushedObject& obj, std::size_t index, std::size_t count) {
    if (!terminal) return;
    std::fprintf(stderr, "korvane-publish: [%zu/%zu] %s %s (%llu bytes)\n", index, count,
                 obj.action == PushAction::Skipped ? "already there:" : "uploading", obj.key.c_str(),
                 static_cast<unsigned long long>(obj.object.size));
    std::fflush(stderr);
  };

  // Ctrl-C: the push stops before its next object and says what it sent.
  std::signal(SIGINT, on_stop_signal);
  // SIGTERM is handled the same way, so a push ended by a service manager or CI job also stops
  // between objects.
  std::signal(SIGTERM, on_stop_signal);
  std::unique_ptr<ObjectStore> store;
  // The credentials come through a callback that borrows opt by way of value; both outlive the
  // store, which is released below. config is moved from here and must not be used afterwards.
  auto s = open_s3_store(std::move(config), [&] { return resolve_credentials(value("--profile"), getenv_value); });
  if (!s) return fail(1, s.error());
  store = std::move(*s);
  auto r = push(o, store.get());
  store.reset();  // its credentials are wiped now
  // Past the head, Ctrl-C ends the process as usual (during --check-url too).
  std::signal(SIGINT, SIG_DFL);
  std::signal(SIGTERM, SIG_DFL);
  // 130 is the shell convention of 128 plus the signal number, 2 for SIGINT. SIGTERM gives 130
  // too, because only the stop request is looked at.
  if (!r) return fail(push_stop_requested() ? 130 : 1, r.error());

  std::size_t uploaded = 0, skipped = 0, repaired = 0, replaced = 0;
  for (const auto& obj : r->objects) {
    // Repaired and replaced objects were sent as well, so they count twice: one plain upload and
    // one repair give uploaded = 2 and repaired = 1.
    uploaded += obj.action == PushAction::Uploaded || obj.action == PushAction::Repaired ||
                obj.action == PushAction::Replaced;
    skipped += obj.action == PushAction::Skipped;
    repaired += obj.action == PushAction::Repaired;
    replaced += obj.action == PushAction::Replaced;
  }
  std::optional<VerifyResult> seen;
  std::string check_error;
  // Runs only after a real push and with the same trust settings. A failure is kept in check_error
  // and not passed to fail, because the objects are already stored and the summary must still say
  // so.
  if (check_url && !o.dry_run) {
    auto v = verify_url(*check_url, std::nullopt, o.trust);
    if (v) seen = *v; else check_error = v.error();
  }

  const std::string what = "build " + std::to_string(r->release.build) + " to " + o.to.text();
  std::string text;
  if (o.dry_run) {
    std::size_t to_send = 0;
    for (std::size_t i = 0; i < r->objects.size(); ++i) {
      const auto& obj = r->objects[i];
      const auto& p = obj.object;
      // A dry run reads planned, not action. With 5 objects of which 3 are already stored, the
      // summary says 2 of 5 to send.
      to_send += obj.planned != PushAction::Skipped;
      const char* verb = obj.planned == PushAction::Skipped    ? "already there "
                         : obj.planned == PushAction::Repaired ? "would repair (the stored copy differs) "
                         : obj.planned == PushAction::Replaced ? "would replace (the stored copy differs) "
                                                               : "would send ";
      text += verb + std::to_string(i + 1) + "/" + std::to_string(r->objects.size()) + " " + obj.key + " (" +
              std::to_string(p.size) + " bytes, sha256 " + p.sha256 + ") Cache-Control: " + p.cache_control +
              "; Content-Type: " + p.content_type + "\n";
    }
    text += "dry run: would push " + what + " (" + std::to_string(to_send) + " of " +
            std::to_string(r->objects.size()) + " objects to send); checked, nothing sent";
  } else {
    text = "pushed " + what + ": " + std::to_string(uploaded) + " uploaded, " + std::to_string(skipped) +
           " already there, channel head last";
    if (repaired != 0) text += "; " + std::to_string(repaired) + " damaged stored blob(s) sent again";
    // The dereference relies on push() reporting Replaced only when --replace-stored was given.
    if (replaced != 0) text += "; the stored manifest of build " + std::to_string(*o.replace_stored) + " replaced";
  }
  // A served build other than the pushed one is mentioned but does not change the exit status,
  // since what was served passed verification.
  if (seen) {
    text += "; " + *check_url + " serves build " + std::to_string(seen->build) +
            (seen->build == r->release.build ? " (verified)" : " (verified; a cache still serves an older head)");
  }
  // ordered_json keeps the keys in the order written here. previous_build is null when push()
  // reported none.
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
  // Made an array explicitly, so that an empty list prints as [] and not as null.
  nlohmann::ordered_json objects = nlohmann::ordered_json::array();
  for (const auto& obj : r->objects)
    objects.push_back({{"key", obj.key},
                       {"kind", kind_name(obj.object.kind)},
                       {"size", obj.object.size},
                       {"sha256", obj.object.sha256},
                       {"cache_control", obj.object.cache_control},
                       {"content_type", obj.object.content_type},
                       {"action", r->dry_run ? planned_name(obj.planned) : action_name(obj.action)}});
  j["objects"] = std::move(objects);
  // Both keys appear only when a check was made; check_build is null if it failed.
  if (check_url && !o.dry_run) {
    j["check_url"] = *check_url;
    j["check_build"] = seen ? nlohmann::ordered_json(seen->build) : nlohmann::ordered_json(nullptr);
  }
  if (!check_error.empty()) {
    // Pushed, but what clients are served fails: the operator must hear it.
    const std::string message =
        one_line("pushed " + what + ", but " + *check_url + " fails the check: " + check_error);
    std::fprintf(stderr, "korvane-publish: %s\n", message.c_str());
    // Extends the summary already built, in which ok is false, so scripts still learn which
    // objects were stored.
    if (json) {
      j["exit_status"] = 1;
      j["error"] = message;
      std::printf("%s\n", json_line(j).c_str());
    }
    return 1;
  }
  std::printf("%s\n", json ? json_line(j).c_str() : text.c_str());
  // Flushed before the hook, so the summary is out even if the hook ends the process. The hook is
  // reached only on this success path; earlier returns skip it.
  std::fflush(stdout);
  push_hooks::at(push_hooks::Point::Exit);
  return 0;
}

}  // namespace korvane::publisher
