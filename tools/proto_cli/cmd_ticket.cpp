// SPDX-License-Identifier: Apache-2.0
// ticket, device-req, device-key, random: launch tickets, device-request
// signatures, device keys and random texts.
#include <array>
#include <optional>

#include <korvane_proto/crypto/device_request.hpp>
#include <korvane_proto/crypto/hex.hpp>
#include <korvane_proto/crypto/keygen.hpp>
#include <korvane_proto/crypto/sha256.hpp>
#include <korvane_proto/crypto/ticket.hpp>
#include <korvane_proto/dto/json_writer.hpp>
#include <korvane_proto/dto/launch_ticket.hpp>
#include <korvane_proto/result.hpp>

#include "cli_support.hpp"
#include "signer.hpp"
#include "tool_io.hpp"

namespace korvane::proto_cli {
namespace {

namespace dto = korvane_proto::dto;
namespace signer = korvane::signer;

using Options = std::span<const std::string_view>;

// The value of an option that may be given once; a problem text otherwise.
std::expected<std::optional<std::string>, std::string> once(const Scanned& s, std::string_view name) {
  // A repeated option is an error here even if both values are equal, so no caller has to choose
  // between the first and the last. An option that is absent gives an empty optional, which
  // differs from one given as an empty text: --part-a "" still counts as present.
  auto all = s.all(name);
  if (all.size() > 1) return std::unexpected("option " + std::string(name) + " given more than once");
  if (all.empty()) return std::optional<std::string>{};
  return std::optional<std::string>{std::move(all[0])};
}

// Builds on once(), so a repeated option is reported before a missing one is looked for. Only
// absence is refused; an empty value passes, and the caller has to deal with it.
std::expected<std::string, std::string> required(const Scanned& s, std::string_view name) {
  KV_TRY(auto v, once(s, name));
  if (!v) return std::unexpected("missing option " + std::string(name));
  return std::move(*v);
}

// The option's name is passed in only for the message. Range and syntax are left to parse_i64:
// -9223372036854775808 is accepted, while 1.5 and x end in the message below.
std::expected<std::int64_t, std::string> number(const std::string& text, std::string_view name) {
  if (auto n = parse_i64(text)) return *n;
  return std::unexpected("option " + std::string(name) + " takes a signed 64-bit decimal, got " + text);
}

// Options, and exactly one positional argument if `positional` names one,
// none otherwise.
std::expected<Scanned, std::string> scan_exact(const Args& args, Options known, std::string_view positional = {}) {
  KV_TRY(Scanned s, scan(args, known));
  // wanted is also the index of the first surplus argument. With TICKET expected and "a.b c.d"
  // given, wanted is 1 and positional[1], c.d, is named; with none expected, positional[0] is
  // named.
  const std::size_t wanted = positional.empty() ? 0 : 1;
  if (s.positional.size() > wanted) return std::unexpected("unexpected argument " + s.positional[wanted]);
  if (s.positional.size() < wanted) return std::unexpected("missing argument " + std::string(positional));
  return s;
}

// At most one FILE argument may be standard input.
std::expected<void, std::string> one_stdin(const Scanned& s, Options file_options) {
  // Counts values equal to "-" over the listed options. Standard input can be read only once, so a
  // second "-" would find it already used up. The caller decides which options count as files.
  int n = 0;
  for (auto name : file_options)
    for (const auto& v : s.all(name)) n += v == "-";
  if (n > 1) return std::unexpected(std::string("only one FILE can be standard input"));
  return {};
}

// A view, not a copy: the text behind it has to outlive every use of the span.
std::span<const std::uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// The seed of a seed file in a wiping holder; the file text is wiped too.
std::expected<crypto::Ed25519Seed, ProtoError> read_seed(std::string_view file) {
  KV_TRY(std::string text, read_seed_input(file));
  auto bytes = crypto::decode_hex_32(text);
  crypto::wipe_string(text);
  if (!bytes) return std::unexpected(std::move(bytes).error());
  auto seed = crypto::Ed25519Seed::copy_of(*bytes);
  crypto::secure_wipe(*bytes);
  return seed;
}

// ---- ticket -----------------------------------------------------------------

// The key of --key: a seed file, or a token key "pkcs11:..." with --pkcs11-module and --pin-file.
std::expected<signer::Signer, std::string> open_key(const Scanned& s, const std::string& key) {
  // get() is enough here because ticket_sign has already refused a repeated --pkcs11-module or
  // --pin-file. A new caller has to make that check with once() first.
  signer::TokenSettings token;
  if (auto m = s.get("--pkcs11-module")) token.module = *m;
  if (auto f = s.get("--pin-file")) token.pin_file = *f;
  using Loaded = std::expected<crypto::Ed25519SigningKey, std::string>;
  // Signer::open gets a callback for seed files, so those are read by the same read_seed_file as
  // under --seed-file. The callback turns the ProtoError into its display text, because Loaded
  // carries errors as strings.
  return signer::Signer::open(key, token, [](std::string_view file) -> Loaded {
    auto k = read_seed_file(file);
    if (!k) return std::unexpected(k.error().display());
    return std::move(*k);
  });
}

int ticket_sign(const Command& self, const Args& args) {
  static constexpr std::string_view kKnown[] = {"--seed-file", "--key", "--payload", "--pkcs11-module", "--pin-file"};
  auto s = scan_exact(args, kKnown);
  if (!s) return usage_error(self, s.error());
  auto seed_file = once(*s, "--seed-file");
  if (!seed_file) return usage_error(self, seed_file.error());
  auto key_text = once(*s, "--key");
  if (!key_text) return usage_error(self, key_text.error());
  if (seed_file->has_value() == key_text->has_value())
    return usage_error(self, "give one of --seed-file FILE and --key KEY");
  for (auto name : {"--pkcs11-module", "--pin-file"})
    if (auto v = once(*s, name); !v) return usage_error(self, v.error());
  auto payload_file = required(*s, "--payload");
  if (!payload_file) return usage_error(self, payload_file.error());
  if (auto r = one_stdin(*s, kKnown); !r) return usage_error(self, r.error());

  std::optional<signer::Signer> key;
  if (*key_text) {
    if (auto warning = signer::command_line_pin_warning("--key", **key_text)) write_stderr_line(*warning);
    auto opened = open_key(*s, **key_text);
    if (!opened) return fail(opened.error());
    key.emplace(std::move(*opened));
  } else {
    auto seed_key = read_seed_file(**seed_file);
    if (!seed_key) return fail(seed_key.error());
    key.emplace(std::move(*seed_key));
  }
  auto text = read_input(*payload_file);
  if (!text) return fail(text.error());
  auto payload = dto::from_json<dto::LaunchTicketPayload>(*text);
  crypto::wipe_string(*text);  // it holds the nonce
  if (!payload) return fail(ProtoError(std::move(payload).error()));
  auto ticket = crypto::sign_launch_ticket_with(
      [&](std::span<const std::uint8_t> bytes) -> std::expected<crypto::Ed25519Signature, ProtoError> {
        auto sig = key->sign(bytes);
        if (!sig) return std::unexpected(ProtoError::Crypto{sig.error()});
        return *sig;
      },
      *payload);
  if (!ticket) return fail(ticket.error());
  print_line(ticket->expose());
  return kOk;
}

// Works in two stages: first the options are checked as text (exit 2 on a problem), then keys are
// decoded and the ticket is verified (exit 1 on a problem).
int ticket_verify(const Command& self, const Args& args) {
  static constexpr std::string_view kKnown[] = {"--key", "--now", "--skew"};
  auto s = scan_exact(args, kKnown, "TICKET");
  if (!s) return usage_error(self, s.error());
  auto now_text = once(*s, "--now");
  if (!now_text) return usage_error(self, now_text.error());
  auto skew_text = once(*s, "--skew");
  if (!skew_text) return usage_error(self, skew_text.error());
  if (now_text->has_value() != skew_text->has_value())
    return usage_error(self, "--now and --skew go together");
  // Stays empty without --now and --skew, and that later selects the check of the signature alone,
  // in which an expired ticket still passes.
  std::optional<std::pair<std::int64_t, std::int64_t>> times;
  if (*now_text) {
    auto now = number(**now_text, "--now");
    if (!now) return usage_error(self, now.error());
    auto skew = number(**skew_text, "--skew");
    if (!skew) return usage_error(self, skew.error());
    times.emplace(*now, *skew);
  }
  // The pairs are kept as text until all options are checked. So "--key lt-202612" without '=' is
  // a usage error, while "lt-202612=abd" has the right form and fails later as a bad key.
  std::vector<std::pair<std::string, std::string>> key_texts;
  for (const auto& k : s->all("--key")) {
    // Splits at the first '='; any further one stays in the key text.
    const std::size_t eq = k.find('=');
    if (eq == std::string::npos) return usage_error(self, "--key takes KID=HEX, got " + k);
    key_texts.emplace_back(k.substr(0, eq), k.substr(eq + 1));
  }

  std::vector<crypto::RuntimePubKey> keys;
  // The pinned keys are a fallback, not an addition: a single --key is enough to leave them out,
  // and then only the keys on the command line can verify the ticket.
  if (key_texts.empty()) {
    auto pinned = crypto::pinned_ticket_pubkeys();
    if (!pinned) return fail(pinned.error());
    keys = std::move(*pinned);
  }
  for (const auto& [kid, hex] : key_texts) {
    auto key = crypto::RuntimePubKey::from_hex(kid, false, hex);
    if (!key) return fail(key.error());
    keys.push_back(std::move(*key));
  }

  // Index 0 exists because scan_exact insisted on exactly one positional argument.
  const std::string& arg = s->positional[0];
  std::string from_stdin;
  if (arg == "-") {
    auto in = read_token(arg);
    if (!in) return fail(in.error());
    from_stdin = std::move(*in);
  }
  // Only a view of from_stdin or of the argument, so from_stdin has to stay alive and unwiped
  // until verification is over.
  const std::string_view ticket = arg == "-" ? std::string_view(from_stdin) : std::string_view(arg);
  auto payload = times ? crypto::verify_launch_ticket(ticket, keys, times->first, times->second)
                       : crypto::verify_launch_ticket_signature_only(ticket, keys);
  // Wiped before the result is examined, so a refused ticket is wiped as well. The view in ticket
  // must not be used after this.
  crypto::wipe_string(from_stdin);
  if (!payload) return fail(payload.error());
  // The payload contains the nonce, so its JSON is made with to_json_secret and printed through a
  // view instead of being copied into a plain string.
  auto json = dto::to_json_secret(*payload);
  if (!json) return fail(ProtoError(std::move(json).error()));
  print_line(json->view());
  return kOk;
}

// ---- device-req -------------------------------------------------------------

constexpr std::string_view kRequestOptions[] = {"--part-a", "--part-b", "--timestamp", "--part-c", "--body",
                                                "--body-sha256"};

// As filled by request_of, exactly one body source was given, and body_file tells which. An empty
// body_sha256 proves nothing, since --body-sha256 "" is accepted.
struct Request {
  std::string part_a, part_b, part_c;
  std::int64_t timestamp = 0;
  std::optional<std::string> body_file;  // --body: the body's bytes
  std::string body_sha256;               // --body-sha256: the digest text as given
};

// Stops at the first problem in the order of the lines below, so a command line with several
// mistakes reports one of them. Nothing is read from disk here.
std::expected<Request, std::string> request_of(const Scanned& s) {
  Request r;
  KV_TRY(r.part_a, required(s, "--part-a"));
  KV_TRY(r.part_b, required(s, "--part-b"));
  KV_TRY(std::string ts, required(s, "--timestamp"));
  KV_TRY(r.timestamp, number(ts, "--timestamp"));
  KV_TRY(r.part_c, required(s, "--part-c"));
  KV_TRY(r.body_file, once(s, "--body"));
  KV_TRY(auto digest, once(s, "--body-sha256"));
  if (r.body_file.has_value() == digest.has_value())
    return std::unexpected(std::string("give one of --body FILE and --body-sha256 TEXT"));
  // The digest text is taken over without a check of its length or digits.
  if (digest) r.body_sha256 = std::move(*digest);
  return r;
}

// Options of one device-req command: its own, then REQ's.
template <std::size_t N>
constexpr auto with_request(std::array<std::string_view, N> own) {
  // Joined at compile time into one array: the command's own N names plus the six shared ones, so
  // 6, 7 or 8 entries for the three commands. Callers have to spell out N, because it can't be
  // deduced from a braced list.
  std::array<std::string_view, N + std::size(kRequestOptions)> all{};
  std::size_t i = 0;
  for (auto o : own) all[i++] = o;
  for (auto o : kRequestOptions) all[i++] = o;
  return all;
}

// Scans the command line of a device-req command; a usage problem otherwise.
std::expected<std::pair<Scanned, Request>, std::string> scan_request(const Args& args, Options known,
                                                                     Options file_options) {
  // Returns the Scanned as well, since the caller still has to fetch its own options, such as
  // --seed-file. file_options names only options that take a FILE, so "--part-a -" is an ordinary
  // text and not standard input.
  KV_TRY(Scanned s, scan_exact(args, known));
  KV_TRY(Request r, request_of(s));
  KV_TRY_VOID(one_stdin(s, file_options));
  return std::pair{std::move(s), std::move(r)};
}

// The body bytes of --body, read now (an unreadable file is a refusal).
std::expected<std::string, ProtoError> body_of(const Request& r) {
  // An empty result can also mean an empty body file, so callers have to test r.body_file, not the
  // returned text, to know which source was given.
  if (!r.body_file) return std::string();
  return read_input(*r.body_file);
}

int device_req_bytes(const Command& self, const Args& args) {
  static constexpr auto kKnown = with_request<0>({});
  static constexpr std::string_view kFiles[] = {"--body"};
  auto sr = scan_request(args, kKnown, kFiles);
  if (!sr) return usage_error(self, sr.error());
  const Request& r = sr->second;
  auto body = body_of(r);
  if (!body) return fail(body.error());
  const std::string digest = r.body_file ? crypto::sha256_hex(as_bytes(*body)) : r.body_sha256;
  print_binary(crypto::build_device_req_signing_bytes(
      {.part_a = r.part_a, .part_b = r.part_b, .timestamp = r.timestamp, .part_c = r.part_c}, digest));
  return kOk;
}

int device_req_sign(const Command& self, const Args& args) {
  static constexpr auto kKnown = with_request<1>({"--seed-file"});
  static constexpr std::string_view kFiles[] = {"--seed-file", "--body"};
  auto sr = scan_request(args, kKnown, kFiles);
  if (!sr) return usage_error(self, sr.error());
  auto seed_file = required(sr->first, "--seed-file");
  if (!seed_file) return usage_error(self, seed_file.error());
  const Request& r = sr->second;
  auto key = read_seed_file(*seed_file);
  if (!key) return fail(key.error());
  auto body = body_of(r);
  if (!body) return fail(body.error());
  print_line(r.body_file
                 ? crypto::sign_device_request(
                       *key, {.part_a = r.part_a, .part_b = r.part_b, .timestamp = r.timestamp, .part_c = r.part_c},
                       as_bytes(*body))
                 : crypto::sign_device_request_with_hash(
                       *key, {.part_a = r.part_a, .part_b = r.part_b, .timestamp = r.timestamp, .part_c = r.part_c},
                       r.body_sha256));
  return kOk;
}

int device_req_verify(const Command& self, const Args& args) {
  static constexpr auto kKnown = with_request<2>({"--pubkey", "--signature"});
  static constexpr std::string_view kFiles[] = {"--body"};
  auto sr = scan_request(args, kKnown, kFiles);
  if (!sr) return usage_error(self, sr.error());
  auto pubkey_text = required(sr->first, "--pubkey");
  if (!pubkey_text) return usage_error(self, pubkey_text.error());
  auto signature = required(sr->first, "--signature");
  if (!signature) return usage_error(self, signature.error());
  const Request& r = sr->second;
  auto pubkey = crypto::decode_hex_32(*pubkey_text);
  if (!pubkey) return fail(pubkey.error());
  auto body = body_of(r);
  if (!body) return fail(body.error());
  auto ok = r.body_file
                ? crypto::verify_device_request(
                      *pubkey, {.part_a = r.part_a, .part_b = r.part_b, .timestamp = r.timestamp, .part_c = r.part_c},
                      as_bytes(*body), *signature)
                : crypto::verify_device_request_with_hash(
                      *pubkey, {.part_a = r.part_a, .part_b = r.part_b, .timestamp = r.timestamp, .part_c = r.part_c},
                      r.body_sha256, *signature);
  if (!ok) return fail(ok.error());
  print_line("ok");
  return kOk;
}

// ---- device-key -------------------------------------------------------------

int device_key_new(const Command& self, const Args& args) {
  static constexpr std::string_view kKnown[] = {"--out"};
  auto s = scan_exact(args, kKnown);
  if (!s) return usage_error(self, s.error());
  auto out = required(*s, "--out");
  if (!out) return usage_error(self, out.error());
  // Standard output carries the public key, so "-" can't stand for it here as it stands for
  // standard input elsewhere.
  if (*out == "-") return usage_error(self, "--out needs a file name: the seed is never printed");

  auto pair = crypto::generate_ed25519_keypair();
  if (!pair) return fail(pair.error());
  // The seed's hex stays in a SecretString up to the write. With the line feed the file has 65
  // bytes: 64 digits for 32 bytes, and one more.
  crypto::SecretString text = crypto::hex_encode_secret(pair->seed.bytes());
  text.storage().push_back('\n');
  // Creates a new file and fails if the name exists, so an earlier seed can't be lost. The public
  // key is printed only afterwards; a key that was printed therefore has its seed on disk.
  if (auto w = create_new_private_file(*out, text.bytes()); !w) return fail(w.error());
  print_line(crypto::hex_encode(pair->public_key));
  return kOk;
}

int device_key_pubkey(const Command& self, const Args& args) {
  static constexpr std::string_view kKnown[] = {"--seed-file"};
  auto s = scan_exact(args, kKnown);
  if (!s) return usage_error(self, s.error());
  auto file = required(*s, "--seed-file");
  if (!file) return usage_error(self, file.error());
  // Uses read_seed and not read_seed_file, because the derivation below takes the raw seed bytes
  // and no signing key is needed.
  auto seed = read_seed(*file);
  if (!seed) return fail(seed.error());
  print_line(crypto::hex_encode(crypto::verifying_key_bytes_from_seed(seed->bytes())));
  return kOk;
}

// ---- random -----------------------------------------------------------------

template <std::expected<std::string, ProtoError> (*Make)()>
int random_text(const Command& self, const Args& args) {
  // There are no options to scan, so the first word of any kind is refused. Make is a template
  // argument, which gives every generator its own plain function to put in the table below.
  if (!args.empty()) return usage_error(self, "unexpected argument " + args[0]);
  auto text = Make();
  if (!text) return fail(text.error());
  print_line(*text);
  return kOk;
}

// Each row holds the command's words, its usage text and its handler. The usage text is written by
// hand and shown after usage errors and by --help, so it has to be changed together with the
// handler's options.
constexpr Command kCommands[] = {
    {"ticket sign", "(--seed-file FILE | --key KEY [--pkcs11-module PATH] [--pin-file FILE]) --payload FILE",
     ticket_sign},
    {"ticket verify", "[--key KID=HEX]... [--now N --skew S] [--json] TICKET", ticket_verify},
    {"device-req bytes", "--part-a A --part-b B --timestamp T --part-c C (--body FILE | --body-sha256 TEXT)",
     device_req_bytes},
    {"device-req sign",
     "--seed-file FILE --part-a A --part-b B --timestamp T --part-c C (--body FILE | --body-sha256 TEXT)",
     device_req_sign},
    {"device-req verify",
     "--pubkey HEX --signature TEXT --part-a A --part-b B --timestamp T --part-c C (--body FILE | --body-sha256 TEXT)",
     device_req_verify},
    {"device-key new", "--out FILE", device_key_new},
    {"device-key pubkey", "--seed-file FILE", device_key_pubkey},
    {"random hex16", "", random_text<crypto::random_hex_16>},
    {"random b64url32", "", random_text<crypto::random_b64url_32>},
    {"random uuid", "", random_text<crypto::random_uuid_v4_string>},
};

}  // namespace

// The table has static storage, so the span stays valid for the whole run.
std::span<const Command> ticket_commands() { return kCommands; }

}  // namespace korvane::proto_cli
