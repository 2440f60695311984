#include "proto_cli.hpp"

#include <array>

#include <korvane_proto/version.hpp>

#include "cli_support.hpp"
#include "tool_io.hpp"

namespace korvane::proto_cli {
namespace {

// The command whose words are the longest prefix of `args`.
const Command* find_command(const std::vector<std::string>& args, std::size_t& consumed) {
  const Command* best = nullptr;
  std::size_t best_words = 0;
  for (auto group : {ticket_commands(), machine_commands(), client_commands(), vault_commands()}) {
    for (const Command& c : group) {
      std::size_t n = 0;
      std::string_view rest = c.words;
      bool match = true;
      while (!rest.empty()) {
        const std::size_t sp = rest.find(' ');
        const std::string_view word = rest.substr(0, sp);
        if (n >= args.size() || args[n] != word) {
          match = false;
          break;
        }
        ++n;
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

void print_all_usages() {
  std::string text = "korvane-proto: the protocol library on the command line\n\nusage:\n";
  for (auto group : {ticket_commands(), machine_commands(), client_commands(), vault_commands()})
    for (const Command& c : group) text += "  " + usage_of(c) + "\n";
  text += "\nEach subcommand takes --help. Exit status: 0 success, 1 refused or false, 2 usage error.\n";
  write_stdout(text);
}

}  // namespace

int run(const std::vector<std::string>& args) {
  if (args.empty()) {
    write_stderr_line("missing subcommand; usage: korvane-proto COMMAND ... (korvane-proto --help lists them)");
    return kUsage;
  }
  if (args.size() == 1 && (args[0] == "--help" || args[0] == "-h")) {
    print_all_usages();
    return kOk;
  }
  if (args.size() == 1 && args[0] == "--version") {
    write_stdout("korvane-proto " KORVANE_PROTO_VERSION "\n");
    return kOk;
  }
  std::size_t consumed = 0;
  const Command* cmd = find_command(args, consumed);
  if (cmd == nullptr) {
    write_stderr_line(one_line("unknown subcommand " + args[0] +
                               "; usage: korvane-proto COMMAND ... (korvane-proto --help lists them)"));
    return kUsage;
  }
  const Args rest(args.begin() + static_cast<std::ptrdiff_t>(consumed), args.end());
  for (const auto& a : rest) {
    if (a == "--") break;
    if (a == "--help") {
      print_line("usage: " + usage_of(*cmd));
      return kOk;
    }
  }
  return cmd->run(*cmd, rest);
}

}  // namespace korvane::proto_cli
