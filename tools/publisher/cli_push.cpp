// SPDX-License-Identifier: Apache-2.0
// korvane-publish push: its command line is push's own; the trust options are
// scanned here, as for every subcommand.
#include "cli_commands.hpp"

#include "push.hpp"

namespace korvane::publish_cli {

int run_push(const std::vector<std::string>& args) {
  return pub::push_main(args, [](const std::vector<std::string>& trust_args) -> std::expected<pub::Trust, std::string> {
    auto p = parse("push", trust_args, kTrustSpecs);
    if (!p) return std::unexpected(p.error().message);
    auto t = parse_trust(*p);
    if (!t) return std::unexpected(t.error().message);
    return std::move(*t);
  });
}

}  // namespace korvane::publish_cli
