// SPDX-License-Identifier: Apache-2.0
// korvane-publish's subcommands, each with its help text: they scan their
// own arguments and return a report or a failure for main to print.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "cli_options.hpp"

namespace korvane::publish_cli {

extern const std::string_view kKeygenHelp;
Outcome run_keygen(const std::vector<std::string>& args);

extern const std::string_view kPublishContextHelp;
extern const std::string_view kPublishHelp;
Outcome run_publish(const std::vector<std::string>& args);

extern const std::string_view kVerifyHelp;
extern const std::string_view kStatusHelp;
extern const std::string_view kPruneHelp;
Outcome run_verify(const std::vector<std::string>& args);
Outcome run_status(const std::vector<std::string>& args);
Outcome run_prune(const std::vector<std::string>& args);

// push prints its own report; its exit status.
int run_push(const std::vector<std::string>& args);

}  // namespace korvane::publish_cli
