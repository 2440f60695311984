// SPDX-License-Identifier: Apache-2.0
#include "cli_support.hpp"

#include <charconv>
#include <cstdio>

#include <korvane_proto/crypto/hex.hpp>
#include <korvane_proto/dto/json_writer.hpp>
#include <korvane_proto/crypto/secret.hpp>
#include <korvane_proto/result.hpp>
#include <korvane_proto/text/controls.hpp>
#include <korvane_proto/win_sec/files.hpp>

#include "key_file.hpp"
#include "tool_io.hpp"

namespace korvane::proto_cli {

std::string one_line(std::string_view text) { return korvane_proto::text::escape_controls(text); }

int usage_error(const Command& cmd, std::string_view problem) {
  std::string line(problem);
  line += "; usage: korvane-proto ";
  line += cmd.words;
  if (!cmd.usage.empty()) {
    line += ' ';
    line += cmd.usage;
  }
  // Escaping waits until the line is complete, since the problem text may quote an argument as the
  // user typed it.
  write_stderr_line(one_line(line));
  return kUsage;
}

int fail(const ProtoError& error) { return fail(std::string_view(error.display())); }

int fail(std::string_view text) {
  write_stderr_line(one_line(text));
  return kRefused;
}

// Two writes rather than a copy with the line feed: the text may be a bearer token.
void print_line(std::string_view text) {
  write_stdout(text);
  write_stdout("\n");
}

void print_binary(std::span<const std::uint8_t> bytes) {
  write_stdout(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}
void print_binary(std::string_view bytes) { write_stdout(bytes); }

std::expected<std::string, ProtoError> read_input(std::string_view file) {
  if (file == "-") return read_stdin();
  // The result is an ordinary string, so callers that read secrets wipe it themselves.
  KV_TRY(crypto::SecretBytes bytes, korvane_proto::win_sec::read_file_bytes(korvane_proto::win_sec::path_from_utf8(file)));
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

std::expected<std::string, ProtoError> read_token(std::string_view file) {
  KV_TRY(std::string text, read_input(file));
  // The two-byte ending is tested first; the other branch would leave the carriage return behind.
  // At most one ending goes: "abc\n\n" becomes "abc\n".
  if (text.ends_with("\r\n")) text.resize(text.size() - 2);
  else if (text.ends_with('\n')) text.pop_back();
  return text;
}

namespace {
bool g_json = false;
}  // namespace

void set_json_output(bool on) noexcept { g_json = on; }
bool json_output() noexcept { return g_json; }

int print_json_object(std::span<const std::pair<std::string_view, std::string>> members) {
  korvane_proto::dto::JsonWriter w;
  w.begin_object();
  for (const auto& [key, value] : members) {
    w.key(key);
    w.string(value);
  }
  w.end_object();
  // Nothing is printed until the writer has finished, so a refused member leaves stdout empty
  // rather than holding half an object.
  auto text = w.finish();
  if (!text) return fail(ProtoError(std::move(text).error()));
  print_line(*text);
  return kOk;
}

std::expected<std::string, ProtoError> read_seed_input(std::string_view file) {
  // A seed file follows the publisher's rule: a regular file of the user's, owner-only.
  if (file != "-")
    if (auto why = korvane::signer::key_file_refusal(korvane_proto::win_sec::path_from_utf8(file)))
      return std::unexpected(ProtoError(IoError::other(std::string(file) + ": " + *why)));
  return read_input(file);
}

std::expected<crypto::Ed25519SigningKey, ProtoError> read_seed_file(std::string_view file) {
  KV_TRY(std::string text, read_seed_input(file));
  auto seed = crypto::decode_hex_32(text);
  crypto::wipe_string(text);
  if (!seed) return std::unexpected(std::move(seed).error());
  auto key = crypto::Ed25519SigningKey::from_seed(*seed);
  crypto::secure_wipe(*seed);
  return key;
}

// The last occurrence wins: "--key a --key b" gives b, while all() returns both. Names are
// compared as scan stored them, dashes included.
std::optional<std::string> Scanned::get(std::string_view name) const {
  std::optional<std::string> last;
  for (const auto& [k, v] : options)
    if (k == name) last = v;
  return last;
}

std::vector<std::string> Scanned::all(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : options)
    if (k == name) out.push_back(v);
  return out;
}

bool Scanned::has_flag(std::string_view name) const {
  for (const auto& f : flags)
    if (f == name) return true;
  return false;
}

std::expected<Scanned, std::string> scan(const Args& args, std::span<const std::string_view> known,
                                         std::span<const std::string_view> flags) {
  Scanned out;
  bool options_done = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // Only the first "--" is dropped; everything after it, even another "--", is positional.
    if (!options_done && a == "--") {
      options_done = true;
      continue;
    }
    // A lone "-" (standard input) and short words such as "-5" count as positional.
    if (options_done || a.size() < 3 || !a.starts_with("--")) {
      out.positional.push_back(a);
      continue;
    }
    bool is_flag = false;
    for (auto f : flags) is_flag = is_flag || f == a;
    if (is_flag) {
      out.flags.push_back(a);
      continue;
    }
    bool is_known = false;
    for (auto k : known) is_known = is_known || k == a;
    if (!is_known) return std::unexpected("unknown option " + a);
    if (i + 1 >= args.size()) return std::unexpected("option " + a + " needs a value");
    // The next word is taken as the value whatever it looks like, even if it starts with "--". The
    // whole word is matched as a name, so "--key=x" is an unknown option.
    out.options.emplace_back(a, args[i + 1]);
    ++i;
  }
  return out;
}

std::expected<std::vector<std::string>, std::string> positionals(const Args& args, std::size_t min, std::size_t max) {
  KV_TRY(Scanned s, scan(args, {}));
  if (s.positional.size() < min) return std::unexpected(std::string("missing argument"));
  if (s.positional.size() > max) return std::unexpected("unexpected argument " + s.positional[max]);
  return std::move(s.positional);
}

std::optional<std::int64_t> parse_i64(std::string_view text) {
  std::int64_t v = 0;
  if (text.empty() || text[0] == '+') return std::nullopt;
  const auto r = std::from_chars(text.data(), text.data() + text.size(), v);
  // Both tests are needed: 9223372036854775808 sets ec for overflow, while "12x" parses 12 and
  // stops short of the end.
  if (r.ec != std::errc() || r.ptr != text.data() + text.size()) return std::nullopt;
  return v;
}

}  // namespace korvane::proto_cli
