// SPDX-License-Identifier: Apache-2.0
// korvane-publish's command line: the option scanner every subcommand uses,
// the parsers of the values they share, and how a subcommand reports.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "publisher.hpp"

namespace korvane::publish_cli {

namespace pub = korvane::publisher;
namespace crypto = korvane_proto::crypto;

// The help texts of the options more than one subcommand takes.
extern const std::string_view kTokenHelp;
extern const std::string_view kTrustHelp;

std::string one_line(std::string s);

struct Failure {
  int status = 1;  // 1 refused, 2 usage
  std::string message;
  std::string text;  // a report that goes with the failure (stdout), if any
  std::string json;  // the same as JSON, replacing the error line
};
Failure usage(std::string message);
Failure refused(std::string message);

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

extern const Specs kTrustSpecs;

Specs with_trust(Specs specs);

std::expected<Parsed, Failure> parse(std::string_view command, const std::vector<std::string>& args,
                                     const Specs& specs);

std::expected<std::string, Failure> required(const Parsed& p, std::string_view command, std::string_view name);

std::optional<std::string> optional_value(const Parsed& p, std::string_view name);

bool has(const Parsed& p, std::string_view name);

// A whole number from `min` to 2^31-1.
std::expected<std::int32_t, Failure> parse_count(std::string_view option, const std::string& text, std::int32_t min);

std::expected<std::int32_t, Failure> parse_build(const std::string& text);

// "30d", "12h", "90m", "3600s" or "3600" (seconds), more than zero.
std::expected<std::int64_t, Failure> parse_duration(std::string_view option, const std::string& text);

void tell_lock_wait(std::function<void()>& on_wait, const std::string& tree);

std::expected<std::chrono::milliseconds, Failure> lock_timeout(const Parsed& p);

// --tree or --url, one of them; a URL without trailing slashes.
struct Where {
  std::optional<std::string> tree;
  std::optional<std::string> url;
};
std::expected<Where, Failure> tree_or_url(const Parsed& p, std::string_view command);

std::expected<std::array<std::uint8_t, 20>, Failure> parse_context(const std::string& hex);

std::expected<pub::Trust, Failure> parse_trust(const Parsed& p);

// "\rkorvane-publish: compressing the launcher:  42%" while it runs, for
// launchers big enough to wait for.
pub::Progress terminal_progress();

// A PIN in a token key's URI on the command line is in the process list.
void warn_of_pin_arguments(const Parsed& p, std::initializer_list<std::string_view> options);

korvane::signer::TokenSettings token_settings(const Parsed& p);

}  // namespace korvane::publish_cli
