// SPDX-License-Identifier: Apache-2.0
// korvane-publish verify, status and prune: what a tree or a server holds.
#include "cli_commands.hpp"

#include <nlohmann/json.hpp>

#include <korvane_proto/result.hpp>

namespace korvane::publish_cli {

// Shown to the user as is, so it has to be kept in step with the option specs that run_verify
// hands to parse. The trust options are added there by with_trust and are not listed in this text.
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

// The bounds stated here are enforced in run_prune: the minimum of 1 for --keep is the last
// argument of its parse_count call.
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

// Settles the command line first: options, then tree or URL, build and trust, each ending the run
// with its own error. After that there are two paths. With --all, every build's result is gathered
// into one text and one JSON array, and a failing build does not stop the loop. Otherwise a single
// verification either gives the report or is refused.
Outcome run_verify(const std::vector<std::string>& args) {
  KV_TRY(auto p, parse("verify", args,
                       with_trust({{"--tree", {}},
                                   {"--url", {}},
                                   {"--build", {}},
                                   {"--all", {.flag = true}},
                                   {"--json", {.flag = true}}})));
  KV_TRY(const Where where, tree_or_url(p, "verify"));
  // Stays empty without --build, which is how the verify calls below learn that the build named by
  // the channel head is meant.
  std::optional<std::int32_t> build;
  if (auto b = optional_value(p, "--build")) {
    KV_TRY(build, parse_build(*b));
  }
  KV_TRY(const pub::Trust trust, parse_trust(p));
  if (has(p, "--all")) {
    if (build) return std::unexpected(usage("verify takes --all or --build, not both"));
    if (!where.tree) return std::unexpected(usage("verify --all needs --tree (a server lists no builds)"));
    auto all = pub::verify_tree_all(*where.tree, trust);
    // An error here means that there is no list of results at all. The failure of a single build
    // arrives in that build's own result and is handled in the loop.
    if (!all) return std::unexpected(refused(all.error()));
    std::string text;
    nlohmann::ordered_json builds = nlohmann::ordered_json::array();
    std::vector<std::int32_t> failed;
    for (const auto& v : *all) {
      // The separator goes before each entry but the first, so the text has no trailing newline.
      if (!text.empty()) text += "\n";
      if (v.result) {
        text += pub::summary(*v.result);
        // summary_json yields text, so it is parsed back to nest as an object instead of a quoted
        // string. The ordered type keeps its keys in their order. The "command" key is then
        // dropped because the enclosing object carries it once for all builds.
        builds.push_back(nlohmann::ordered_json::parse(pub::summary_json(*v.result)));
        builds.back().erase("command");
      } else {
        failed.push_back(v.build);
        // The text keeps to one line per build, so the error is passed through one_line. The JSON
        // entry takes the error unchanged, since dump escapes line breaks.
        text += "build " + std::to_string(v.build) + ": " + one_line(v.result.error());
        builds.push_back({{"ok", false}, {"build", v.build}, {"error", v.result.error()}});
      }
    }
    const nlohmann::ordered_json j = {{"ok", failed.empty()}, {"command", "verify"}, {"builds", builds}};
    // An indent of -1 puts everything on one line. Error texts may hold bytes that are not UTF-8,
    // for which dump would throw by default; the replace handler substitutes them instead.
    const std::string json = j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    if (!failed.empty()) {
      // With results for 12, 11 and 10 of which the last two fail, the message reads "2 of 3
      // builds fail (11, 10)". The full text and JSON travel with the failure, so the builds that
      // passed are still reported.
      std::string list;
      for (auto n : failed) list += (list.empty() ? "" : ", ") + std::to_string(n);
      return std::unexpected(Failure{1, std::to_string(failed.size()) + " of " + std::to_string(all->size()) +
                                            " builds fail (" + list + ")",
                                     text, json});
    }
    return Report{text, json};
  }
  // Dereferencing where.url relies on tree_or_url having set one of the two whenever it succeeds.
  std::expected<pub::VerifyResult, std::string> r =
      where.tree ? pub::verify_tree(*where.tree, build, trust) : pub::verify_url(*where.url, build, trust);
  if (!r) return std::unexpected(refused(r.error()));
  return Report{pub::summary(*r), pub::summary_json(*r)};
}

// Takes the same path as a single verify, but has no build to choose. Trust is still parsed,
// because the report says whether signatures verify.
Outcome run_status(const std::vector<std::string>& args) {
  KV_TRY(auto p, parse("status", args, with_trust({{"--tree", {}}, {"--url", {}}, {"--json", {.flag = true}}})));
  KV_TRY(const Where where, tree_or_url(p, "status"));
  KV_TRY(const pub::Trust trust, parse_trust(p));
  auto r = where.tree ? pub::status_tree(*where.tree, trust) : pub::status_url(*where.url, trust);
  if (!r) return std::unexpected(refused(r.error()));
  return Report{pub::status_text(*r), pub::status_json(*r)};
}

// Works on a local tree only, so --tree is required and there is no --url. All options are
// gathered into PruneOptions before pub::prune is called, so a bad value ends the command before
// the tree is touched.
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
  // Must come before pub::prune, which receives the callback as part of the options.
  tell_lock_wait(o.on_lock_wait, tree);
  auto r = pub::prune(o);
  if (!r) return std::unexpected(refused(r.error()));
  return Report{pub::summary(*r), pub::summary_json(*r)};
}

}  // namespace korvane::publish_cli
