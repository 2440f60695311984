// SPDX-License-Identifier: Apache-2.0
// Client protocol: validators, the service defaults, pipe frames, records.
#include <array>
#include <concepts>

#include <korvane_proto/crypto/secret.hpp>
#include <korvane_proto/dto/json_reader.hpp>
#include <korvane_proto/dto/json_writer.hpp>
#include <korvane_proto/dto/launch_ticket.hpp>
#include <korvane_proto/dto/pipe.hpp>
#include <korvane_proto/dto/release.hpp>
#include <korvane_proto/dto/service.hpp>
#include <korvane_proto/dto/validate.hpp>
#include <korvane_proto/result.hpp>
#include <korvane_proto/vault/accounts.hpp>
#include <korvane_proto/vault/device_vault.hpp>

#include "cli_support.hpp"
#include "tool_io.hpp"

namespace korvane::proto_cli {
namespace {

namespace dto = korvane_proto::dto;

// ---- record NAME: every record the library reads, by its type name ----------

// The record's diagnostic form where it has one, otherwise "ok".
using RecordReader = std::expected<std::string, ProtoError> (*)(std::string_view json);

// Erases the record type: every instantiation has the same signature, so one table of plain
// function pointers can serve all records. Parsing is the check itself, and a failure is passed on
// as a ProtoError.
template <class T>
std::expected<std::string, ProtoError> read_record(std::string_view json) {
  auto value = dto::from_json<T>(json);
  if (!value) return std::unexpected(ProtoError(std::move(value).error()));
  // Decided at compile time for each type, so a record without a debug_string() callable on a
  // const object still compiles and reports "ok".
  if constexpr (requires(const T& t) {
                  { t.debug_string() } -> std::convertible_to<std::string>;
                })
    return value->debug_string();
  else
    return std::string("ok");
}

// Pairs the name typed on the command line with its reader. cmd_record searches these entries and
// record_names lists them, so one added line serves both.
struct RecordEntry {
  std::string_view name;
  RecordReader read;
};

// A module that declares a readable record adds one line here:
//   {"Name", read_record<dto::Name>},
constexpr RecordEntry kRecords[] = {
    // Release channel
    {"SignedEnvelope", read_record<dto::SignedEnvelope>},
    {"ChannelHead", read_record<dto::ChannelHead>},
    {"ChannelTarget", read_record<dto::ChannelTarget>},
    {"ArtifactManifest", read_record<dto::ArtifactManifest>},
    {"BinaryEntry", read_record<dto::BinaryEntry>},
    {"AssetsIndexRef", read_record<dto::AssetsIndexRef>},
    {"AssetsIndex", read_record<dto::AssetsIndex>},
    {"AssetFileEntry", read_record<dto::AssetFileEntry>},
    // Launch tickets
    {"LaunchTicketPayload", read_record<dto::LaunchTicketPayload>},
    // Web services
    {"LaunchTicketReq", read_record<dto::LaunchTicketReq>},
    {"LaunchTicketRes", read_record<dto::LaunchTicketRes>},
    {"LaunchRedeemReq", read_record<dto::LaunchRedeemReq>},
    {"LaunchRedeemRes", read_record<dto::LaunchRedeemRes>},
    {"KillSwitchInfo", read_record<dto::KillSwitchInfo>},
    {"ErrorEnvelope", read_record<dto::ErrorEnvelope>},
    {"ErrorDetail", read_record<dto::ErrorDetail>},
    {"HeartbeatReq", read_record<dto::HeartbeatReq>},
    {"HeartbeatRes", read_record<dto::HeartbeatRes>},
    {"SessionEndReq", read_record<dto::SessionEndReq>},
    {"SessionCrashReq", read_record<dto::SessionCrashReq>},
    {"DeviceRegisterReq", read_record<dto::DeviceRegisterReq>},
    {"DeviceRegisterRes", read_record<dto::DeviceRegisterRes>},
    {"BootstrapRes", read_record<dto::BootstrapRes>},
    {"RemoteConfigDto", read_record<dto::RemoteConfigDto>},
    {"NewsItemDto", read_record<dto::NewsItemDto>},
    {"UpdateResolveRes", read_record<dto::UpdateResolveRes>},
    {"ArtifactUpdateInfo", read_record<dto::ArtifactUpdateInfo>},
    {"TelemetryEvent", read_record<dto::TelemetryEvent>},
    {"TelemetryEventsReq", read_record<dto::TelemetryEventsReq>},
    {"CrashReportReq", read_record<dto::CrashReportReq>},
    {"CrashReportRes", read_record<dto::CrashReportRes>},
    {"CosmeticsStateReq", read_record<dto::CosmeticsStateReq>},
    {"CosmeticsStateRes", read_record<dto::CosmeticsStateRes>},
    {"CosmeticsPeersReq", read_record<dto::CosmeticsPeersReq>},
    {"CosmeticsPeerEntry", read_record<dto::CosmeticsPeerEntry>},
    {"CosmeticsPeersRes", read_record<dto::CosmeticsPeersRes>},
    {"CosmeticsProfileRes", read_record<dto::CosmeticsProfileRes>},
    // Pipe protocol
    {"PipeMessage", read_record<dto::PipeMessage>},
    {"ClientHello", read_record<dto::ClientHello>},
    {"LaunchGrant", read_record<dto::LaunchGrant>},
    {"AccountGrant", read_record<dto::AccountGrant>},
    {"LaunchConfig", read_record<dto::LaunchConfig>},
    {"ClientAck", read_record<dto::ClientAck>},
    {"ClientReady", read_record<dto::ClientReady>},
    // Vault
    {"StoredAccount", read_record<korvane_proto::vault::StoredAccount>},
    {"AccountsVaultData", read_record<korvane_proto::vault::AccountsVaultData>},
    {"DeviceVaultData", read_record<korvane_proto::vault::DeviceVaultData>},
};

// ---- validate KIND TEXT ---------------------------------------------------------

struct Check {
  std::string_view kind;
  // A plain function pointer; the lambdas in the table capture nothing and so convert to it.
  bool (*test)(std::string_view);
};

constexpr Check kChecks[] = {
    {"cape-id", [](std::string_view t) { return dto::validate_cape_id(t); }},
    {"cosmetic-3d-id", [](std::string_view t) { return dto::validate_cosmetic_3d_id(t); }},
    {"assets-id", [](std::string_view t) { return dto::validate_assets_id(t); }},
    {"asset-path", [](std::string_view t) { return dto::validate_asset_path(t); }},
    {"offline-username", [](std::string_view t) { return dto::validate_offline_username(t); }},
    {"reserved-name", [](std::string_view t) { return dto::is_windows_reserved_name(t); }},
    {"session-server-url", [](std::string_view t) { return dto::is_allowed_session_server_url(t); }},
};

// Answers twice, as a word on stdout and as the exit status, so a script can use either. A false
// answer writes nothing to stderr, unlike a refusal through fail, and an unknown kind is a usage
// error with status 2.
int cmd_validate(const Command& self, const Args& args) {
  auto p = positionals(args, 2, 2);
  if (!p) return usage_error(self, p.error());
  for (const Check& c : kChecks) {
    if (c.kind != (*p)[0]) continue;
    // True means that the named test holds, not that the text is acceptable: for reserved-name it
    // reports that the name is reserved.
    const bool ok = c.test((*p)[1]);
    print_line(ok ? "true" : "false");
    return ok ? kOk : kRefused;
  }
  return usage_error(self, "unknown kind " + (*p)[0]);
}

int cmd_normalize_host(const Command& self, const Args& args) {
  auto p = positionals(args, 1, 1);
  if (!p) return usage_error(self, p.error());
  const auto host = dto::normalize_server_host((*p)[0]);
  // Input that cannot be normalized leaves stdout empty and gives status 1, so a caller never
  // mistakes the message for a host.
  if (!host) return fail("no result");
  print_line(*host);
  return kOk;
}

int cmd_defaults(const Command& self, const Args& args) {
  auto p = positionals(args, 0, 0);
  if (!p) return usage_error(self, p.error());
  // The switch is read from the shared setting and not from args: positionals knows no options and
  // would reject "--json", so it has to be taken out before this handler runs.
  if (json_output()) {
    // The array owns the value strings and outlives the call below, which only views them. Its
    // keys match those of the text form, and the two lists must be kept in step.
    const std::pair<std::string_view, std::string> members[] = {
        {"dl_base_url", dto::dl_base_url()},
        {"api_base_url", dto::api_base_url()},
        {"default_channel", dto::default_channel()},
        {"default_account_kind", dto::default_account_kind()},
        {"default_session_server_url", dto::default_session_server_url()}};
    return print_json_object(members);
  }
  // Line feeds stand between the entries only, as print_line adds the last one.
  print_line("dl_base_url=" + dto::dl_base_url() + "\napi_base_url=" + dto::api_base_url() +
             "\ndefault_channel=" + dto::default_channel() + "\ndefault_account_kind=" +
             dto::default_account_kind() + "\ndefault_session_server_url=" + dto::default_session_server_url());
  return kOk;
}

// The input of FILE (standard input without one), in a buffer wiped on release:
// frames and records carry tickets and tokens.
std::expected<crypto::SecretString, ProtoError> read_secret_input(const std::vector<std::string>& p) {
  // An empty list means standard input, so callers pass only the optional FILE argument, with
  // anything before it removed.
  KV_TRY(std::string text, read_input(p.empty() ? std::string("-") : p[0]));
  crypto::SecretString out(text);
  // The plain string would otherwise leave the secret in freed memory. It can be cleared only
  // after out has taken the text.
  crypto::wipe_string(text);
  return out;
}

// Goes from JSON to a typed message to frame bytes, so malformed JSON is refused before any
// encoding starts. Output happens last, and a failure at either step leaves stdout empty.
int cmd_frame_encode(const Command& self, const Args& args) {
  auto p = positionals(args, 0, 1);
  if (!p) return usage_error(self, p.error());
  auto input = read_secret_input(*p);
  if (!input) return fail(input.error());
  auto message = dto::from_json<dto::PipeMessage>(input->view());
  if (!message) return fail(ProtoError(message.error()));
  auto frame = dto::encode_pipe_frame(*message);
  if (!frame) return fail(frame.error());
  // Written without a line feed, which would be an extra byte after the frame for whatever reads
  // it.
  print_binary(frame->span());
  return kOk;
}

// The reverse of cmd_frame_encode: binary frame in, one line of JSON out, which can be fed back to
// the encoder.
int cmd_frame_decode(const Command& self, const Args& args) {
  auto p = positionals(args, 0, 1);
  if (!p) return usage_error(self, p.error());
  auto input = read_secret_input(*p);
  if (!input) return fail(input.error());
  auto message = dto::decode_pipe_frame(input->bytes());
  if (!message) return fail(message.error());
  auto json = dto::to_json_secret(*message);
  if (!json) return fail(ProtoError(json.error()));
  // Appended to the secret buffer itself, so the whole line goes out in one write without building
  // an ordinary string that holds the message.
  json->storage() += '\n';
  print_binary(json->view());
  return kOk;
}

// Checks that the input parses as the named record and shows its diagnostic form or "ok", not the
// input itself.
int cmd_record(const Command& self, const Args& args) {
  auto p = positionals(args, 1, 2);
  if (!p) return usage_error(self, p.error());
  const RecordEntry* entry = nullptr;
  for (const RecordEntry& e : kRecords)
    if (e.name == (*p)[0]) entry = &e;
  // Reported before any input is read, so a mistyped name does not leave the command waiting on
  // standard input. It also has to precede the erase below, which removes the name.
  if (entry == nullptr) return usage_error(self, "unknown record " + (*p)[0]);
  // Leaves just the optional file for read_secret_input: {"ClientAck", "a.json"} becomes
  // {"a.json"}, and {"ClientAck"} becomes empty, meaning standard input.
  p->erase(p->begin());
  auto input = read_secret_input(*p);
  if (!input) return fail(input.error());
  auto shown = entry->read(input->view());
  if (!shown) return fail(shown.error());
  print_line(*shown);
  return kOk;
}

// The usage text is what usage_error prints, so it should agree with the argument counts that each
// handler passes to positionals. "[FILE]" corresponds to 0..1, "NAME [FILE]" to 1..2.
constexpr Command kCommands[] = {
    {"validate", "KIND TEXT (KIND: cape-id, cosmetic-3d-id, assets-id, asset-path, offline-username, reserved-name, "
                 "session-server-url)",
     cmd_validate},
    {"normalize-host", "TEXT", cmd_normalize_host},
    {"defaults", "[--json]", cmd_defaults},
    {"frame encode", "[FILE]", cmd_frame_encode},
    {"frame decode", "[FILE]", cmd_frame_decode},
    {"record", "NAME [FILE]", cmd_record},
};

}  // namespace

// The table has static storage, so the returned span stays valid for the life of the program.
std::span<const Command> client_commands() { return kCommands; }

// The views point at string literals and outlast the vector. Names come in table order, grouped by
// area rather than sorted.
std::vector<std::string_view> record_names() {
  std::vector<std::string_view> out;
  for (const RecordEntry& e : kRecords) out.push_back(e.name);
  return out;
}

}  // namespace korvane::proto_cli
