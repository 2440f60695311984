// SPDX-License-Identifier: Apache-2.0
// machine data-dir | os-version | guid | fp, protect, unprotect, lock.
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <korvane_proto/crypto/hex.hpp>
#include <korvane_proto/crypto/secret.hpp>
#include <korvane_proto/result.hpp>
#include <korvane_proto/win_sec/atomic_write.hpp>
#include <korvane_proto/win_sec/dpapi.hpp>
#include <korvane_proto/win_sec/files.hpp>
#include <korvane_proto/win_sec/machine.hpp>
#include <korvane_proto/win_sec/named_mutex.hpp>

#include "cli_support.hpp"

namespace korvane::proto_cli {
namespace {

namespace win_sec = korvane_proto::win_sec;

// This is a view and copies nothing, so the string behind it must outlive the span.
std::span<const std::uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// A millisecond count for the library's unsigned 32-bit parameters.
std::optional<std::uint32_t> parse_ms(std::string_view text) {
  // Only plain digits pass, so "-1", " 5" and "1s" are refused. The limit of ten characters keeps
  // the sum below 10^10, which the 64-bit v holds without overflow; it also refuses longer texts
  // padded with zeros.
  if (text.empty() || text.size() > 10 || text.find_first_not_of("0123456789") != std::string_view::npos)
    return std::nullopt;
  std::uint64_t v = 0;
  for (const char c : text) v = v * 10 + static_cast<std::uint64_t>(c - '0');
  // Ten digits can still exceed 32 bits: 4294967295 is accepted, 4294967296 is refused here before
  // the cast could wrap it to 0.
  if (v > 0xFFFFFFFFull) return std::nullopt;
  return static_cast<std::uint32_t>(v);
}

// Reports only the first surplus argument. Callers compare the result with kOk and stop, since the
// message has already been given.
int no_arguments(const Command& self, const Args& args) {
  if (!args.empty()) return usage_error(self, "unexpected argument " + args.front());
  return kOk;
}

// The one result of a machine command: the text, or {"key":"text"} for --json.
int print_result(std::string_view key, std::string text) {
  if (!json_output()) {
    print_line(text);
    return kOk;
  }
  // The key is held as a view, which is enough because the callers pass literals; the text is
  // moved into the single member.
  const std::pair<std::string_view, std::string> members[] = {{key, std::move(text)}};
  return print_json_object(members);
}

int run_data_dir(const Command& self, const Args& args) {
  if (no_arguments(self, args) != kOk) return kUsage;
  return print_result("data_dir", win_sec::path_to_utf8(win_sec::korvane_data_dir()));
}

// The three options form a set. With none of them the running system is examined, with all three
// the given values are formatted, and a partial set is a usage error.
int run_os_version(const Command& self, const Args& args) {
  static constexpr std::string_view kKnown[] = {"--product", "--display", "--build"};
  auto s = scan(args, kKnown);
  if (!s) return usage_error(self, s.error());
  if (!s->positional.empty()) return usage_error(self, "unexpected argument " + s->positional.front());
  const auto product = s->get("--product");
  const auto display = s->get("--display");
  const auto build = s->get("--build");
  // This test has to come first, because the next one would refuse the plain call without options.
  // An option given with an empty value still counts as present.
  if (!product && !display && !build) return print_result("os_version", win_sec::detect_os_version());
  if (!product || !display || !build) return usage_error(self, "--product, --display and --build go together");
  return print_result("os_version", win_sec::format_windows_os_version(*product, *display, *build));
}

int run_guid(const Command& self, const Args& args) {
  if (no_arguments(self, args) != kOk) return kUsage;
  const auto guid = win_sec::read_machine_guid();
  // A machine without a readable id is a runtime failure with status 1. No substitute value is
  // printed, so a script cannot mistake one for the id.
  if (!guid) return fail(std::string_view("machine id unavailable"));
  return print_result("machine_guid", *guid);
}

int run_fp(const Command& self, const Args& args) {
  static constexpr std::string_view kKnown[] = {"--fallback", "--raw"};
  auto s = scan(args, kKnown);
  if (!s) return usage_error(self, s.error());
  if (!s->positional.empty()) return usage_error(self, "unexpected argument " + s->positional.front());
  const auto fallback = s->get("--fallback");
  const auto raw = s->get("--raw");
  // Equal means both or neither was given. After this line exactly one holds a value, so *fallback
  // below is read only when raw is absent.
  if (fallback.has_value() == raw.has_value()) return usage_error(self, "give either --fallback or --raw");
  return print_result("machine_fp_hash", raw ? win_sec::compute_machine_fp_hash_from_raw(*raw)
                                            : win_sec::compute_machine_fp_hash(*fallback));
}

// IN and OUT, and the entropy bytes of --entropy-hex (none when absent).
struct ProtectArgs {
  // Names the source for read_input, which loads the whole content before anything is processed.
  std::string in;
  // A UTF-8 path for the atomic write. Only run_unprotect gives "-" a special meaning.
  std::string out;
  // Must be the same bytes for protect and unprotect, or the data cannot be opened again.
  std::vector<std::uint8_t> entropy;
};

// Usage problems give the exit status 2, a bad --entropy-hex the library's
// hex error and 1.
std::expected<ProtectArgs, int> protect_args(const Command& self, const Args& args) {
  static constexpr std::string_view kKnown[] = {"--entropy-hex"};
  auto s = scan(args, kKnown);
  if (!s) return std::unexpected(usage_error(self, s.error()));
  // Exactly two names are needed. With more, positional[2] is the first surplus one and is named
  // in the message.
  if (s->positional.size() != 2)
    return std::unexpected(usage_error(self, s->positional.size() < 2 ? "missing IN or OUT"
                                                                      : "unexpected argument " + s->positional[2]));
  ProtectArgs out{s->positional[0], s->positional[1], {}};
  if (const auto hex = s->get("--entropy-hex")) {
    auto entropy = korvane_proto::crypto::hex_decode(*hex);
    // The error side carries an exit status whose message has already been printed, so the callers
    // return it without reporting again.
    if (!entropy) return std::unexpected(fail(entropy.error()));
    out.entropy = std::move(*entropy);
  }
  return out;
}

// Seals IN and writes OUT only once sealing has succeeded, so a failure before the write leaves an
// existing OUT as it was.
int run_protect(const Command& self, const Args& args) {
  const auto a = protect_args(self, args);
  if (!a) return a.error();
  auto plaintext = read_input(a->in);
  if (!plaintext) return fail(plaintext.error());
  auto sealed = win_sec::dpapi_protect(as_bytes(*plaintext), a->entropy);
  // The wipe comes before the result check so that the plaintext is cleared from this buffer on
  // the failure path too.
  korvane_proto::crypto::wipe_string(*plaintext);
  if (!sealed) return fail(sealed.error());
  if (auto written = win_sec::atomic_write_file(win_sec::path_from_utf8(a->out), *sealed); !written)
    return fail(written.error());
  return kOk;
}

// The reverse of run_protect with the same arguments. OUT is touched only after the data has been
// opened, so wrong entropy does not replace an existing file.
int run_unprotect(const Command& self, const Args& args) {
  const auto a = protect_args(self, args);
  if (!a) return a.error();
  auto sealed = read_input(a->in);
  if (!sealed) return fail(sealed.error());
  auto plaintext = win_sec::dpapi_unprotect(as_bytes(*sealed), a->entropy);
  if (!plaintext) return fail(plaintext.error());
  // Standard output gets the raw bytes with no newline added, since the content may be binary and
  // has to match the original exactly.
  if (a->out == "-") {
    print_binary(plaintext->span());
    return kOk;
  }
  if (auto written = win_sec::atomic_write_file(win_sec::path_from_utf8(a->out), plaintext->span()); !written)
    return fail(written.error());
  return kOk;
}

// Takes a named lock, reports it, holds it for the asked time and lets go. This lets a script or
// test make one process contend with another.
int run_lock(const Command& self, const Args& args) {
  static constexpr std::string_view kKnown[] = {"--name", "--timeout-ms", "--hold-ms"};
  auto s = scan(args, kKnown);
  if (!s) return usage_error(self, s.error());
  if (!s->positional.empty()) return usage_error(self, "unexpected argument " + s->positional.front());
  const auto name = s->get("--name");
  const auto timeout_text = s->get("--timeout-ms");
  if (!name || !timeout_text) return usage_error(self, "missing --name or --timeout-ms");
  const auto timeout = parse_ms(*timeout_text);
  if (!timeout) return usage_error(self, "--timeout-ms needs milliseconds from 0 to 4294967295");
  // Without --hold-ms the lock is released straight after it is reported, which turns the command
  // into a probe.
  std::uint32_t hold = 0;
  if (const auto hold_text = s->get("--hold-ms")) {
    const auto parsed = parse_ms(*hold_text);
    // Both numbers are checked before acquire, so a mistyped option cannot take the lock even
    // briefly.
    if (!parsed) return usage_error(self, "--hold-ms needs milliseconds from 0 to 4294967295");
    hold = *parsed;
  }
  auto guard = win_sec::NamedMutexGuard::acquire(*name, *timeout);
  // A timeout ends here with status 1 and nothing on stdout, so "acquired" appears only when the
  // lock is really held.
  if (!guard) return fail(guard.error());
  print_line("acquired");  // written straight through: a waiting reader sees it now
  std::this_thread::sleep_for(std::chrono::milliseconds(hold));
  guard->release();
  return kOk;
}

// A row gives the command name, its argument synopsis and its handler. The synopsis is plain text
// kept apart from the kKnown lists, so a new option has to be added in both places.
constexpr Command kCommands[] = {
    {"machine data-dir", "[--json]", run_data_dir},
    {"machine os-version", "[--product P --display D --build B] [--json]", run_os_version},
    {"machine guid", "[--json]", run_guid},
    {"machine fp", "(--fallback TEXT | --raw TEXT) [--json]", run_fp},
    {"protect", "[--entropy-hex HEX] IN OUT", run_protect},
    {"unprotect", "[--entropy-hex HEX] IN OUT (OUT - for standard output)", run_unprotect},
    {"lock", "--name NAME --timeout-ms N [--hold-ms M]", run_lock},
};

}  // namespace

// The table has static storage, so the returned span stays valid for the whole run of the program.
std::span<const Command> machine_commands() { return kCommands; }

}  // namespace korvane::proto_cli
