// SPDX-License-Identifier: Apache-2.0
// The tool's shared conventions, through the real executable.
#include <algorithm>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cli_support.hpp"
#include "proto_cli_test_support.hpp"
#include "support/process.hpp"

namespace korvane::proto_cli {
namespace {

using test::run_tool;

// The three inputs cover no arguments at all, an unknown word and an unknown option.
TEST(ProtoCli, UsageErrorsExitTwoWithOneLineOnStderr) {
  for (const auto& args : std::vector<std::vector<std::string>>{{}, {"no-such-command"}, {"--bogus"}}) {
    const auto r = run_tool(args);
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_TRUE(r.out.empty());
    // Without this stop an empty string would pass the next check: find gives npos, and size() - 1
    // wraps to the same value.
    ASSERT_FALSE(r.err.empty());
    // The first line feed being the last character proves that there is exactly one line.
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
    EXPECT_NE(r.err.find("usage: korvane-proto"), std::string::npos) << r.err;
  }
}

TEST(ProtoCli, HelpListsUsageAndExitsZero) {
  const auto r = run_tool({"--help"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_NE(r.out.find("usage:"), std::string::npos);
  EXPECT_TRUE(r.err.empty());
}

// The version the package, the installer's resource and the tool share.
TEST(ProtoCli, VersionIsTheProjectVersion) {
  const auto r = run_tool({"--version"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "korvane-proto " KORVANE_PROJECT_VERSION "\n");
  EXPECT_TRUE(r.err.empty());
}

// A group's help lists its subcommands; a subcommand's says what it does,
// its arguments and one example that uses it.
TEST(ProtoCli, EveryGroupAndSubcommandHasItsHelp) {
  for (auto group : {ticket_commands(), machine_commands(), client_commands(), vault_commands()}) {
    for (const Command& c : group) {
      SCOPED_TRACE(std::string(c.words));
      std::vector<std::string> args;
      // Splits the command's words at spaces. For "ticket verify" the position goes 0, 7, npos and
      // yields "ticket" and "verify".
      for (std::size_t at = 0; at != std::string_view::npos;) {
        const std::size_t sp = c.words.find(' ', at);
        args.emplace_back(c.words.substr(at, sp == std::string_view::npos ? sp : sp - at));
        at = sp == std::string_view::npos ? sp : sp + 1;
      }
      // Only two-word commands belong to a group; one-word commands go straight to their own help
      // below.
      if (args.size() == 2) {
        const auto g = run_tool({args[0], "--help"});
        EXPECT_EQ(g.exit_code, 0);
        EXPECT_TRUE(g.out.starts_with("usage: korvane-proto " + args[0] + " (")) << g.out;
        // The trailing space keeps a longer name that begins the same way from satisfying the
        // check. It relies on the group help padding each name with at least two spaces.
        EXPECT_NE(g.out.find("\n  " + args[1] + " "), std::string::npos) << g.out;
        EXPECT_EQ(g.err, "");
        const auto bare = run_tool({args[0]});
        EXPECT_EQ(bare.exit_code, 2);
        EXPECT_TRUE(bare.err.starts_with("missing subcommand; usage: korvane-proto " + args[0] + " (")) << bare.err;
        EXPECT_EQ(std::count(bare.err.begin(), bare.err.end(), '\n'), 1) << bare.err;
      }
      args.push_back("--help");
      const auto h = run_tool(args);
      EXPECT_EQ(h.exit_code, 0);
      EXPECT_EQ(h.err, "");
      const CommandHelp* help = help_for(c.words);
      // The pointer is dereferenced below, so a command without a help entry ends the test here.
      ASSERT_NE(help, nullptr);
      EXPECT_TRUE(h.out.starts_with("usage: korvane-proto " + std::string(c.words))) << h.out;
      EXPECT_NE(h.out.find("\n" + std::string(help->does) + "\n"), std::string::npos) << h.out;
      EXPECT_NE(h.out.find("\nexample:\n  korvane-proto "), std::string::npos) << h.out;
      // The example must use the command it documents, not merely some other korvane-proto call.
      EXPECT_NE(help->example.find("korvane-proto " + std::string(c.words)), std::string_view::npos) << help->example;
      if (!c.usage.empty()) {
        EXPECT_NE(h.out.find("\narguments:\n"), std::string::npos) << h.out;
      }
    }
  }
  // A known group with an unknown second word gets the group's usage and not the general one. The
  // expected text also fixes the order of the two subcommands, which comes from their order in the
  // table.
  const auto unknown = run_tool({"ticket", "mint"});
  EXPECT_EQ(unknown.exit_code, 2);
  EXPECT_TRUE(unknown.err.starts_with("unknown subcommand ticket mint; usage: korvane-proto ticket (sign|verify) ..."))
      << unknown.err;
}

TEST(ProtoCli, RecordHelpListsEveryRecordName) {
  const auto h = run_tool({"record", "--help"});
  EXPECT_EQ(h.exit_code, 0);
  const auto names = record_names();
  // Keeps the loop below from passing on an empty or badly shortened list.
  EXPECT_GT(names.size(), 40u);
  // The indent and the line feeds on both sides match a whole line, so a name contained in a
  // longer one does not count as listed.
  for (std::string_view name : names) EXPECT_NE(h.out.find("\n  " + std::string(name) + "\n"), std::string::npos) << name;
}

TEST(ProtoCli, VersionIsOneLine) {
  const auto r = run_tool({"--version"});
  EXPECT_EQ(r.exit_code, 0);
  // regex_match has to cover the entire output, so a suffix after the digits, a second line or a
  // missing line feed fails.
  EXPECT_TRUE(std::regex_match(r.out, std::regex("korvane-proto [0-9]+(\\.[0-9]+)*\n"))) << r.out;
  EXPECT_EQ(r.err, "");
}

// --json: one line of JSON holding what the plain form prints.
TEST(ProtoCli, JsonFormsHoldThePlainResults) {
  const auto plain = run_tool({"defaults"});
  const auto json = run_tool({"defaults", "--json"});
  ASSERT_EQ(json.exit_code, 0) << json.err;
  ASSERT_EQ(std::count(json.out.begin(), json.out.end(), '\n'), 1) << json.out;
  const auto doc = nlohmann::json::parse(json.out);
  // Rebuilds the plain key=value lines from the JSON values in the plain form's order, so one
  // comparison covers names, values and order.
  std::string lines;
  for (const char* key : {"dl_base_url", "api_base_url", "default_channel", "default_account_kind",
                          "default_session_server_url"})
    lines += std::string(key) + "=" + doc.at(key).get<std::string>() + "\n";
  EXPECT_EQ(lines, plain.out);
  // The comparison above reads only the named keys; the count catches extra ones.
  EXPECT_EQ(doc.size(), 5u);

  const struct {
    std::vector<std::string> args;
    const char* key;
  } machine[] = {
      {{"machine", "fp", "--raw", "abc"}, "machine_fp_hash"},
      {{"machine", "os-version", "--product", "Windows 10 Pro", "--display", "22H2", "--build", "19045"}, "os_version"},
      {{"machine", "data-dir"}, "data_dir"},
  };
  for (const auto& c : machine) {
    SCOPED_TRACE(c.key);
    const auto text = run_tool(c.args);
    auto args = c.args;
    // Index 2 is just past the two command words, so --json comes before the command's own
    // options. For "machine data-dir" that is the end of the vector, which insert accepts.
    args.insert(args.begin() + 2, "--json");
    const auto j = run_tool(args);
    ASSERT_EQ(j.exit_code, 0) << j.err;
    // The plain output loses its final line feed and becomes the single value of a one-key object,
    // so an additional JSON key fails too.
    EXPECT_EQ(nlohmann::json::parse(j.out), nlohmann::json({{c.key, text.out.substr(0, text.out.size() - 1)}}));
  }
  // Commands whose result is one plain value take no --json.
  const auto refused = run_tool({"random", "uuid", "--json"});
  EXPECT_EQ(refused.exit_code, 2);
}

TEST(ProtoCliSupport, ControlCharactersStayOnOneLine) {
  // The literal is split after \x7f because a hex escape takes every hex digit that follows and
  // would swallow the "c".
  EXPECT_EQ(one_line("unknown key id: a\nb\x01\x7f" "c\xc3\xa9"), "unknown key id: a\\u000ab\\u0001\\u007fc\xc3\xa9");
  // C1 controls too (U+009B introduces a terminal's control sequence); the
  // characters around them stay.
  EXPECT_EQ(one_line("a\xc2\x9b" "31mb\xc2\x80\xc2\x9f\xc2\xa0\xc2"), "a\\u009b31mb\\u0080\\u009f\xc2\xa0\xc2");
}

TEST(ProtoCliSupport, OptionsAndPositionalsInAnyOrder) {
  const std::string_view known[] = {"--key", "--now"};
  const std::string_view flags[] = {"--dry"};
  // A repeated option keeps its values in order, a flag takes none, and after "--" even the known
  // option --now is a positional.
  auto s = scan({"T", "--key", "a=1", "--dry", "--key", "b=2", "--", "--now"}, known, flags);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->all("--key"), (std::vector<std::string>{"a=1", "b=2"}));
  EXPECT_TRUE(s->has_flag("--dry"));
  EXPECT_EQ(s->positional, (std::vector<std::string>{"T", "--now"}));
  EXPECT_EQ(scan({"--other", "x"}, known).error(), "unknown option --other");
  EXPECT_EQ(scan({"--key"}, known).error(), "option --key needs a value");
  // The smallest 64-bit value parses, while a leading plus, trailing text and one more than the
  // largest value are each refused.
  EXPECT_EQ(parse_i64("-9223372036854775808"), INT64_MIN);
  EXPECT_FALSE(parse_i64("+1"));
  EXPECT_FALSE(parse_i64("1x"));
  EXPECT_FALSE(parse_i64("9223372036854775808"));
}

}  // namespace
}  // namespace korvane::proto_cli
