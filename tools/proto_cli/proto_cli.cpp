// SPDX-License-Identifier: Apache-2.0
#include "proto_cli.hpp"

#include <algorithm>
#include <array>

#include <korvane_proto/version.hpp>

#include "cli_support.hpp"
#include "tool_io.hpp"

namespace korvane::proto_cli {
namespace {

// The command whose words are the longest prefix of `args`.
const Command* find_command(const std::vector<std::string>& args, std::size_t& consumed) {
  const Command* best = nullptr;
  // Starting at zero with a strict comparison below means that an entry with no words can't win
  // and that, of two equally long matches, the earlier one stays.
  std::size_t best_words = 0;
  for (auto group : {ticket_commands(), machine_commands(), client_commands(), vault_commands()}) {
    for (const Command& c : group) {
      std::size_t n = 0;
      std::string_view rest = c.words;
      bool match = true;
      while (!rest.empty()) {
        const std::size_t sp = rest.find(' ');
        const std::string_view word = rest.substr(0, sp);
        // The size test comes first, so running out of arguments is a mismatch and not an
        // out-of-range read.
        if (n >= args.size() || args[n] != word) {
          match = false;
          break;
        }
        ++n;
        // On the last word find gave npos, so substr took all that was left and the empty view
        // ends the loop. For "ticket verify" n ends at 2.
        rest = sp == std::string_view::npos ? std::string_view{} : rest.substr(sp + 1);
      }
      if (match && n > best_words) {
        best = &c;
        best_words = n;
      }
    }
  }
  consumed = best_words;
  return best;
}

std::string usage_of(const Command& c) {
  std::string s = "korvane-proto ";
  s += c.words;
  if (!c.usage.empty()) {
    s += ' ';
    s += c.usage;
  }
  return s;
}

constexpr std::string_view kListHint = "(korvane-proto --help lists them)";

void print_all_usages() {
  std::string text = "korvane-proto: the protocol library on the command line\n\nusage:\n";
  for (auto group : {ticket_commands(), machine_commands(), client_commands(), vault_commands()})
    for (const Command& c : group) text += "  " + usage_of(c) + "\n";
  text +=
      "\nEach command group and subcommand takes --help; --version prints the tool's version.\n"
      "Exit status: 0 success, 1 refused or false, 2 usage error.\n";
  write_stdout(text);
}

// The subcommands whose first word is `group` ("ticket": sign, verify).
std::vector<const Command*> group_members(std::string_view group) {
  std::vector<const Command*> out;
  for (auto commands : {ticket_commands(), machine_commands(), client_commands(), vault_commands()})
    for (const Command& c : commands)
      if (c.words.starts_with(group) && c.words.size() > group.size() && c.words[group.size()] == ' ')
        out.push_back(&c);
  return out;
}

// "korvane-proto ticket (sign|verify) ..."
std::string group_usage(std::string_view group, const std::vector<const Command*>& members) {
  std::string s = "korvane-proto " + std::string(group) + " (";
  for (std::size_t i = 0; i < members.size(); ++i) {
    if (i > 0) s += '|';
    s += members[i]->words.substr(group.size() + 1);
  }
  return s + ") ...";
}

void print_group_help(std::string_view group, const std::vector<const Command*>& members) {
  std::string text = "usage: " + group_usage(group, members) + "\n\nsubcommands:\n";
  std::size_t width = 0;
  // The subtraction can't wrap, because group_members lets in only words longer than the group
  // plus a space. With "sign" and "verify" the width is 6, so "sign" is followed by 6 - 4 + 2 = 4
  // spaces.
  for (const Command* c : members) width = std::max(width, c->words.size() - group.size() - 1);
  for (const Command* c : members) {
    const std::string_view sub = c->words.substr(group.size() + 1);
    text += "  " + std::string(sub) + std::string(width - sub.size() + 2, ' ');
    const CommandHelp* h = help_for(c->words);
    text += h ? std::string(h->does) : usage_of(*c);
    text += '\n';
  }
  text += "\nkorvane-proto " + std::string(group) + " SUBCOMMAND --help describes one.\n";
  write_stdout(text);
}

void print_command_help(const Command& c) {
  std::string text = "usage: " + usage_of(c) + "\n";
  if (const CommandHelp* h = help_for(c.words)) {
    text += "\n" + std::string(h->does) + "\n";
    if (!h->arguments.empty()) text += "\narguments:\n" + std::string(h->arguments);
    if (c.words == "record") {
      text += "\nrecords:\n";
      for (std::string_view name : record_names()) text += "  " + std::string(name) + "\n";
    }
    text += "\nexample:\n  " + std::string(h->example) + "\n";
  }
  write_stdout(text);
}

// The commands whose results have structure, and so take --json.
constexpr std::string_view kJsonCommands[] = {"ticket verify", "vault show",  "machine data-dir", "machine os-version",
                                              "machine guid",  "machine fp",  "defaults"};

}  // namespace

int run(const std::vector<std::string>& args) {
  if (args.empty()) {
    write_stderr_line("missing subcommand; usage: korvane-proto COMMAND ... " + std::string(kListHint));
    return kUsage;
  }
  // These forms count only as the sole argument; "--version x" falls through and is reported as an
  // unknown subcommand.
  if (args.size() == 1 && (args[0] == "--help" || args[0] == "-h")) {
    print_all_usages();
    return kOk;
  }
  if (args.size() == 1 && args[0] == "--version") {
    print_line("korvane-proto " KORVANE_PROTO_VERSION);
    return kOk;
  }
  std::size_t consumed = 0;
  const Command* cmd = find_command(args, consumed);
  if (cmd == nullptr) {
    const auto members = group_members(args[0]);
    if (members.empty()) {
      // The argument is echoed back, so one_line escapes its control characters and keeps the
      // message to a single line.
      write_stderr_line(one_line("unknown subcommand " + args[0] + "; usage: korvane-proto COMMAND ... " +
                                 std::string(kListHint)));
      return kUsage;
    }
    if (args.size() >= 2 && (args[1] == "--help" || args[1] == "-h")) {
      print_group_help(args[0], members);
      return kOk;
    }
    const std::string problem = args.size() < 2 ? "missing subcommand" : "unknown subcommand " + args[0] + " " + args[1];
    write_stderr_line(one_line(problem + "; usage: " + group_usage(args[0], members) + " (korvane-proto " + args[0] +
                               " --help lists them)"));
    return kUsage;
  }
  Args rest(args.begin() + static_cast<std::ptrdiff_t>(consumed), args.end());
  for (const auto& a : rest) {
    // Everything after "--" is positional, so a --help there is left for the command.
    if (a == "--") break;
    if (a == "--help") {
      print_command_help(*cmd);
      return kOk;
    }
  }
  if (std::find(std::begin(kJsonCommands), std::end(kJsonCommands), cmd->words) != std::end(kJsonCommands)) {
    // The search stops at "--", and only the first --json is removed. For commands outside the
    // list the option stays in the arguments, and it is up to the command to accept or refuse it.
    const auto end = std::find(rest.begin(), rest.end(), std::string("--"));
    const auto json = std::find(rest.begin(), end, std::string("--json"));
    if (json != end) {
      set_json_output(true);
      rest.erase(json);
    }
  }
  return cmd->run(*cmd, rest);
}

}  // namespace korvane::proto_cli
