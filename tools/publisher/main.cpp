// korvane-publish entry: argument parsing and reporting. Results go to stdout
// (one line, or one JSON line with --json); errors are one line on stderr.
// Exit status 0 done, 1 refused, 2 usage error. Nothing secret is ever printed.
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include <korvane_proto/result.hpp>

#include "publisher.hpp"
#include "push.hpp"
#include "win32/https_fetch.hpp"

namespace {

namespace pub = korvane::publisher;
namespace crypto = korvane_proto::crypto;

constexpr std::string_view kOverview = R"(korvane-publish: lay out, sign and check a static Korvane release tree.

Usage:
  korvane-publish keygen --out-seed FILE --out-pub FILE
  korvane-publish keygen --pkcs11 URI --out-pub FILE [token options]
  korvane-publish publish --tree DIR --root-launcher FILE --launcher FILE
                          --build N (--release-seed FILE | --release-key KEY)
                          [options]
  korvane-publish verify (--tree DIR | --url URL) [options]
  korvane-publish push --tree DIR --to s3://BUCKET[/PREFIX] [options]
  korvane-publish status (--tree DIR | --url URL) [options]
  korvane-publish prune --tree DIR --keep N [--dry-run]
  korvane-publish COMMAND --help      the options of one command
  korvane-publish --version           this tool's version

Exit status: 0 done, 1 refused (a check failed, a file could not be read or
written), 2 usage error.
)";

constexpr std::string_view kKeygenHelp = R"(Usage: korvane-publish keygen --out-seed FILE --out-pub FILE
       korvane-publish keygen --pkcs11 URI --out-pub FILE [token options]

A new Ed25519 key pair: the seed (64 hex digits) into the --out-seed file,
created owner-only (0600), and the public key (64 hex digits) into the
--out-pub file. Never overwrites either; the seed is never printed.

With --pkcs11 the key pair is generated on the PKCS#11 token that URI
(pkcs11:token=...;object=LABEL[;id=...]) names, the private key sensitive and
never extractable; only the public key is written and printed. A label or id
already on the token is refused.
)";

constexpr std::string_view kTokenHelp = R"(Token options (for a key given as a PKCS#11 URI, pkcs11:...):
  --pkcs11-module PATH      the PKCS#11 module (default: the URI's module-path,
                            else $KORVANE_PKCS11_MODULE, else p11-kit's proxy)
  --pin-file FILE           the token's PIN, in an owner-only file (else the
                            URI's pin-value or pin-source, else asked for on
                            the terminal without echo; never an argument)
)";

constexpr std::string_view kTrustHelp = R"(Trust of the checking installer (default: this build's own pins):
  --trust KID=KEY           a release key, 64 hex digits or 43 Base64 characters
                            (repeatable); replaces the pinned keys
  --trust-revoker KID=KEY   the same for a key whose channel heads may revoke
  --root-launcher-sha256 HEX
                            the root launcher's pinned digest
  --context-hex HEX         the envelope context string, 40 lower-case hex digits
                            ending in 0a (a line feed), that the signatures are
                            checked under
)";

constexpr std::string_view kPublishContextHelp = R"(  (publish also signs under --context-hex)
)";

constexpr std::string_view kPublishHelp = R"(Usage: korvane-publish publish --tree DIR --root-launcher FILE --launcher FILE
                               --build N (--release-seed FILE | --release-key KEY)
                               [options]

Stages the release, checks it exactly as the installer would fetch it, and
only then writes into DIR, each file atomically:
  v1/blobs/sha256/{sha[0..2]}/{sha}      the launcher blob
  download/KorvaneLauncher.exe           the root launcher, as is
  manifests/launcher/release/{N}.json    the manifest, signed by --kid
  channels/release.json                  the channel head, signed by --head-kid
                                         (default: the release key), written last
A refused publish leaves the tree as it was. Publishes into one tree take
turns (a lock file in DIR), each over the head the one before it wrote.

A seed (--release-seed, --head-seed) is a file only its owner can read
(chmod 600), a pipe such as <(secret-tool lookup ...), or - for standard
input; its public key must be the one trusted for its key id.

Options:
  --release-key KEY         the release key as a seed file or a PKCS#11 URI
                            (pkcs11:token=...;object=...); a token key must be
                            the trusted key of --kid
  --kid KID                 key id of the release seed (default rel-202612)
  --head-seed FILE --head-kid KID
                            sign the channel head with another key (e.g. the
                            revocation key)
  --head-key KEY --head-kid KID
                            the same with a seed file or a PKCS#11 URI
  --revoke KID ...          key ids the head revokes (repeatable, or several
                            after one --revoke); the current head's revocations
                            are always kept. Revocations take effect only in a
                            head signed by a key that may revoke, so a head that
                            declares any must be signed by the revocation key
  --unrevoke KID ...        lift revocations of the current head
  --compression zstd|none   default zstd (on every core)
  --level N                 the zstd level, 1 to 22 (default 19); a launcher
                            whose blob would pass the installer's 64 MiB limit
                            is refused as soon as compression passes it
  --deltas K                deltas from the K newest earlier builds of DIR
                            (default 2; 0: none), made from the launchers DIR
                            serves and each applied to its base before the
                            head goes live; one that saves less than a tenth
                            of the full blob is left out. Installs that have
                            none of those builds take the full blob
  --release-version TEXT    the manifest's version text (default 1.0.0.N)
  --expires-in DURATION     the head's lifetime: a number with s, m, h or d
                            (seconds, minutes, hours, days; default 30d)
  --allow-downgrade         point the channel at a build below the one the
                            current head names. Existing installs keep their
                            active build (the install state keeps a higher
                            active build while its launcher is present); only
                            fresh installs get the lower build
  --replace                 publish a build that is already published again
  --dry-run                 stage and check, write nothing
  --lock-timeout SECONDS    how long to wait for another publish into DIR to
                            finish (default 120); publishes into one tree run
                            one at a time
  --json                    the summary as one line of JSON
)";

constexpr std::string_view kVerifyHelp = R"(Usage: korvane-publish verify (--tree DIR | --url URL) [options]

Checks the release tree DIR, or what the server at URL (https://host[:port])
serves, fetched as the installer fetches, the way the installer would: the
root launcher's digest, the channel head and manifest signatures with the
head's revocations, the manifest's metadata, the blob and launcher digests and
decompression; and in addition the sizes the manifest states, the head's
manifest_sha256 and that the head has not expired (its expires_at has not
passed). Prints one summary line.

Options:
  --build N                 check build N instead of the one the head names
  --all                     check every build whose manifest the tree holds
                            (--tree only): one line per build, newest first;
                            fails if any build fails
  --json                    the summary as one line of JSON
)";

constexpr std::string_view kStatusHelp = R"(Usage: korvane-publish status (--tree DIR | --url URL) [options]

Shows what the tree holds, read as it is: the channel head (launcher build,
signer and whether its signature verifies, issued and expiry times in UTC
(EXPIRED once past; "expired" in --json),
declared and effective revocations, client target), every build with its
manifest (version, signer, signature) and blob (path, sizes, present or
missing), and the resources that are named but missing or stored but named by
no manifest (leftover blobs and temporary files). A server lists nothing: with
--url, the head and the build it names. Digests are not checked (verify does).

Options:
  --json                    the report as one line of JSON
)";

constexpr std::string_view kPruneHelp = R"(Usage: korvane-publish prune --tree DIR --keep N [options]

Removes the manifests of the builds older than the N newest that DIR holds,
then the blobs only they name. The build the channel head names stays, and so
does a blob that a kept manifest names. Holds the tree's lock as publish does.
Every manifest must verify under the trust below: one that does not stops
prune before anything is removed (its texts could name any file).

Options:
  --keep N                  how many of the newest builds stay (at least 1)
  --dry-run                 list what would be removed, remove nothing
  --lock-timeout SECONDS    how long to wait for a publish into DIR (default 120)
  --json                    the summary as one line of JSON
)";

std::string one_line(std::string s) {
  // Embedded line breaks (from a file's or a library's text) are flattened.
  for (char& c : s)
    if (c == '\n' || c == '\r') c = ' ';
  return s;
}

struct Failure {
  int status = 1;  // 1 refused, 2 usage
  std::string message;
  std::string text;  // a report that goes with the failure (stdout), if any
  std::string json;  // the same as JSON, replacing the error line
};
Failure usage(std::string message) { return {2, std::move(message), {}, {}}; }
Failure refused(std::string message) { return {1, std::move(message), {}, {}}; }

struct Report {
  std::string text;
  std::string json;
};

using Outcome = std::expected<Report, Failure>;

struct OptionSpec {
  bool flag = false;         // takes no value
  bool repeatable = false;
  bool multi_value = false;  // takes every following argument up to the next "--" option
};

using Specs = std::map<std::string, OptionSpec, std::less<>>;
using Parsed = std::map<std::string, std::vector<std::string>, std::less<>>;

const Specs kTrustSpecs = {{"--trust", {.repeatable = true}},
                           {"--trust-revoker", {.repeatable = true}},
                           {"--root-launcher-sha256", {}},
                           {"--context-hex", {}}};

Specs with_trust(Specs specs) {
  specs.insert(kTrustSpecs.begin(), kTrustSpecs.end());
  return specs;
}

std::expected<Parsed, Failure> parse(std::string_view command, const std::vector<std::string>& args,
                                     const Specs& specs) {
  Parsed out;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    auto spec = specs.find(a);
    if (spec == specs.end()) {
      if (a == "--version" && command == "publish")
        return std::unexpected(usage("unknown option --version for publish (the release's version text is "
                                     "--release-version)"));
      if (a.starts_with("--")) return std::unexpected(usage("unknown option " + a + " for " + std::string(command)));
      return std::unexpected(usage("unexpected argument '" + a + "' for " + std::string(command)));
    }
    if (out.contains(a) && !spec->second.repeatable) return std::unexpected(usage(a + " given twice"));
    auto& values = out[a];
    if (spec->second.flag) continue;
    if (i + 1 >= args.size() || args[i + 1].starts_with("--")) return std::unexpected(usage(a + " needs a value"));
    values.push_back(args[++i]);
    while (spec->second.multi_value && i + 1 < args.size() && !args[i + 1].starts_with("--"))
      values.push_back(args[++i]);
  }
  return out;
}

std::expected<std::string, Failure> required(const Parsed& p, std::string_view command, std::string_view name) {
  auto it = p.find(name);
  if (it == p.end()) return std::unexpected(usage(std::string(command) + " needs " + std::string(name)));
  return it->second.front();
}

std::optional<std::string> optional_value(const Parsed& p, std::string_view name) {
  auto it = p.find(name);
  if (it == p.end()) return std::nullopt;
  return it->second.front();
}

bool has(const Parsed& p, std::string_view name) { return p.contains(name); }

// A whole number from `min` to 2^31-1.
std::expected<std::int32_t, Failure> parse_count(std::string_view option, const std::string& text, std::int32_t min) {
  std::int32_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  const bool digits_only = !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
  if (!digits_only || ec != std::errc{} || end != text.data() + text.size() || v < min)
    return std::unexpected(usage(std::string(option) + " must be a whole number from " + std::to_string(min) +
                                 " to 2147483647, got '" + text + "'"));
  return v;
}

std::expected<std::int32_t, Failure> parse_build(const std::string& text) { return parse_count("--build", text, 1); }

// "30d", "12h", "90m", "3600s" or "3600" (seconds), more than zero.
std::expected<std::int64_t, Failure> parse_duration(std::string_view option, const std::string& text) {
  std::string digits = text;
  std::int64_t unit = 1;
  if (!digits.empty()) {
    switch (digits.back()) {
      case 's': unit = 1; break;
      case 'm': unit = 60; break;
      case 'h': unit = 3600; break;
      case 'd': unit = 86400; break;
      default: unit = 0;
    }
    if (unit != 0) digits.pop_back();
    if (unit == 0) unit = 1;
  }
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  const bool ok = !digits.empty() && digits.find_first_not_of("0123456789") == std::string::npos &&
                  ec == std::errc{} && end == digits.data() + digits.size() && v > 0 &&
                  v <= std::int64_t{100} * 365 * 86400 / unit;
  if (!ok)
    return std::unexpected(usage(std::string(option) + " must be a positive number of seconds, or a number with s, "
                                 "m, h or d (at most 100 years), got '" + text + "'"));
  return v * unit;
}

void tell_lock_wait(std::function<void()>& on_wait, const std::string& tree) {
  if (::isatty(STDERR_FILENO) != 1) return;
  on_wait = [tree] {
    std::fprintf(stderr, "korvane-publish: waiting for another publish into %s to finish...\n", tree.c_str());
  };
}

std::expected<std::chrono::milliseconds, Failure> lock_timeout(const Parsed& p) {
  auto t = optional_value(p, "--lock-timeout");
  if (!t) return std::chrono::seconds(120);
  KV_TRY(const std::int32_t seconds, parse_count("--lock-timeout", *t, 0));
  return std::chrono::seconds(seconds);
}

// --tree or --url, one of them; a URL without trailing slashes.
struct Where {
  std::optional<std::string> tree;
  std::optional<std::string> url;
};
std::expected<Where, Failure> tree_or_url(const Parsed& p, std::string_view command) {
  Where w{optional_value(p, "--tree"), optional_value(p, "--url")};
  if (w.tree && w.url) return std::unexpected(usage(std::string(command) + " takes --tree or --url, not both"));
  if (!w.tree && !w.url) return std::unexpected(usage(std::string(command) + " needs --tree or --url"));
  if (w.url) {
    // The resource paths are appended to the base, as the installer does.
    while (w.url->ends_with('/')) w.url->pop_back();
    if (auto parts = korvane::installer::win32::split_https_url(*w.url); !parts)
      return std::unexpected(usage("--url " + *w.url + ": " + parts.error().display()));
  }
  return w;
}

bool is_lower_hex(std::string_view s, std::size_t digits) {
  return s.size() == digits && s.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

std::expected<std::array<std::uint8_t, 20>, Failure> parse_context(const std::string& hex) {
  constexpr std::string_view kDigits = "0123456789abcdef";
  std::array<std::uint8_t, 20> out{};
  const bool ok = is_lower_hex(hex, 40);
  for (std::size_t i = 0; ok && i < out.size(); ++i)
    out[i] = static_cast<std::uint8_t>(kDigits.find(hex[2 * i]) * 16 + kDigits.find(hex[2 * i + 1]));
  if (!ok || out[19] != 0x0A)
    return std::unexpected(usage("--context-hex must be 40 lower-case hex digits ending in 0a (a line feed)"));
  return out;
}

std::expected<pub::Trust, Failure> parse_trust(const Parsed& p) {
  pub::Trust trust;
  for (const auto& [option, may_revoke] : {std::pair{"--trust", false}, std::pair{"--trust-revoker", true}}) {
    auto it = p.find(option);
    if (it == p.end()) continue;
    for (const std::string& v : it->second) {
      const auto eq = v.find('=');
      if (eq == std::string::npos || eq == 0)
        return std::unexpected(usage(std::string(option) + " takes KID=KEY, got '" + v + "'"));
      const std::string kid = v.substr(0, eq);
      if (std::any_of(trust.keys.begin(), trust.keys.end(), [&](const auto& k) { return k.kid() == kid; }))
        return std::unexpected(usage("key id " + kid + " is trusted twice"));
      auto key = crypto::RuntimePubKey::from_hex(kid, may_revoke, v.substr(eq + 1));
      if (!key) return std::unexpected(usage(std::string(option) + " " + kid + ": " + key.error().display()));
      trust.keys.push_back(std::move(*key));
    }
  }
  if (auto sha = optional_value(p, "--root-launcher-sha256")) {
    if (!is_lower_hex(*sha, 64))
      return std::unexpected(usage("--root-launcher-sha256 must be 64 lower-case hex digits, got '" + *sha + "'"));
    trust.root_launcher_sha256 = *sha;
  }
  if (auto c = optional_value(p, "--context-hex")) {
    KV_TRY(trust.context, parse_context(*c));
  }
  return trust;
}

// "\rkorvane-publish: compressing the launcher:  42%" while it runs, for
// launchers big enough to wait for.
pub::Progress terminal_progress() {
  if (::isatty(STDERR_FILENO) != 1) return {};
  auto last = std::make_shared<int>(-1);
  return [last](std::uint64_t done, std::uint64_t total) {
    if (total < (1u << 20)) return;
    const int pct = static_cast<int>(done * 100 / total);
    if (pct == *last) return;
    *last = pct;
    std::fprintf(stderr, "\rkorvane-publish: compressing the launcher: %3d%%%s", pct, done == total ? "\n" : "");
    std::fflush(stderr);
  };
}

// A PIN in a token key's URI on the command line is in the process list.
void warn_of_pin_arguments(const Parsed& p, std::initializer_list<std::string_view> options) {
  for (const std::string_view option : options)
    if (auto v = optional_value(p, option))
      if (auto warning = korvane::signer::command_line_pin_warning(option, *v))
        std::fprintf(stderr, "korvane-publish: %s\n", warning->c_str());
}

korvane::signer::TokenSettings token_settings(const Parsed& p) {
  korvane::signer::TokenSettings t;
  if (auto m = optional_value(p, "--pkcs11-module")) t.module = *m;
  if (auto f = optional_value(p, "--pin-file")) t.pin_file = *f;
  return t;
}

Outcome run_keygen(const std::vector<std::string>& args) {
  KV_TRY(auto p, parse("keygen", args,
                       {{"--out-seed", {}},
                        {"--out-pub", {}},
                        {"--pkcs11", {}},
                        {"--pkcs11-module", {}},
                        {"--pin-file", {}}}));
  warn_of_pin_arguments(p, {"--pkcs11"});
  if (auto uri = optional_value(p, "--pkcs11")) {
    if (has(p, "--out-seed")) return std::unexpected(usage("keygen takes --out-seed or --pkcs11, not both"));
    KV_TRY(auto pubf, required(p, "keygen", "--out-pub"));
    auto r = pub::keygen_token(*uri, token_settings(p), pubf);
    if (!r) return std::unexpected(refused(r.error()));
    return Report{"generated an Ed25519 key pair on the token (the private key stays there) and wrote public key " +
                      pubf + ": " + r->public_key_hex,
                  {}};
  }
  if (has(p, "--pkcs11-module") || has(p, "--pin-file"))
    return std::unexpected(usage("--pkcs11-module and --pin-file go with --pkcs11"));
  KV_TRY(auto seed, required(p, "keygen", "--out-seed"));
  KV_TRY(auto pubf, required(p, "keygen", "--out-pub"));
  auto r = pub::keygen(seed, pubf);
  if (!r) return std::unexpected(refused(r.error()));
  return Report{"wrote seed " + seed + " (0600, keep it secret) and public key " + pubf + ": " + r->public_key_hex,
                {}};
}

Outcome run_publish(const std::vector<std::string>& args) {
  KV_TRY(auto p, parse("publish", args,
                       with_trust({{"--tree", {}},
                                   {"--root-launcher", {}},
                                   {"--launcher", {}},
                                   {"--build", {}},
                                   {"--release-seed", {}},
                                   {"--release-key", {}},
                                   {"--kid", {}},
                                   {"--head-seed", {}},
                                   {"--head-key", {}},
                                   {"--head-kid", {}},
                                   {"--pkcs11-module", {}},
                                   {"--pin-file", {}},
                                   {"--revoke", {.repeatable = true, .multi_value = true}},
                                   {"--unrevoke", {.repeatable = true, .multi_value = true}},
                                   {"--compression", {}},
                                   {"--level", {}},
                                   {"--deltas", {}},
                                   {"--release-version", {}},
                                   {"--allow-downgrade", {.flag = true}},
                                   {"--replace", {.flag = true}},
                                   {"--dry-run", {.flag = true}},
                                   {"--lock-timeout", {}},
                                   {"--expires-in", {}},
                                   {"--json", {.flag = true}}})));
  warn_of_pin_arguments(p, {"--release-key", "--head-key"});
  pub::PublishOptions o;
  KV_TRY(auto tree, required(p, "publish", "--tree"));
  KV_TRY(auto root, required(p, "publish", "--root-launcher"));
  KV_TRY(auto launcher, required(p, "publish", "--launcher"));
  KV_TRY(auto build_text, required(p, "publish", "--build"));
  const auto seed = optional_value(p, "--release-seed");
  const auto release_key = optional_value(p, "--release-key");
  if (seed && release_key) return std::unexpected(usage("publish takes --release-seed or --release-key, not both"));
  if (!seed && !release_key) return std::unexpected(usage("publish needs --release-seed or --release-key"));
  KV_TRY(o.build, parse_build(build_text));
  o.tree = tree;
  o.root_launcher = root;
  o.launcher = launcher;
  o.release_seed = seed.value_or("");
  o.release_key = release_key.value_or("");
  o.token = token_settings(p);
  if (auto kid = optional_value(p, "--kid")) o.kid = *kid;
  auto head_seed = optional_value(p, "--head-seed");
  auto head_key = optional_value(p, "--head-key");
  auto head_kid = optional_value(p, "--head-kid");
  if (head_seed && head_key) return std::unexpected(usage("publish takes --head-seed or --head-key, not both"));
  if (static_cast<bool>(head_seed || head_key) != head_kid.has_value())
    return std::unexpected(usage(std::string(head_key ? "--head-key" : "--head-seed") + " and --head-kid go together"));
  if (head_seed || head_key) {
    if (head_seed && *head_seed == "-" && seed && *seed == "-")
      return std::unexpected(usage("--release-seed and --head-seed cannot both read standard input"));
    if (head_seed) o.head_seed = *head_seed;
    o.head_key = head_key;
    o.head_kid = *head_kid;
  }
  if (auto it = p.find("--revoke"); it != p.end()) o.revoke = it->second;
  if (auto it = p.find("--unrevoke"); it != p.end()) o.unrevoke = it->second;
  if (auto c = optional_value(p, "--compression")) {
    if (*c != "zstd" && *c != "none") return std::unexpected(usage("--compression must be zstd or none, got '" + *c + "'"));
    o.compression = *c;
  }
  if (auto l = optional_value(p, "--level")) {
    KV_TRY(o.level, parse_count("--level", *l, 1));
    if (o.level > pub::kMaxZstdLevel)
      return std::unexpected(usage("--level must be from 1 to " + std::to_string(pub::kMaxZstdLevel) + ", got '" +
                                   *l + "'"));
  }
  if (auto k = optional_value(p, "--deltas")) {
    KV_TRY(o.deltas, parse_count("--deltas", *k, 0));
  }
  if (auto v = optional_value(p, "--release-version")) o.release_version = *v;
  KV_TRY(o.trust, parse_trust(p));
  o.allow_downgrade = has(p, "--allow-downgrade");
  o.replace = has(p, "--replace");
  o.dry_run = has(p, "--dry-run");
  KV_TRY(o.lock_timeout, lock_timeout(p));
  if (auto e = optional_value(p, "--expires-in")) {
    KV_TRY(o.expires_in, parse_duration("--expires-in", *e));
  }
  o.progress = terminal_progress();
  tell_lock_wait(o.on_lock_wait, tree);
  auto r = pub::publish(o);
  if (!r) return std::unexpected(refused(r.error()));
  return Report{pub::summary(*r, tree), pub::summary_json(*r, tree)};
}

Outcome run_verify(const std::vector<std::string>& args) {
  KV_TRY(auto p, parse("verify", args,
                       with_trust({{"--tree", {}},
                                   {"--url", {}},
                                   {"--build", {}},
                                   {"--all", {.flag = true}},
                                   {"--json", {.flag = true}}})));
  KV_TRY(const Where where, tree_or_url(p, "verify"));
  std::optional<std::int32_t> build;
  if (auto b = optional_value(p, "--build")) {
    KV_TRY(build, parse_build(*b));
  }
  KV_TRY(const pub::Trust trust, parse_trust(p));
  if (has(p, "--all")) {
    if (build) return std::unexpected(usage("verify takes --all or --build, not both"));
    if (!where.tree) return std::unexpected(usage("verify --all needs --tree (a server lists no builds)"));
    auto all = pub::verify_tree_all(*where.tree, trust);
    if (!all) return std::unexpected(refused(all.error()));
    std::string text;
    nlohmann::ordered_json builds = nlohmann::ordered_json::array();
    std::vector<std::int32_t> failed;
    for (const auto& v : *all) {
      if (!text.empty()) text += "\n";
      if (v.result) {
        text += pub::summary(*v.result);
        builds.push_back(nlohmann::ordered_json::parse(pub::summary_json(*v.result)));
        builds.back().erase("command");
      } else {
        failed.push_back(v.build);
        text += "build " + std::to_string(v.build) + ": " + one_line(v.result.error());
        builds.push_back({{"ok", false}, {"build", v.build}, {"error", v.result.error()}});
      }
    }
    const nlohmann::ordered_json j = {{"ok", failed.empty()}, {"command", "verify"}, {"builds", builds}};
    const std::string json = j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    if (!failed.empty()) {
      std::string list;
      for (auto n : failed) list += (list.empty() ? "" : ", ") + std::to_string(n);
      return std::unexpected(Failure{1, std::to_string(failed.size()) + " of " + std::to_string(all->size()) +
                                            " builds fail (" + list + ")",
                                     text, json});
    }
    return Report{text, json};
  }
  std::expected<pub::VerifyResult, std::string> r =
      where.tree ? pub::verify_tree(*where.tree, build, trust) : pub::verify_url(*where.url, build, trust);
  if (!r) return std::unexpected(refused(r.error()));
  return Report{pub::summary(*r), pub::summary_json(*r)};
}

Outcome run_status(const std::vector<std::string>& args) {
  KV_TRY(auto p, parse("status", args, with_trust({{"--tree", {}}, {"--url", {}}, {"--json", {.flag = true}}})));
  KV_TRY(const Where where, tree_or_url(p, "status"));
  KV_TRY(const pub::Trust trust, parse_trust(p));
  auto r = where.tree ? pub::status_tree(*where.tree, trust) : pub::status_url(*where.url, trust);
  if (!r) return std::unexpected(refused(r.error()));
  return Report{pub::status_text(*r), pub::status_json(*r)};
}

Outcome run_prune(const std::vector<std::string>& args) {
  KV_TRY(auto p, parse("prune", args,
                       with_trust({{"--tree", {}},
                                   {"--keep", {}},
                                   {"--dry-run", {.flag = true}},
                                   {"--lock-timeout", {}},
                                   {"--json", {.flag = true}}})));
  pub::PruneOptions o;
  KV_TRY(auto tree, required(p, "prune", "--tree"));
  KV_TRY(auto keep, required(p, "prune", "--keep"));
  o.tree = tree;
  KV_TRY(o.keep, parse_count("--keep", keep, 1));
  o.dry_run = has(p, "--dry-run");
  KV_TRY(o.trust, parse_trust(p));
  KV_TRY(o.lock_timeout, lock_timeout(p));
  tell_lock_wait(o.on_lock_wait, tree);
  auto r = pub::prune(o);
  if (!r) return std::unexpected(refused(r.error()));
  return Report{pub::summary(*r), pub::summary_json(*r)};
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  if (args.empty() || args.front() == "--help" || args.front() == "-h") {
    if (args.empty()) {
      std::fputs("korvane-publish: missing command (keygen, publish, verify, status, prune or push); see --help\n", stderr);
      return 2;
    }
    std::fwrite(kOverview.data(), 1, kOverview.size(), stdout);
    return 0;
  }
  if (args.front() == "--version") {
    std::printf("korvane-publish %s\n", KORVANE_PUBLISH_VERSION);
    return 0;
  }

  const std::string& command = args.front();
  const std::vector<std::string> rest(args.begin() + 1, args.end());
  if (command == "push")
    return pub::push_main(rest, [](const std::vector<std::string>& trust_args) -> std::expected<pub::Trust, std::string> {
      auto p = parse("push", trust_args, kTrustSpecs);
      if (!p) return std::unexpected(p.error().message);
      auto t = parse_trust(*p);
      if (!t) return std::unexpected(t.error().message);
      return std::move(*t);
    });
  const std::map<std::string_view, std::pair<Outcome (*)(const std::vector<std::string>&), std::string>> commands = {
      {"keygen", {run_keygen, std::string(kKeygenHelp) + "\n" + std::string(kTokenHelp)}},
      {"publish",
       {run_publish, std::string(kPublishHelp) + "\n" + std::string(kTrustHelp) + std::string(kPublishContextHelp) +
                         "\n" + std::string(kTokenHelp)}},
      {"verify", {run_verify, std::string(kVerifyHelp) + "\n" + std::string(kTrustHelp)}},
      {"status", {run_status, std::string(kStatusHelp) + "\n" + std::string(kTrustHelp)}},
      {"prune", {run_prune, std::string(kPruneHelp) + "\n" + std::string(kTrustHelp)}},
  };
  auto it = commands.find(command);
  if (it == commands.end()) {
    std::fprintf(stderr, "korvane-publish: unknown command '%s' (keygen, publish, verify, status, prune or push); see --help\n",
                 one_line(command).c_str());
    return 2;
  }
  if (std::any_of(rest.begin(), rest.end(), [](const std::string& a) { return a == "--help" || a == "-h"; })) {
    std::fwrite(it->second.second.data(), 1, it->second.second.size(), stdout);
    return 0;
  }

  const bool json = command != "keygen" && std::find(rest.begin(), rest.end(), "--json") != rest.end();
  const Outcome outcome = it->second.first(rest);
  if (!outcome) {
    const std::string message = one_line(outcome.error().message);
    if (!json && !outcome.error().text.empty()) std::printf("%s\n", outcome.error().text.c_str());
    std::fflush(stdout);
    std::fprintf(stderr, "korvane-publish: %s\n", message.c_str());
    if (json && !outcome.error().json.empty()) {
      std::printf("%s\n", outcome.error().json.c_str());
    } else if (json) {
      const nlohmann::ordered_json j = {
          {"ok", false}, {"command", command}, {"exit_status", outcome.error().status}, {"error", message}};
      std::printf("%s\n", j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace).c_str());
    }
    return outcome.error().status;
  }
  std::printf("%s\n", json ? outcome->json.c_str() : outcome->text.c_str());
  return 0;
}
