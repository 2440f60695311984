// SPDX-License-Identifier: Apache-2.0
// korvane-publish entry: argument parsing and reporting. Results go to stdout
// (one line, or one JSON line with --json); errors are one line on stderr.
// Exit status 0 done, 1 refused, 2 usage error. Nothing secret is ever printed.
#include <algorithm>
#include <cstdio>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cli_commands.hpp"

using namespace korvane::publish_cli;

namespace {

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

}  // namespace

int main(int argc, char** argv) {
  // The program name is skipped only when argc is positive; with argc 0 both ends of the range are
  // argv, so args is empty and counts as a missing command.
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
  // push leaves before the table because run_push returns the exit status itself rather than an
  // Outcome, so the help, JSON and error handling below does not apply to it.
  if (command == "push") return run_push(rest);
  // A command added here must also be named in kOverview and in the lists of the two usage errors
  // above and below.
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
  // Help is looked for before the handler runs, at any position after the command: "prune --tree D
  // --keep 2 --help" prints the options and removes nothing.
  if (std::any_of(rest.begin(), rest.end(), [](const std::string& a) { return a == "--help" || a == "-h"; })) {
    std::fwrite(it->second.second.data(), 1, it->second.second.size(), stdout);
    return 0;
  }

  // The raw arguments are searched because a failed handler gives no parsed options back, and its
  // error must still come out as JSON. keygen reports in text even with --json.
  const bool json = command != "keygen" && std::find(rest.begin(), rest.end(), "--json") != rest.end();
  const Outcome outcome = it->second.first(rest);
  if (!outcome) {
    const std::string message = one_line(outcome.error().message);
    if (!json && !outcome.error().text.empty()) std::printf("%s\n", outcome.error().text.c_str());
    // stdout may be buffered while stderr is not; flushing first keeps the detail text ahead of
    // the error when both go to the same place.
    std::fflush(stdout);
    std::fprintf(stderr, "korvane-publish: %s\n", message.c_str());
    // The handler's own JSON is preferred; without it an object is built from the status and
    // message, so a failure under --json still puts a line on stdout.
    if (json && !outcome.error().json.empty()) {
      std::printf("%s\n", outcome.error().json.c_str());
    } else if (json) {
      const nlohmann::ordered_json j = {
          {"ok", false}, {"command", command}, {"exit_status", outcome.error().status}, {"error", message}};
      // By default dump throws on invalid UTF-8, which a message quoting an argument or path can
      // hold; here such bytes are replaced instead.
      std::printf("%s\n", j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace).c_str());
    }
    return outcome.error().status;
  }
  std::printf("%s\n", json ? outcome->json.c_str() : outcome->text.c_str());
  return 0;
}
