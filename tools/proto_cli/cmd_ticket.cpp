#include "cli_support.hpp"

namespace korvane::proto_cli {

std::span<const Command> ticket_commands() { return {}; }

}  // namespace korvane::proto_cli
