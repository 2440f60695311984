// SPDX-License-Identifier: Apache-2.0
// Shared conventions of korvane-proto's subcommands: exit statuses, the one
// failure line, reading FILE arguments, option scanning.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <korvane_proto/crypto/ed25519.hpp>
#include <korvane_proto/error.hpp>

namespace korvane::proto_cli {

using korvane_proto::IoError;
using korvane_proto::ProtoError;
namespace crypto = korvane_proto::crypto;

inline constexpr int kOk = 0;
inline constexpr int kRefused = 1;  // the library refused, or a check answered false
inline constexpr int kUsage = 2;

using Args = std::vector<std::string>;

// One subcommand. `words` is its name as typed ("ticket sign"); `usage` the
// rest of its synopsis ("--seed-file FILE --payload FILE"); `run` gets the
// arguments after the name words and returns the exit status.
struct Command {
  std::string_view words;
  std::string_view usage;
  int (*run)(const Command& self, const Args& args);
};

// What --help says of a command beyond its usage line (help.cpp): what it
// does in one sentence, its arguments (lines of "  NAME  meaning"), one example.
struct CommandHelp {
  std::string_view words;
  std::string_view does;
  std::string_view arguments;
  std::string_view example;
};
[[nodiscard]] const CommandHelp* help_for(std::string_view words);
// The type names `record` reads (cmd_client.cpp).
[[nodiscard]] std::vector<std::string_view> record_names();

// The command groups; each lives in its own cmd_*.cpp.
std::span<const Command> ticket_commands();   // ticket, device-req, device-key, random
std::span<const Command> machine_commands();  // machine, protect, unprotect, lock
std::span<const Command> client_commands();   // validate, normalize-host, defaults, frame, record
std::span<const Command> vault_commands();    // vault, accounts

// A usage error: "{problem}; usage: korvane-proto {words} {usage}" on stderr; 2.
int usage_error(const Command& cmd, std::string_view problem);
// A refusal: the error's display text as one line on stderr; 1.
int fail(const ProtoError& error);
// The same for a fixed text ("no result", "machine id unavailable", ...).
int fail(std::string_view text);
// `text` with control characters (C0, DEL and the C1 controls U+0080..U+009F)
// shown as \u00XX, so it stays one line and cannot steer a terminal.
[[nodiscard]] std::string one_line(std::string_view text);

// Text on stdout followed by one line feed.
void print_line(std::string_view text);
// Bytes on stdout exactly as they are (binary mode on Windows).
void print_binary(std::span<const std::uint8_t> bytes);
void print_binary(std::string_view bytes);

// Reads FILE whole; "-" is standard input (byte for byte). Failure: Io.
[[nodiscard]] std::expected<std::string, ProtoError> read_input(std::string_view file);
// A text token (a ticket, a signature) from FILE or "-": read whole, less one
// trailing "\n" or "\r\n", so that what one command prints another reads.
[[nodiscard]] std::expected<std::string, ProtoError> read_token(std::string_view file);

// "--json": set by the dispatcher for the commands that take it (their
// results have structure), which then print one line of JSON instead.
void set_json_output(bool on) noexcept;
[[nodiscard]] bool json_output() noexcept;
// One JSON object on one line from (key, text) members; a text that is not
// UTF-8 (a path, say) is the writer's Json error, a refusal.
int print_json_object(std::span<const std::pair<std::string_view, std::string>> members);

// A seed file: 64 hex digits, surrounding white space allowed. The decoded
// seed and the file text are wiped before returning.
[[nodiscard]] std::expected<crypto::Ed25519SigningKey, ProtoError> read_seed_file(std::string_view file);
// The text of a seed file ("-": standard input). A file must be a regular
// file of the running user's, owner-only (signer::key_file_problem); else
// "io error: {file}: {why}".
[[nodiscard]] std::expected<std::string, ProtoError> read_seed_input(std::string_view file);

// Option scanning: "--name VALUE" pairs and positional arguments, in any order.
// A "--name" not in `known` (or missing its value) is reported as a usage
// problem text; flags (no value) are listed in `flags`.
struct Scanned {
  std::vector<std::pair<std::string, std::string>> options;  // in order, repeats kept
  std::vector<std::string> flags;
  std::vector<std::string> positional;

  [[nodiscard]] std::optional<std::string> get(std::string_view name) const;
  [[nodiscard]] std::vector<std::string> all(std::string_view name) const;
  [[nodiscard]] bool has_flag(std::string_view name) const;
};
[[nodiscard]] std::expected<Scanned, std::string> scan(const Args& args, std::span<const std::string_view> known,
                                                       std::span<const std::string_view> flags = {});

// Only positional arguments, between `min` and `max` of them. Otherwise the
// usage problem text: scan's for an option, "missing argument", or
// "unexpected argument {the first one past max}".
[[nodiscard]] std::expected<std::vector<std::string>, std::string> positionals(const Args& args, std::size_t min,
                                                                               std::size_t max);

// A signed 64-bit decimal; nullopt when the text is not one.
[[nodiscard]] std::optional<std::int64_t> parse_i64(std::string_view text);

}  // namespace korvane::proto_cli
