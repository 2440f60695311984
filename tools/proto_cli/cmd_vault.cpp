#include "cli_support.hpp"

namespace korvane::proto_cli {

std::span<const Command> vault_commands() { return {}; }

}  // namespace korvane::proto_cli
