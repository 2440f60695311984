// SPDX-License-Identifier: Apache-2.0
// Records of the product's web services (launch tickets and their redemption,
// session life, device registration, bootstrap, updates, telemetry, crash
// reports, cosmetics, error bodies) and the service defaults.
//
// Every record is declared once (JsonRecord<T>) and so is both read with
// dto::from_json<T> under the library's reading rules (json_reader.hpp: one
// value, keys in any order, unknown keys skipped, duplicates and missing
// required members refused, type text "struct {Name}") and written with
// dto::to_json / to_json_secret in the member order below (optional members
// that are none left out). JSON keys are the member names.
//
// Presence, unless a member says otherwise: plain members are required;
// "absent -> X" members take X when absent and refuse null; std::optional
// members take absent or null as none. No reader falls back to
// default_channel() or default_account_kind(); callers apply them.
//
// Secret members (tickets, nonces, tokens) are crypto::ProtectedToken: their
// buffers are wiped when released and every diagnostic form shows them as
// "[REDACTED]", also when empty. Time stamps are carried as received; the
// library gives them no unit.
//
// Records are plain values, used by one thread at a time; the functions here
// are pure and thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include <korvane_proto/crypto/protected_token.hpp>
#include <korvane_proto/dto/json_reader.hpp>
#include <korvane_proto/dto/json_writer.hpp>

namespace korvane_proto::dto {

// ---- Service defaults ---------------------------------------------------------

// Base URL of the download server: the installer's own download base URL
// (build setting KORVANE_DL_BASE_URL), "https://host[:port]", no path or slash.
[[nodiscard]] std::string dl_base_url();
// Base URL of the API server (build setting KORVANE_API_BASE_URL), same form.
[[nodiscard]] std::string api_base_url();
// "release".
[[nodiscard]] std::string default_channel();
// "offline".
[[nodiscard]] std::string default_account_kind();

// ---- Records with fixed members -------------------------------------------------

// A kill switch that the service reports; every member but the two bounds is required.
struct KillSwitchInfo {
  bool active = false;
  std::string scope;                               // what it covers
  std::string reason_ru;                           // reason, Russian
  std::string reason_en;                           // reason, English
  std::optional<std::int32_t> min_affected_build;  // absent or null -> unbounded below
  std::optional<std::int32_t> max_affected_build;  // absent or null -> unbounded above

  // `KillSwitchInfo { active: true, scope: "all", ..., max_affected_build: None }`
  [[nodiscard]] std::string debug_string() const;
  friend bool operator==(const KillSwitchInfo&, const KillSwitchInfo&) = default;
};

// The service's answer to a launch-ticket request. All members required.
struct LaunchTicketRes {
  crypto::ProtectedToken ticket;  // secret: the signed launch ticket text
  std::string jti;                // identifier of the issued ticket
  crypto::ProtectedToken nonce;   // secret: nonce bound to the ticket
  std::int64_t expires_at = 0;
  std::int64_t server_time = 0;

  // Fields in this order; ticket and nonce as "[REDACTED]".
  [[nodiscard]] std::string debug_string() const;
};

// The client's request to redeem a launch ticket. All members required.
struct LaunchRedeemReq {
  crypto::ProtectedToken ticket;  // secret
  crypto::ProtectedToken nonce;   // secret
  std::string client_version;
  std::int32_t client_build = 0;
  std::string client_sha256;
  std::string machine_fp_hash;
  std::string mc_username;
  std::string mc_uuid;
  std::string account_kind;  // "offline", "microsoft", ...
  std::string os_version;
  std::string resolution;

  // Fields in this order; ticket and nonce as "[REDACTED]".
  [[nodiscard]] std::string debug_string() const;
};

// The service's answer to a redemption. All members required but kill_switch.
struct LaunchRedeemRes {
  std::string client_session_id;
  crypto::ProtectedToken heartbeat_token;  // secret
  std::uint64_t heartbeat_interval_sec = 0;
  std::optional<KillSwitchInfo> kill_switch;  // absent or null -> none
  std::int64_t server_time = 0;

  // Fields in this order; heartbeat_token as "[REDACTED]", kill_switch as
  // Some(KillSwitchInfo { ... }) or None.
  [[nodiscard]] std::string debug_string() const;
};

// The error body of a service answer.
struct ErrorEnvelope {
  std::string code;                          // required, e.g. "TIMESTAMP_SKEW"
  std::string message;                       // absent -> empty
  std::optional<std::int64_t> server_time;   // absent or null -> none
  std::optional<std::int64_t> retry_after_sec;  // absent or null -> none

  // code "TIMESTAMP_SKEW", message "Client clock skew exceeds allowed window",
  // server_time the argument, retry_after_sec none.
  [[nodiscard]] static ErrorEnvelope timestamp_skew(std::int64_t server_time);
  friend bool operator==(const ErrorEnvelope&, const ErrorEnvelope&) = default;
};

// ---- Launch tickets and session life ---------------------------------------------

// The launcher's request for a launch ticket (what the ticket will bind). All required.
struct LaunchTicketReq {
  std::string device_id;
  std::string channel;
  std::int32_t launcher_build = 0;
  std::string client_version;
  std::int32_t client_build = 0;
  std::string client_sha256;
  std::string machine_fp_hash;
};

// A heartbeat of a running game session.
struct HeartbeatReq {
  std::string client_session_id;           // required
  crypto::ProtectedToken heartbeat_token;  // required, secret
  std::int64_t client_time = 0;            // required: the client's clock
  std::uint64_t uptime_sec = 0;            // absent -> 0
  std::optional<std::uint32_t> fps;        // absent or null -> none
  std::optional<std::string> server_address;  // the game server in use, if any
};

struct HeartbeatRes {
  std::int64_t server_time = 0;                    // required
  std::optional<std::uint64_t> next_interval_sec;  // a changed interval, if any
  std::optional<KillSwitchInfo> kill_switch;       // absent or null -> none
};

// The normal end of a game session.
struct SessionEndReq {
  std::string client_session_id;           // required
  crypto::ProtectedToken heartbeat_token;  // required, secret
  std::int64_t ended_at = 0;               // required
  std::string reason;                      // absent -> empty
};

// The crash of a game session.
struct SessionCrashReq {
  std::string client_session_id;           // required
  crypto::ProtectedToken heartbeat_token;  // required, secret
  std::int64_t crashed_at = 0;             // required
  std::optional<std::int64_t> exit_code;   // absent or null -> none
  std::optional<std::string> crash_id;     // the CrashReportRes id, if a report was sent
};

// ---- Device registration --------------------------------------------------------

struct DeviceRegisterReq {
  std::string install_id;         // required: the vault's install identifier
  std::string device_pubkey;      // required: Ed25519 public key, 64 hex digits
  std::string machine_fp_hash;    // required
  std::string os_version;         // absent -> empty
  std::string launcher_version;   // absent -> empty
  std::int32_t launcher_build = 0;  // absent -> 0
};

struct DeviceRegisterRes {
  std::string device_id;         // required
  std::int64_t server_time = 0;  // required
};

// ---- Bootstrap, configuration, news ------------------------------------------------

struct RemoteConfigDto {
  std::uint64_t config_version = 0;                     // absent -> 0
  std::optional<std::uint64_t> heartbeat_interval_sec;  // absent or null -> none
  std::optional<bool> telemetry_enabled;                // absent or null -> none
  std::optional<bool> crash_reports_enabled;            // absent or null -> none
  std::optional<std::string> session_server_url;        // absent or null -> none
  std::vector<std::string> feature_flags;               // absent -> empty
};

struct NewsItemDto {
  std::string id;                        // required
  std::string title;                     // required
  std::string body;                      // absent -> empty
  std::optional<std::string> image_url;  // absent or null -> none
  std::optional<std::string> link_url;   // absent or null -> none
  std::int64_t published_at = 0;         // required
  bool pinned = false;                   // absent -> false
};

// ---- Updates -------------------------------------------------------------------------

// One artifact's current update.
struct ArtifactUpdateInfo {
  std::string artifact;                 // required: "launcher", "client", ...
  std::int32_t build_number = 0;        // required
  std::string version;                  // required
  std::string manifest_url;             // required
  std::string manifest_sha256;          // required, carried as received
  bool mandatory = false;               // absent -> false
  std::int32_t min_required_build = 0;  // absent -> 0
};

struct UpdateResolveRes {
  std::string channel;                          // required
  std::optional<ArtifactUpdateInfo> launcher;   // absent or null -> none
  std::optional<ArtifactUpdateInfo> client;     // absent or null -> none
  std::int64_t server_time = 0;                 // required
};

// The launcher's first call: configuration, news, updates, kill switch.
struct BootstrapRes {
  std::int64_t server_time = 0;               // required
  std::optional<RemoteConfigDto> config;      // absent or null -> none
  std::vector<NewsItemDto> news;              // absent -> empty
  std::optional<UpdateResolveRes> update;     // absent or null -> none
  std::optional<KillSwitchInfo> kill_switch;  // absent or null -> none
  std::int32_t min_launcher_build = 0;        // absent -> 0
};

// ---- Errors ------------------------------------------------------------------------

// One problem with one member of a request.
struct ErrorDetail {
  std::string field;    // required: the member's key
  std::string code;     // required
  std::string message;  // absent -> empty
};

// ---- Telemetry and crashes ------------------------------------------------------------

struct TelemetryEvent {
  std::string name;                              // required
  std::int64_t occurred_at = 0;                  // required
  std::optional<std::string> client_session_id;  // absent or null -> none
  std::optional<std::int64_t> value;             // absent or null -> none
  std::string detail;                            // absent -> empty
};

struct TelemetryEventsReq {
  std::string device_id;               // required
  std::vector<TelemetryEvent> events;  // required
};

struct CrashReportReq {
  std::optional<std::string> client_session_id;  // absent or null -> none
  std::string client_version;                    // required
  std::int32_t client_build = 0;                 // required
  std::int64_t occurred_at = 0;                  // required
  std::string os_version;                        // absent -> empty
  std::string machine_fp_hash;                   // absent -> empty
  std::string exception;                         // absent -> empty: what failed
  std::string stack_trace;                       // absent -> empty
  std::string log_tail;                          // absent -> empty
};

struct CrashReportRes {
  std::string crash_id;          // required
  std::int64_t received_at = 0;  // absent -> 0
};

// ---- Cosmetics -------------------------------------------------------------------

// The cosmetics a player wants to wear (ids as validate_cape_id / validate_cosmetic_3d_id accept).
struct CosmeticsStateReq {
  std::string mc_uuid;                       // required
  std::optional<std::string> cape_id;        // absent or null -> no cape
  std::vector<std::string> cosmetic_3d_ids;  // absent -> empty
};

struct CosmeticsStateRes {
  std::string mc_uuid;                       // required
  std::optional<std::string> cape_id;        // absent or null -> no cape
  std::vector<std::string> cosmetic_3d_ids;  // absent -> empty
  std::int64_t updated_at = 0;               // absent -> 0
};

// The players on the same server whose cosmetics the client wants to draw.
struct CosmeticsPeersReq {
  std::vector<std::string> mc_uuids;  // required
};

struct CosmeticsPeerEntry {
  std::string mc_uuid;                       // required
  std::optional<std::string> cape_id;        // absent or null -> no cape
  std::vector<std::string> cosmetic_3d_ids;  // absent -> empty
};

struct CosmeticsPeersRes {
  std::vector<CosmeticsPeerEntry> peers;  // absent -> empty
};

// What a player owns and wears.
struct CosmeticsProfileRes {
  std::string mc_uuid;                             // required
  std::vector<std::string> owned_cape_ids;         // absent -> empty
  std::vector<std::string> owned_cosmetic_3d_ids;  // absent -> empty
  std::optional<std::string> cape_id;              // absent or null -> no cape
  std::vector<std::string> cosmetic_3d_ids;        // absent -> empty
};

// ---- Diagnostic output ---------------------------------------------------------------

inline std::ostream& operator<<(std::ostream& os, const KillSwitchInfo& v) { return os << v.debug_string(); }
inline std::ostream& operator<<(std::ostream& os, const LaunchTicketRes& v) { return os << v.debug_string(); }
inline std::ostream& operator<<(std::ostream& os, const LaunchRedeemReq& v) { return os << v.debug_string(); }
inline std::ostream& operator<<(std::ostream& os, const LaunchRedeemRes& v) { return os << v.debug_string(); }

// ---- Declarations ------------------------------------------------------------------

template <>
struct JsonRecord<KillSwitchInfo> {
  static constexpr std::string_view name = "KillSwitchInfo";
  static constexpr auto fields = std::tuple{
      field::required("active", &KillSwitchInfo::active),
      field::required("scope", &KillSwitchInfo::scope),
      field::required("reason_ru", &KillSwitchInfo::reason_ru),
      field::required("reason_en", &KillSwitchInfo::reason_en),
      field::optional("min_affected_build", &KillSwitchInfo::min_affected_build),
      field::optional("max_affected_build", &KillSwitchInfo::max_affected_build),
  };
};

template <>
struct JsonRecord<LaunchTicketRes> {
  static constexpr std::string_view name = "LaunchTicketRes";
  static constexpr auto fields = std::tuple{
      field::required("ticket", &LaunchTicketRes::ticket),
      field::required("jti", &LaunchTicketRes::jti),
      field::required("nonce", &LaunchTicketRes::nonce),
      field::required("expires_at", &LaunchTicketRes::expires_at),
      field::required("server_time", &LaunchTicketRes::server_time),
  };
};

template <>
struct JsonRecord<LaunchRedeemReq> {
  static constexpr std::string_view name = "LaunchRedeemReq";
  static constexpr auto fields = std::tuple{
      field::required("ticket", &LaunchRedeemReq::ticket),
      field::required("nonce", &LaunchRedeemReq::nonce),
      field::required("client_version", &LaunchRedeemReq::client_version),
      field::required("client_build", &LaunchRedeemReq::client_build),
      field::required("client_sha256", &LaunchRedeemReq::client_sha256),
      field::required("machine_fp_hash", &LaunchRedeemReq::machine_fp_hash),
      field::required("mc_username", &LaunchRedeemReq::mc_username),
      field::required("mc_uuid", &LaunchRedeemReq::mc_uuid),
      field::required("account_kind", &LaunchRedeemReq::account_kind),
      field::required("os_version", &LaunchRedeemReq::os_version),
      field::required("resolution", &LaunchRedeemReq::resolution),
  };
};

template <>
struct JsonRecord<LaunchRedeemRes> {
  static constexpr std::string_view name = "LaunchRedeemRes";
  static constexpr auto fields = std::tuple{
      field::required("client_session_id", &LaunchRedeemRes::client_session_id),
      field::required("heartbeat_token", &LaunchRedeemRes::heartbeat_token),
      field::required("heartbeat_interval_sec", &LaunchRedeemRes::heartbeat_interval_sec),
      field::optional("kill_switch", &LaunchRedeemRes::kill_switch),
      field::required("server_time", &LaunchRedeemRes::server_time),
  };
};

template <>
struct JsonRecord<ErrorEnvelope> {
  static constexpr std::string_view name = "ErrorEnvelope";
  static constexpr auto fields = std::tuple{
      field::required("code", &ErrorEnvelope::code),
      field::defaulted("message", &ErrorEnvelope::message),
      field::optional("server_time", &ErrorEnvelope::server_time),
      field::optional("retry_after_sec", &ErrorEnvelope::retry_after_sec),
  };
};

template <>
struct JsonRecord<LaunchTicketReq> {
  static constexpr std::string_view name = "LaunchTicketReq";
  static constexpr auto fields = std::tuple{
      field::required("device_id", &LaunchTicketReq::device_id),
      field::required("channel", &LaunchTicketReq::channel),
      field::required("launcher_build", &LaunchTicketReq::launcher_build),
      field::required("client_version", &LaunchTicketReq::client_version),
      field::required("client_build", &LaunchTicketReq::client_build),
      field::required("client_sha256", &LaunchTicketReq::client_sha256),
      field::required("machine_fp_hash", &LaunchTicketReq::machine_fp_hash),
  };
};

template <>
struct JsonRecord<HeartbeatReq> {
  static constexpr std::string_view name = "HeartbeatReq";
  static constexpr auto fields = std::tuple{
      field::required("client_session_id", &HeartbeatReq::client_session_id),
      field::required("heartbeat_token", &HeartbeatReq::heartbeat_token),
      field::required("client_time", &HeartbeatReq::client_time),
      field::defaulted("uptime_sec", &HeartbeatReq::uptime_sec),
      field::optional("fps", &HeartbeatReq::fps),
      field::optional("server_address", &HeartbeatReq::server_address),
  };
};

template <>
struct JsonRecord<HeartbeatRes> {
  static constexpr std::string_view name = "HeartbeatRes";
  static constexpr auto fields = std::tuple{
      field::required("server_time", &HeartbeatRes::server_time),
      field::optional("next_interval_sec", &HeartbeatRes::next_interval_sec),
      field::optional("kill_switch", &HeartbeatRes::kill_switch),
  };
};

template <>
struct JsonRecord<SessionEndReq> {
  static constexpr std::string_view name = "SessionEndReq";
  static constexpr auto fields = std::tuple{
      field::required("client_session_id", &SessionEndReq::client_session_id),
      field::required("heartbeat_token", &SessionEndReq::heartbeat_token),
      field::required("ended_at", &SessionEndReq::ended_at),
      field::defaulted("reason", &SessionEndReq::reason),
  };
};

template <>
struct JsonRecord<SessionCrashReq> {
  static constexpr std::string_view name = "SessionCrashReq";
  static constexpr auto fields = std::tuple{
      field::required("client_session_id", &SessionCrashReq::client_session_id),
      field::required("heartbeat_token", &SessionCrashReq::heartbeat_token),
      field::required("crashed_at", &SessionCrashReq::crashed_at),
      field::optional("exit_code", &SessionCrashReq::exit_code),
      field::optional("crash_id", &SessionCrashReq::crash_id),
  };
};

template <>
struct JsonRecord<DeviceRegisterReq> {
  static constexpr std::string_view name = "DeviceRegisterReq";
  static constexpr auto fields = std::tuple{
      field::required("install_id", &DeviceRegisterReq::install_id),
      field::required("device_pubkey", &DeviceRegisterReq::device_pubkey),
      field::required("machine_fp_hash", &DeviceRegisterReq::machine_fp_hash),
      field::defaulted("os_version", &DeviceRegisterReq::os_version),
      field::defaulted("launcher_version", &DeviceRegisterReq::launcher_version),
      field::defaulted("launcher_build", &DeviceRegisterReq::launcher_build),
  };
};

template <>
struct JsonRecord<DeviceRegisterRes> {
  static constexpr std::string_view name = "DeviceRegisterRes";
  static constexpr auto fields = std::tuple{
      field::required("device_id", &DeviceRegisterRes::device_id),
      field::required("server_time", &DeviceRegisterRes::server_time),
  };
};

template <>
struct JsonRecord<RemoteConfigDto> {
  static constexpr std::string_view name = "RemoteConfigDto";
  static constexpr auto fields = std::tuple{
      field::defaulted("config_version", &RemoteConfigDto::config_version),
      field::optional("heartbeat_interval_sec", &RemoteConfigDto::heartbeat_interval_sec),
      field::optional("telemetry_enabled", &RemoteConfigDto::telemetry_enabled),
      field::optional("crash_reports_enabled", &RemoteConfigDto::crash_reports_enabled),
      field::optional("session_server_url", &RemoteConfigDto::session_server_url),
      field::defaulted("feature_flags", &RemoteConfigDto::feature_flags),
  };
};

template <>
struct JsonRecord<NewsItemDto> {
  static constexpr std::string_view name = "NewsItemDto";
  static constexpr auto fields = std::tuple{
      field::required("id", &NewsItemDto::id),
      field::required("title", &NewsItemDto::title),
      field::defaulted("body", &NewsItemDto::body),
      field::optional("image_url", &NewsItemDto::image_url),
      field::optional("link_url", &NewsItemDto::link_url),
      field::required("published_at", &NewsItemDto::published_at),
      field::defaulted("pinned", &NewsItemDto::pinned),
  };
};

template <>
struct JsonRecord<ArtifactUpdateInfo> {
  static constexpr std::string_view name = "ArtifactUpdateInfo";
  static constexpr auto fields = std::tuple{
      field::required("artifact", &ArtifactUpdateInfo::artifact),
      field::required("build_number", &ArtifactUpdateInfo::build_number),
      field::required("version", &ArtifactUpdateInfo::version),
      field::required("manifest_url", &ArtifactUpdateInfo::manifest_url),
      field::required("manifest_sha256", &ArtifactUpdateInfo::manifest_sha256),
      field::defaulted("mandatory", &ArtifactUpdateInfo::mandatory),
      field::defaulted("min_required_build", &ArtifactUpdateInfo::min_required_build),
  };
};

template <>
struct JsonRecord<UpdateResolveRes> {
  static constexpr std::string_view name = "UpdateResolveRes";
  static constexpr auto fields = std::tuple{
      field::required("channel", &UpdateResolveRes::channel),
      field::optional("launcher", &UpdateResolveRes::launcher),
      field::optional("client", &UpdateResolveRes::client),
      field::required("server_time", &UpdateResolveRes::server_time),
  };
};

template <>
struct JsonRecord<BootstrapRes> {
  static constexpr std::string_view name = "BootstrapRes";
  static constexpr auto fields = std::tuple{
      field::required("server_time", &BootstrapRes::server_time),
      field::optional("config", &BootstrapRes::config),
      field::defaulted("news", &BootstrapRes::news),
      field::optional("update", &BootstrapRes::update),
      field::optional("kill_switch", &BootstrapRes::kill_switch),
      field::defaulted("min_launcher_build", &BootstrapRes::min_launcher_build),
  };
};

template <>
struct JsonRecord<ErrorDetail> {
  static constexpr std::string_view name = "ErrorDetail";
  static constexpr auto fields = std::tuple{
      field::required("field", &ErrorDetail::field),
      field::required("code", &ErrorDetail::code),
      field::defaulted("message", &ErrorDetail::message),
  };
};

template <>
struct JsonRecord<TelemetryEvent> {
  static constexpr std::string_view name = "TelemetryEvent";
  static constexpr auto fields = std::tuple{
      field::required("name", &TelemetryEvent::name),
      field::required("occurred_at", &TelemetryEvent::occurred_at),
      field::optional("client_session_id", &TelemetryEvent::client_session_id),
      field::optional("value", &TelemetryEvent::value),
      field::defaulted("detail", &TelemetryEvent::detail),
  };
};

template <>
struct JsonRecord<TelemetryEventsReq> {
  static constexpr std::string_view name = "TelemetryEventsReq";
  static constexpr auto fields = std::tuple{
      field::required("device_id", &TelemetryEventsReq::device_id),
      field::required("events", &TelemetryEventsReq::events),
  };
};

template <>
struct JsonRecord<CrashReportReq> {
  static constexpr std::string_view name = "CrashReportReq";
  static constexpr auto fields = std::tuple{
      field::optional("client_session_id", &CrashReportReq::client_session_id),
      field::required("client_version", &CrashReportReq::client_version),
      field::required("client_build", &CrashReportReq::client_build),
      field::required("occurred_at", &CrashReportReq::occurred_at),
      field::defaulted("os_version", &CrashReportReq::os_version),
      field::defaulted("machine_fp_hash", &CrashReportReq::machine_fp_hash),
      field::defaulted("exception", &CrashReportReq::exception),
      field::defaulted("stack_trace", &CrashReportReq::stack_trace),
      field::defaulted("log_tail", &CrashReportReq::log_tail),
  };
};

template <>
struct JsonRecord<CrashReportRes> {
  static constexpr std::string_view name = "CrashReportRes";
  static constexpr auto fields = std::tuple{
      field::required("crash_id", &CrashReportRes::crash_id),
      field::defaulted("received_at", &CrashReportRes::received_at),
  };
};

template <>
struct JsonRecord<CosmeticsStateReq> {
  static constexpr std::string_view name = "CosmeticsStateReq";
  static constexpr auto fields = std::tuple{
      field::required("mc_uuid", &CosmeticsStateReq::mc_uuid),
      field::optional("cape_id", &CosmeticsStateReq::cape_id),
      field::defaulted("cosmetic_3d_ids", &CosmeticsStateReq::cosmetic_3d_ids),
  };
};

template <>
struct JsonRecord<CosmeticsStateRes> {
  static constexpr std::string_view name = "CosmeticsStateRes";
  static constexpr auto fields = std::tuple{
      field::required("mc_uuid", &CosmeticsStateRes::mc_uuid),
      field::optional("cape_id", &CosmeticsStateRes::cape_id),
      field::defaulted("cosmetic_3d_ids", &CosmeticsStateRes::cosmetic_3d_ids),
      field::defaulted("updated_at", &CosmeticsStateRes::updated_at),
  };
};

template <>
struct JsonRecord<CosmeticsPeersReq> {
  static constexpr std::string_view name = "CosmeticsPeersReq";
  static constexpr auto fields = std::tuple{
      field::required("mc_uuids", &CosmeticsPeersReq::mc_uuids),
  };
};

template <>
struct JsonRecord<CosmeticsPeerEntry> {
  static constexpr std::string_view name = "CosmeticsPeerEntry";
  static constexpr auto fields = std::tuple{
      field::required("mc_uuid", &CosmeticsPeerEntry::mc_uuid),
      field::optional("cape_id", &CosmeticsPeerEntry::cape_id),
      field::defaulted("cosmetic_3d_ids", &CosmeticsPeerEntry::cosmetic_3d_ids),
  };
};

template <>
struct JsonRecord<CosmeticsPeersRes> {
  static constexpr std::string_view name = "CosmeticsPeersRes";
  static constexpr auto fields = std::tuple{
      field::defaulted("peers", &CosmeticsPeersRes::peers),
  };
};

template <>
struct JsonRecord<CosmeticsProfileRes> {
  static constexpr std::string_view name = "CosmeticsProfileRes";
  static constexpr auto fields = std::tuple{
      field::required("mc_uuid", &CosmeticsProfileRes::mc_uuid),
      field::defaulted("owned_cape_ids", &CosmeticsProfileRes::owned_cape_ids),
      field::defaulted("owned_cosmetic_3d_ids", &CosmeticsProfileRes::owned_cosmetic_3d_ids),
      field::optional("cape_id", &CosmeticsProfileRes::cape_id),
      field::defaulted("cosmetic_3d_ids", &CosmeticsProfileRes::cosmetic_3d_ids),
  };
};

}  // namespace korvane_proto::dto
