// SPDX-License-Identifier: Apache-2.0
// korvane-publish publish.
#include "cli_commands.hpp"

#include <korvane_proto/result.hpp>

namespace korvane::publish_cli {

// Implements the publish subcommand: it turns the command line into one pub::PublishOptions and
// passes it to pub::publish, which does the actual release. The arguments are scanned against a
// table of options, then checked for missing, conflicting and malformed values, and only after
// that is the release started. Failures found here are usage errors, while an error from
// pub::publish is a refusal. An optional setting that was not given leaves the default in
// PublishOptions, apart from the lock timeout and the trust settings, which come from their own
// parsers.
constexpr std::string_view kPublishContextHelp = R"(  (publish also signs under --context-hex)
)";

// This text is not tied to the code: option names must match the table in run_publish, and the "1
// to 22" of --level must match pub::kMaxZstdLevel. The token and trust options have help texts of
// their own.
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

Outcome run_publish(const std::vector<std::string>& args) {
  // An option missing from this table is refused as unknown. with_trust adds the trust options,
  // which parse_trust reads further down.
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
  // Together with the next check this leaves exactly one source for the release key.
  if (seed && release_key) return std::unexpected(usage("publish takes --release-seed or --release-key, not both"));
  if (!seed && !release_key) return std::unexpected(usage("publish needs --release-seed or --release-key"));
  KV_TRY(o.build, parse_build(build_text));
  o.tree = tree;
  o.root_launcher = root;
  o.launcher = launcher;
  // The option that was not given becomes an empty string in its field.
  o.release_seed = seed.value_or("");
  o.release_key = release_key.value_or("");
  o.token = token_settings(p);
  if (auto kid = optional_value(p, "--kid")) o.kid = *kid;
  auto head_seed = optional_value(p, "--head-seed");
  auto head_key = optional_value(p, "--head-key");
  auto head_kid = optional_value(p, "--head-kid");
  if (head_seed && head_key) return std::unexpected(usage("publish takes --head-seed or --head-key, not both"));
  // Compares "some head key given" with "head key id given"; the two must agree. With --head-kid
  // alone it is false against true, and the message names --head-seed, as it does whenever
  // --head-key is absent.
  if (static_cast<bool>(head_seed || head_key) != head_kid.has_value())
    return std::unexpected(usage(std::string(head_key ? "--head-key" : "--head-seed") + " and --head-kid go together"));
  if (head_seed || head_key) {
    // Standard input can be read through only once, so the second seed would find nothing left.
    if (head_seed && *head_seed == "-" && seed && *seed == "-")
      return std::unexpected(usage("--release-seed and --head-seed cannot both read standard input"));
    if (head_seed) o.head_seed = *head_seed;
    o.head_key = head_key;
    // The pairing check above guarantees a value here.
    o.head_kid = *head_kid;
  }
  // Takes the whole list, with repeats of the option already joined by parse(): "--revoke a b
  // --revoke c" gives a, b, c.
  if (auto it = p.find("--revoke"); it != p.end()) o.revoke = it->second;
  if (auto it = p.find("--unrevoke"); it != p.end()) o.unrevoke = it->second;
  if (auto c = optional_value(p, "--compression")) {
    // Checked here so that a misspelt method is a usage error rather than a refusal from the
    // publisher.
    if (*c != "zstd" && *c != "none") return std::unexpected(usage("--compression must be zstd or none, got '" + *c + "'"));
    o.compression = *c;
  }
  if (auto l = optional_value(p, "--level")) {
    KV_TRY(o.level, parse_count("--level", *l, 1));
    // parse_count takes only a lower bound, so the upper one is tested separately. With a maximum
    // of 22, "--level 23" passes the first check and is refused by this one.
    if (o.level > pub::kMaxZstdLevel)
      return std::unexpected(usage("--level must be from 1 to " + std::to_string(pub::kMaxZstdLevel) + ", got '" +
                                   *l + "'"));
  }
  if (auto k = optional_value(p, "--deltas")) {
    // Zero is valid and means no deltas.
    KV_TRY(o.deltas, parse_count("--deltas", *k, 0));
  }
  if (auto v = optional_value(p, "--release-version")) o.release_version = *v;
  // With no trust option on the command line this is a default-constructed Trust.
  KV_TRY(o.trust, parse_trust(p));
  // These three are flags without values, so their presence is all there is to read.
  o.allow_downgrade = has(p, "--allow-downgrade");
  o.replace = has(p, "--replace");
  o.dry_run = has(p, "--dry-run");
  // Assigned even without --lock-timeout, because lock_timeout() supplies 120 seconds itself.
  KV_TRY(o.lock_timeout, lock_timeout(p));
  if (auto e = optional_value(p, "--expires-in")) {
    KV_TRY(o.expires_in, parse_duration("--expires-in", *e));
  }
  // This callback and the lock message write to standard error, and only when it is a terminal, so
  // they never mix with a report on standard output.
  o.progress = terminal_progress();
  tell_lock_wait(o.on_lock_wait, tree);
  // Every usage check lies above this call, so a mistyped command line returns before the
  // publisher is started.
  auto r = pub::publish(o);
  if (!r) return std::unexpected(refused(r.error()));
  // Both forms are filled in whether or not --json was given; the flag is not consulted in this
  // function.
  return Report{pub::summary(*r, tree), pub::summary_json(*r, tree)};
}

}  // namespace korvane::publish_cli
