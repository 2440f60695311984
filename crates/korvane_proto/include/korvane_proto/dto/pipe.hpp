// SPDX-License-Identifier: Apache-2.0
// The launcher-client pipe protocol: one frame is a 4-byte little-endian
// payload length N (1..16384) followed by exactly N bytes, one PipeMessage
// as compact JSON. This header fixes the messages and encodes and decodes
// single frames; the pipe itself, its timing and the exchange order
// (hello, grant, ack, ready) belong to the programs that use it.
//
//   auto frame = encode_pipe_frame(PipeMessage{ClientReady{120}});  // SecretBytes or ProtoError
//   auto message = decode_pipe_frame(frame->span());               // PipeMessage or ProtoError
//
// A PipeMessage is a JSON object tagged by "type" ("client_hello",
// "launch_grant", "client_ack", "client_ready") with the record's members
// beside the tag; an AccountGrant likewise by "kind" ("microsoft",
// "offline"). The writer puts the tag first, then the members in the order
// below, leaving out optional members that are none; the reader takes the
// keys in any order under the library's reading rules (json_reader.hpp).
// Tag faults: no tag is "missing field `type`" (or `kind`), a second one
// "duplicate field `type`", an unknown value "unknown variant `{value}`,
// expected ...", a tag that is not a string or a message that is not an
// object a type error. Tag faults are placed after the tagged object's
// closing brace; faults of its members where they are found, as in any
// record (a missing member after the closing brace of the object that lacks
// it, however deep that object is).
//
// Secrets (ticket, ticket_nonce, access_token, msa_refresh_token) are
// crypto::ProtectedToken: wiped when released, "[REDACTED]" in every
// diagnostic form. Frames and the JSON text are built in wiping buffers.
//
// Records are plain values used by one thread at a time; the functions are
// reentrant.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>

#include <korvane_proto/crypto/protected_token.hpp>
#include <korvane_proto/crypto/secret.hpp>
#include <korvane_proto/dto/json_reader.hpp>
#include <korvane_proto/dto/json_writer.hpp>
#include <korvane_proto/dto/validate.hpp>
#include <korvane_proto/error.hpp>

namespace korvane_proto::dto {

inline constexpr std::size_t kPipeHeaderSize = 4;
inline constexpr std::size_t kMaxPipePayload = 16384;

// "client_hello", sent by the game client first. All members required.
struct ClientHello {
  std::uint32_t client_pid = 0;
  std::string client_version;
  std::int32_t client_build = 0;
  std::string client_sha256;
  std::string client_nonce;  // fresh for this exchange; the grant echoes it

  friend bool operator==(const ClientHello&, const ClientHello&) = default;
};

// The account the client is to play with, tagged by "kind".
struct AccountGrant {
  struct Microsoft {  // "microsoft": all members required
    std::string username;
    std::string uuid;
    crypto::ProtectedToken access_token;       // secret
    crypto::ProtectedToken msa_refresh_token;  // secret
    friend bool operator==(const Microsoft&, const Microsoft&) = default;
  };
  struct Offline {  // "offline": all members required
    std::string username;
    friend bool operator==(const Offline&, const Offline&) = default;
  };
  enum class Kind : std::uint8_t { Microsoft, Offline };

  std::variant<Microsoft, Offline> value;

  [[nodiscard]] static AccountGrant microsoft(std::string username, std::string uuid,
                                              crypto::ProtectedToken access_token,
                                              crypto::ProtectedToken msa_refresh_token);
  [[nodiscard]] static AccountGrant offline(std::string username);

  [[nodiscard]] Kind kind() const noexcept { return static_cast<Kind>(value.index()); }
  // The JSON tag: "microsoft" or "offline".
  [[nodiscard]] std::string_view kind_name() const noexcept;
  [[nodiscard]] const std::string& username() const noexcept;
  // The members of that kind, or nullptr for the other kind.
  [[nodiscard]] const Microsoft* microsoft() const noexcept { return std::get_if<Microsoft>(&value); }
  [[nodiscard]] const Offline* offline() const noexcept { return std::get_if<Offline>(&value); }
  // An explicit copy (a second owner of the tokens).
  [[nodiscard]] AccountGrant clone() const;

  // `Microsoft { username: "..", uuid: "..", access_token: "[REDACTED]",
  // msa_refresh_token: "[REDACTED]" }` or `Offline { username: ".." }`.
  [[nodiscard]] std::string debug_string() const;
  friend bool operator==(const AccountGrant&, const AccountGrant&) = default;
};

// How the client is to start. Reading and writing check none of the values
// (validate.hpp holds the checks for the URL and the server address).
struct LaunchConfig {
  std::string assets_dir;                                           // required
  std::string session_server_url = default_session_server_url();   // absent -> the official one
  std::optional<std::uint32_t> resolution_width;   // absent or null -> none; none not written
  std::optional<std::uint32_t> resolution_height;  // likewise
  std::optional<bool> fullscreen;                  // likewise
  std::optional<bool> vsync;                       // likewise
  std::optional<std::uint32_t> fps_limit;          // likewise
  std::optional<std::string> target_server;        // likewise: a server to join directly
  std::string api_url;                             // absent -> empty
  std::string machine_fp_hash;                     // absent -> empty
  std::string language;                            // absent -> empty

  // `LaunchConfig { assets_dir: "..", ..., language: ".." }`, all eleven
  // members in this order, optionals as Some(..) or None.
  [[nodiscard]] std::string debug_string() const;
  friend bool operator==(const LaunchConfig&, const LaunchConfig&) = default;
};

// "launch_grant", the launcher's answer to a hello. All members required.
struct LaunchGrant {
  std::string echo_nonce;               // the hello's client_nonce
  crypto::ProtectedToken ticket;        // secret: the launch ticket text
  crypto::ProtectedToken ticket_nonce;  // secret
  AccountGrant account;
  LaunchConfig launch_config;

  // echo_nonce, ticket, ticket_nonce, account, launch_config in this order,
  // the two secrets as "[REDACTED]".
  [[nodiscard]] std::string debug_string() const;
  friend bool operator==(const LaunchGrant&, const LaunchGrant&) = default;
};

// "client_ack": whether the client accepted the grant.
struct ClientAck {
  bool ok = false;                   // required
  std::optional<std::string> error;  // absent or null -> none; none not written

  friend bool operator==(const ClientAck&, const ClientAck&) = default;
};

// "client_ready": the client has finished initialising.
struct ClientReady {
  std::uint32_t init_ms = 0;  // required

  friend bool operator==(const ClientReady&, const ClientReady&) = default;
};

struct PipeMessage {
  using Value = std::variant<ClientHello, LaunchGrant, ClientAck, ClientReady>;
  Value value;

  // The JSON tag of the message held: "client_hello", "launch_grant", "client_ack" or "client_ready".
  [[nodiscard]] std::string_view type() const noexcept;
  // The record of that type, or nullptr when another is held.
  template <class T>
  [[nodiscard]] const T* get() const noexcept {
    return std::get_if<T>(&value);
  }
  friend bool operator==(const PipeMessage&, const PipeMessage&) = default;
};

// The frame of `message`: its compact JSON behind the 4-byte length. Fails
// with Json (the writer's message: a text that is not valid UTF-8) or, when
// the JSON text is longer than 16384 bytes, PipeFrameTooLarge carrying that
// length. Nothing partial is returned.
[[nodiscard]] std::expected<crypto::SecretBytes, ProtoError> encode_pipe_frame(const PipeMessage& message);

// The payload length a frame's 4-byte header declares, for a reader that
// takes the header first: InvalidFormat "zero-length pipe frame" for 0,
// PipeFrameTooLarge carrying N for N > 16384 (decode_pipe_frame's checks).
[[nodiscard]] std::expected<std::uint32_t, ProtoError> pipe_payload_length(
    std::span<const std::uint8_t, kPipeHeaderSize> header);

// The message of one complete frame, header included. Checks in this order:
//   fewer than 4 bytes  InvalidFormat "pipe frame shorter than 4-byte header"
//   header N = 0        InvalidFormat "zero-length pipe frame"
//   N > 16384           PipeFrameTooLarge carrying N (whatever follows)
//   size != N + 4       InvalidFormat "pipe frame length mismatch: header={N}, body={size - 4}"
//   the payload         Json with the reader's message
[[nodiscard]] std::expected<PipeMessage, ProtoError> decode_pipe_frame(std::span<const std::uint8_t> frame);

inline std::ostream& operator<<(std::ostream& os, const AccountGrant& v) { return os << v.debug_string(); }
inline std::ostream& operator<<(std::ostream& os, const LaunchConfig& v) { return os << v.debug_string(); }
inline std::ostream& operator<<(std::ostream& os, const LaunchGrant& v) { return os << v.debug_string(); }

// ---- Declarations ------------------------------------------------------------

template <>
struct JsonValueReader<AccountGrant> {
  [[nodiscard]] static std::expected<AccountGrant, JsonError> read(JsonReader& r);
};
template <>
struct JsonValueWriter<AccountGrant> {
  static void write(JsonWriter& w, const AccountGrant& v);
};
template <>
struct JsonValueReader<PipeMessage> {
  [[nodiscard]] static std::expected<PipeMessage, JsonError> read(JsonReader& r);
};
template <>
struct JsonValueWriter<PipeMessage> {
  static void write(JsonWriter& w, const PipeMessage& v);
};

template <>
struct JsonRecord<ClientHello> {
  static constexpr std::string_view name = "ClientHello";
  static constexpr auto fields = std::tuple{
      field::required("client_pid", &ClientHello::client_pid),
      field::required("client_version", &ClientHello::client_version),
      field::required("client_build", &ClientHello::client_build),
      field::required("client_sha256", &ClientHello::client_sha256),
      field::required("client_nonce", &ClientHello::client_nonce),
  };
};

template <>
struct JsonRecord<AccountGrant::Microsoft> {
  static constexpr std::string_view name = "Microsoft";
  static constexpr auto fields = std::tuple{
      field::required("username", &AccountGrant::Microsoft::username),
      field::required("uuid", &AccountGrant::Microsoft::uuid),
      field::required("access_token", &AccountGrant::Microsoft::access_token),
      field::required("msa_refresh_token", &AccountGrant::Microsoft::msa_refresh_token),
  };
};

template <>
struct JsonRecord<AccountGrant::Offline> {
  static constexpr std::string_view name = "Offline";
  static constexpr auto fields = std::tuple{
      field::required("username", &AccountGrant::Offline::username),
  };
};

template <>
struct JsonRecord<LaunchConfig> {
  static constexpr std::string_view name = "LaunchConfig";
  static constexpr auto fields = std::tuple{
      field::required("assets_dir", &LaunchConfig::assets_dir),
      field::defaulted("session_server_url", &LaunchConfig::session_server_url),
      field::optional("resolution_width", &LaunchConfig::resolution_width),
      field::optional("resolution_height", &LaunchConfig::resolution_height),
      field::optional("fullscreen", &LaunchConfig::fullscreen),
      field::optional("vsync", &LaunchConfig::vsync),
      field::optional("fps_limit", &LaunchConfig::fps_limit),
      field::optional("target_server", &LaunchConfig::target_server),
      field::defaulted("api_url", &LaunchConfig::api_url),
      field::defaulted("machine_fp_hash", &LaunchConfig::machine_fp_hash),
      field::defaulted("language", &LaunchConfig::language),
  };
};

template <>
struct JsonRecord<LaunchGrant> {
  static constexpr std::string_view name = "LaunchGrant";
  static constexpr auto fields = std::tuple{
      field::required("echo_nonce", &LaunchGrant::echo_nonce),
      field::required("ticket", &LaunchGrant::ticket),
      field::required("ticket_nonce", &LaunchGrant::ticket_nonce),
      field::required("account", &LaunchGrant::account),
      field::required("launch_config", &LaunchGrant::launch_config),
  };
};

template <>
struct JsonRecord<ClientAck> {
  static constexpr std::string_view name = "ClientAck";
  static constexpr auto fields = std::tuple{
      field::required("ok", &ClientAck::ok),
      field::optional("error", &ClientAck::error),
  };
};

template <>
struct JsonRecord<ClientReady> {
  static constexpr std::string_view name = "ClientReady";
  static constexpr auto fields = std::tuple{
      field::required("init_ms", &ClientReady::init_ms),
  };
};

}  // namespace korvane_proto::dto
