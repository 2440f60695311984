// SPDX-License-Identifier: Apache-2.0
#include "cli_options.hpp"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <memory>

#include <korvane_proto/result.hpp>

#include "tree_guard.hpp"
#include "win32/https_fetch.hpp"

namespace korvane::publish_cli {

// Turns korvane-publish's argument list into checked values. parse() sorts the arguments into a
// map by option name under a table of specs; the other functions look options up in that map and
// convert their text to counts, durations, trust keys or a tree or URL. Bad input comes back as a
// Failure from usage(), with status 2, while refused() gives status 1. Two helpers also set up
// messages on standard error, shown only when it is a terminal.
constexpr std::string_view kTokenHelp = R"(Token options (for a key given as a PKCS#11 URI, pkcs11:...):
  --pkcs11-module PATH      the PKCS#11 module (default: the URI's module-path,
                            else $KORVANE_PKCS11_MODULE, else p11-kit's proxy)
  --pin-file FILE           the token's PIN, in an owner-only file (else the
                            URI's pin-value or pin-source, else asked for on
                            the terminal without echo; never an argument)
)";

// The option names here are plain text; a change to them belongs in kTrustSpecs and parse_trust
// too.
constexpr std::string_view kTrustHelp = R"(Trust of the checking installer (default: this build's own pins):
  --trust KID=KEY           a release key, 64 hex digits or 43 Base64 characters
                            (repeatable); replaces the pinned keys
  --trust-revoker KID=KEY   the same for a key whose channel heads may revoke
  --root-launcher-sha256 HEX
                            the root launcher's pinned digest
  --context-hex HEX         the envelope context string, 40 lower-case hex digits
                            ending in 0a (a line feed), that the signatures are
                            checked under
)";

// Each break becomes one space, so the length stays the same and "a\r\nb" gets two spaces.
std::string one_line(std::string s) {
  // Embedded line breaks (from a file's or a library's text) are flattened.
  for (char& c : s)
    if (c == '\n' || c == '\r') c = ' ';
  return s;
}

Failure usage(std::string message) { return {2, std::move(message), {}, {}}; }
Failure refused(std::string message) { return {1, std::move(message), {}, {}}; }

const Specs kTrustSpecs = {{"--trust", {.repeatable = true}},
                           {"--trust-revoker", {.repeatable = true}},
                           {"--root-launcher-sha256", {}},
                           {"--context-hex", {}}};

// insert() does not overwrite: an option the caller already listed under one of these names keeps
// its own spec.
Specs with_trust(Specs specs) {
  specs.insert(kTrustSpecs.begin(), kTrustSpecs.end());
  return specs;
}

// In the result a flag maps to an empty list and every other option to at least one value.
// required() and optional_value() rely on that when they take front(), so flags must be asked for
// with has().
std::expected<Parsed, Failure> parse(std::string_view command, const std::vector<std::string>& args,
                                     const Specs& specs) {
  Parsed out;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    auto spec = specs.find(a);
    if (spec == specs.end()) {
      // Comes before the general message to point at the option that was probably meant.
      if (a == "--version" && command == "publish")
        return std::unexpected(usage("unknown option --version for publish (the release's version text is "
                                     "--release-version)"));
      if (a.starts_with("--")) return std::unexpected(usage("unknown option " + a + " for " + std::string(command)));
      return std::unexpected(usage("unexpected argument '" + a + "' for " + std::string(command)));
    }
    // Must be tested before out[a] below, which creates the entry.
    if (out.contains(a) && !spec->second.repeatable) return std::unexpected(usage(a + " given twice"));
    auto& values = out[a];
    if (spec->second.flag) continue;
    // Only a leading "--" marks an option, so a lone "-" is accepted as a value, as is "-1", which
    // parse_count then refuses.
    if (i + 1 >= args.size() || args[i + 1].starts_with("--")) return std::unexpected(usage(a + " needs a value"));
    values.push_back(args[++i]);
    // "--revoke a b --json" stores a and b here, and the outer loop goes on at --json.
    while (spec->second.multi_value && i + 1 < args.size() && !args[i + 1].starts_with("--"))
      values.push_back(args[++i]);
  }
  return out;
}

std::expected<std::string, Failure> required(const Parsed& p, std::string_view command, std::string_view name) {
  auto it = p.find(name);
  if (it == p.end()) return std::unexpected(usage(std::string(command) + " needs " + std::string(name)));
  return it->second.front();
}

// For a repeatable option this is just the first value; callers that want the whole list read the
// map themselves.
std::optional<std::string> optional_value(const Parsed& p, std::string_view name) {
  auto it = p.find(name);
  if (it == p.end()) return std::nullopt;
  return it->second.front();
}

bool has(const Parsed& p, std::string_view name) { return p.contains(name); }

// A whole number from `min` to 2^31-1.
std::expected<std::int32_t, Failure> parse_count(std::string_view option, const std::string& text, std::int32_t min) {
  std::int32_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // from_chars alone would accept a minus sign and stop quietly at trailing text. Leading zeros
  // pass, so "007" is 7, while "2147483648" fails through ec as out of range.
  const bool digits_only = !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
  if (!digits_only || ec != std::errc{} || end != text.data() + text.size() || v < min)
    return std::unexpected(usage(std::string(option) + " must be a whole number from " + std::to_string(min) +
                                 " to 2147483647, got '" + text + "'"));
  return v;
}

std::expected<std::int32_t, Failure> parse_build(const std::string& text) { return parse_count("--build", text, 1); }

// "30d", "12h", "90m", "3600s" or "3600" (seconds), more than zero.
std::expected<std::int64_t, Failure> parse_duration(std::string_view option, const std::string& text) {
  // "90m" becomes digits "90" and unit 60, so 5400 seconds. A lone "d" leaves no digits and is
  // refused below.
  std::string digits = text;
  std::int64_t unit = 1;
  if (!digits.empty()) {
    switch (digits.back()) {
      case 's': unit = 1; break;
      case 'm': unit = 60; break;
      case 'h': unit = 3600; break;
      case 'd': unit = 86400; break;
      // Zero marks a missing suffix: the last character is then kept as part of the number and the
      // unit goes back to seconds. An unknown letter also stays and fails the digit check.
      default: unit = 0;
    }
    if (unit != 0) digits.pop_back();
    if (unit == 0) unit = 1;
  }
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  // The limit is divided by the unit instead of multiplying v first, so the product cannot
  // overflow. For days it is 36500, hence "36500d" passes and "36501d" does not.
  const bool ok = !digits.empty() && digits.find_first_not_of("0123456789") == std::string::npos &&
                  ec == std::errc{} && end == digits.data() + digits.size() && v > 0 &&
                  v <= std::int64_t{100} * 365 * 86400 / unit;
  if (!ok)
    return std::unexpected(usage(std::string(option) + " must be a positive number of seconds, or a number with s, "
                                 "m, h or d (at most 100 years), got '" + text + "'"));
  return v * unit;
}

// Leaves on_wait untouched when standard error is not a terminal. The callback holds its own copy
// of tree, since it may run after the caller's string is gone.
void tell_lock_wait(std::function<void()>& on_wait, const std::string& tree) {
  if (::isatty(STDERR_FILENO) != 1) return;
  on_wait = [tree] {
    std::fprintf(stderr, "korvane-publish: waiting for another publish into %s to finish...\n", tree.c_str());
  };
}

std::expected<std::chrono::milliseconds, Failure> lock_timeout(const Parsed& p) {
  auto t = optional_value(p, "--lock-timeout");
  if (!t) return std::chrono::seconds(120);
  // Zero is allowed here, unlike for a build number.
  KV_TRY(const std::int32_t seconds, parse_count("--lock-timeout", *t, 0));
  return std::chrono::seconds(seconds);
}

// On success exactly one of the two members is set.
std::expected<Where, Failure> tree_or_url(const Parsed& p, std::string_view command) {
  Where w{optional_value(p, "--tree"), optional_value(p, "--url")};
  if (w.tree && w.url) return std::unexpected(usage(std::string(command) + " takes --tree or --url, not both"));
  if (!w.tree && !w.url) return std::unexpected(usage(std::string(command) + " needs --tree or --url"));
  if (w.url) {
    // The resource paths are appended to the base, as the installer does.
    while (w.url->ends_with('/')) w.url->pop_back();
    // The split is used only as a check; its parts are dropped and the URL stays as text.
    if (auto parts = korvane::installer::win32::split_https_url(*w.url); !parts)
      return std::unexpected(usage("--url " + *w.url + ": " + parts.error().display()));
  }
  return w;
}

std::expected<std::array<std::uint8_t, 20>, Failure> parse_context(const std::string& hex) {
  constexpr std::string_view kDigits = "0123456789abcdef";
  std::array<std::uint8_t, 20> out{};
  // The loop runs only once the length and digits are known to be right, so the indexes stay in
  // range and find() always hits. "0a" gives 0 * 16 + 10 = 10.
  const bool ok = pub::is_lower_hex(hex, 40);
  for (std::size_t i = 0; ok && i < out.size(); ++i)
    out[i] = static_cast<std::uint8_t>(kDigits.find(hex[2 * i]) * 16 + kDigits.find(hex[2 * i + 1]));
  if (!ok || out[19] != 0x0A)
    return std::unexpected(usage("--context-hex must be 40 lower-case hex digits ending in 0a (a line feed)"));
  return out;
}

std::expected<pub::Trust, Failure> parse_trust(const Parsed& p) {
  pub::Trust trust;
  for (const auto& [option, may_revoke] : {std::pair{"--trust", false}, std::pair{"--trust-revoker", true}}) {
    auto it = p.find(option);
    if (it == p.end()) continue;
    for (const std::string& v : it->second) {
      // Splits at the first '=', so any later one, such as Base64 padding, stays in the key.
      const auto eq = v.find('=');
      if (eq == std::string::npos || eq == 0)
        return std::unexpected(usage(std::string(option) + " takes KID=KEY, got '" + v + "'"));
      const std::string kid = v.substr(0, eq);
      // The list is shared by both options, so one key id cannot be given as both a plain key and
      // a revoker.
      if (std::any_of(trust.keys.begin(), trust.keys.end(), [&](const auto& k) { return k.kid() == kid; }))
        return std::unexpected(usage("key id " + kid + " is trusted twice"));
      auto key = crypto::RuntimePubKey::from_hex(kid, may_revoke, v.substr(eq + 1));
      if (!key) return std::unexpected(usage(std::string(option) + " " + kid + ": " + key.error().display()));
      trust.keys.push_back(std::move(*key));
    }
  }
  if (auto sha = optional_value(p, "--root-launcher-sha256")) {
    if (!pub::is_lower_hex(*sha, 64))
      return std::unexpected(usage("--root-launcher-sha256 must be 64 lower-case hex digits, got '" + *sha + "'"));
    trust.root_launcher_sha256 = *sha;
  }
  // Without this option trust.context keeps its default; the same goes for the launcher digest
  // above and for the key list.
  if (auto c = optional_value(p, "--context-hex")) {
    KV_TRY(trust.context, parse_context(*c));
  }
  return trust;
}

// "\rkorvane-publish: compressing the launcher:  42%" while it runs, for
// launchers big enough to wait for.
pub::Progress terminal_progress() {
  if (::isatty(STDERR_FILENO) != 1) return {};
  // Shared, so that copies of the returned callback agree on the last percentage printed.
  auto last = std::make_shared<int>(-1);
  return [last](std::uint64_t done, std::uint64_t total) {
    // Launchers under 1 MiB get no progress line; this also keeps a zero total away from the
    // division.
    if (total < (1u << 20)) return;
    const int pct = static_cast<int>(done * 100 / total);
    // Prints only when the whole percentage changes, however often the callback is called.
    if (pct == *last) return;
    *last = pct;
    // The carriage return redraws the same line, with the number padded to three places so that a
    // shorter one leaves nothing behind; the line feed comes only at the end.
    std::fprintf(stderr, "\rkorvane-publish: compressing the launcher: %3d%%%s", pct, done == total ? "\n" : "");
    std::fflush(stderr);
  };
}

// A PIN in a token key's URI on the command line is in the process list.
void warn_of_pin_arguments(const Parsed& p, std::initializer_list<std::string_view> options) {
  for (const std::string_view option : options)
    if (auto v = optional_value(p, option))
      if (auto warning = korvane::signer::command_line_pin_warning(option, *v))
        std::fprintf(stderr, "korvane-publish: %s\n", warning->c_str());
}

// Options not given leave the defaults of TokenSettings in place.
korvane::signer::TokenSettings token_settings(const Parsed& p) {
  korvane::signer::TokenSettings t;
  if (auto m = optional_value(p, "--pkcs11-module")) t.module = *m;
  if (auto f = optional_value(p, "--pin-file")) t.pin_file = *f;
  return t;
}

}  // namespace korvane::publish_cli
