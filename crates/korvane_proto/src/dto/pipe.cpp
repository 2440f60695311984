// SPDX-License-Identifier: Apache-2.0
#include <korvane_proto/dto/pipe.hpp>

#include <array>
#include <cstring>
#include <utility>

#include <korvane_proto/result.hpp>

#include "dto/debug_text.hpp"

namespace korvane_proto::dto {
namespace {

// The order must match the alternatives of PipeMessage::Value. Writing looks a name up by
// value.index(), reading uses the position of the name found as the alternative to build, so a
// change to one order alone would give messages the wrong type.
constexpr std::array<std::string_view, 4> kMessageTypes = {"client_hello", "launch_grant", "client_ack",
                                                           "client_ready"};
// Tied to the alternatives of AccountGrant in the same way: 0 is the Microsoft record, 1 the
// offline one.
constexpr std::array<std::string_view, 2> kAccountKinds = {"microsoft", "offline"};

// Reads the next value of `r` through, as reading it would (not as skipping
// it would: the two place some faults differently), keeping nothing. Strings
// pass through wiping buffers, since any of them may be a secret. The
// reader's nesting limit bounds the recursion.
std::expected<void, JsonError> read_through(JsonReader& r) {
  KV_TRY(JsonReader::Token tok, r.peek());
  switch (tok) {
    case JsonReader::Token::Null: return r.read_null();
    case JsonReader::Token::Bool: {
      KV_TRY(bool b, r.read_bool());
      (void)b;
      return {};
    }
    case JsonReader::Token::Number: {
      KV_TRY(JsonNumber n, r.read_number());
      (void)n;
      return {};
    }
    case JsonReader::Token::String: {
      KV_TRY(crypto::SecretString s, r.read_secret_string());
      (void)s;
      return {};
    }
    case JsonReader::Token::Array: {
      KV_TRY_VOID(r.begin_array());
      for (;;) {
        // False means the closing bracket was reached. Otherwise the element has to be consumed in
        // full before the next call.
        KV_TRY(bool more, r.next_element());
        if (!more) return {};
        KV_TRY_VOID(read_through(r));
      }
    }
    case JsonReader::Token::Object: {
      KV_TRY_VOID(r.begin_object());
      for (;;) {
        KV_TRY(std::optional<std::string> key, r.next_key());
        if (!key) return {};
        KV_TRY_VOID(read_through(r));
      }
    }
  }
  return {};
}

// A message without its " at line {} column {}" suffix.
std::string without_position(std::string message) {
  const std::size_t at = message.rfind(" at line ");
  if (at != std::string::npos) message.erase(at);
  return message;
}

// The record of alternative I, read from `r`.
template <class Variant, std::size_t I>
std::expected<Variant, JsonError> read_alternative(JsonReader& r) {
  using Alt = std::variant_alternative_t<I, Variant>;
  KV_TRY(Alt value, JsonValueReader<Alt>::read(r));
  // Built by index, so the alternative is the one asked for and not one picked by conversion from
  // the record's type.
  return Variant(std::in_place_index<I>, std::move(value));
}

// Reads an object tagged by `tag` as the alternative of Variant that `names`
// lists at the same index. The object is first read through whole (so syntax
// faults are found where they are), then its tag is found, then it is read
// again as the record the tag names, the tag itself being a key that record
// skips. Both later passes read the same text from the object's start, so a
// fault of the record is placed where it is, a missing member after the
// closing brace of the object that lacks it; tag faults are placed after the
// tagged object's closing brace.
template <class Variant, std::size_t N>
std::expected<Variant, JsonError> read_tagged(JsonReader& r, std::string_view tag,
                                              const std::array<std::string_view, N>& names,
                                              std::string_view type_text, std::string_view expected_names) {
  // Catches a name table of the wrong length at compile time; it cannot catch a wrong order.
  static_assert(std::variant_size_v<Variant> == N);
  KV_TRY(JsonReader::Token tok, r.peek());
  if (tok != JsonReader::Token::Object) return std::unexpected(r.unexpected_value(type_text));

  // Must be taken before read_through moves r on, since both later passes start from it.
  const JsonReader start = r.fork();
  // Leaves r just after the object, which is where the caller goes on reading and where the tag
  // faults below are placed.
  KV_TRY_VOID(read_through(r));
  // The inner message ends in the position of the scanning reader. It is stripped, and r.error
  // adds the position of r in its place.
  const auto here = [&](const JsonError& inner) { return std::unexpected(r.error(without_position(inner.message))); };

  std::optional<std::size_t> index;
  {
    JsonReader scan = start.fork();
    if (auto s = scan.begin_object(); !s) return here(s.error());
    for (;;) {
      auto key = scan.next_key();
      if (!key) return here(key.error());
      if (!*key) break;
      if (**key != tag) {
        if (auto s = scan.skip_value(); !s) return here(s.error());
        continue;
      }
      // Checked before the value is looked at, so {"type":"client_ready","type":"bogus"} is a
      // duplicate and not an unknown variant. It is also why the loop runs on to the closing brace
      // after the tag is found.
      if (index) return here(scan.error("duplicate field `" + std::string(tag) + "`"));
      auto kind = scan.peek();
      if (!kind) return here(kind.error());
      if (*kind != JsonReader::Token::String) return here(scan.unexpected_value("a string"));
      auto value = scan.read_string();
      if (!value) return here(value.error());
      for (std::size_t i = 0; i < N; ++i)
        if (names[i] == *value) index = i;
      if (!index)
        return here(scan.error("unknown variant `" + *value + "`, expected " + std::string(expected_names)));
    }
    if (!index) return here(scan.error("missing field `" + std::string(tag) + "`"));
  }

  // One function per alternative, to turn an index known at run time into a template argument.
  // With the four message types, kReaders[2] is the reader for client_ack.
  static constexpr auto kReaders = []<std::size_t... I>(std::index_sequence<I...>) {
    return std::array{&read_alternative<Variant, I>...};
  }(std::make_index_sequence<N>{});
  // Reads on its own fork, so a fault in the record keeps its place inside the object, and r stays
  // after the object whatever happens here.
  JsonReader body = start.fork();
  return kReaders[*index](body);
}

}  // namespace

// ---- AccountGrant ---------------------------------------------------------------

AccountGrant AccountGrant::microsoft(std::string username, std::string uuid, crypto::ProtectedToken access_token,
                                     crypto::ProtectedToken msa_refresh_token) {
  return AccountGrant{Microsoft{std::move(username), std::move(uuid), std::move(access_token),
                                std::move(msa_refresh_token)}};
}

AccountGrant AccountGrant::offline(std::string username) { return AccountGrant{Offline{std::move(username)}}; }

std::string_view AccountGrant::kind_name() const noexcept { return kAccountKinds[value.index()]; }

// The reference points into the active record, so it must not outlive this account or an
// assignment to it. The visit compiles only while each alternative has a username.
const std::string& AccountGrant::username() const noexcept {
  return std::visit([](const auto& v) -> const std::string& { return v.username; }, value);
}

AccountGrant AccountGrant::clone() const {
  // Called without arguments, microsoft() gives a pointer to the record, or null for an offline
  // account; with four arguments it is the factory above. The tokens are duplicated through their
  // own clone().
  if (const Microsoft* m = microsoft())
    return AccountGrant::microsoft(m->username, m->uuid, m->access_token.clone(), m->msa_refresh_token.clone());
  return AccountGrant::offline(username());
}

std::string AccountGrant::debug_string() const {
  if (const Microsoft* m = microsoft())
    return detail::DebugStruct("Microsoft")
        .field("username", m->username)
        .field("uuid", m->uuid)
        .redacted("access_token")
        .redacted("msa_refresh_token")
        .finish();
  return detail::DebugStruct("Offline").field("username", username()).finish();
}

std::expected<AccountGrant, JsonError> JsonValueReader<AccountGrant>::read(JsonReader& r) {
  using Value = decltype(AccountGrant::value);
  KV_TRY(Value value, (read_tagged<Value>(r, "kind", kAccountKinds, "internally tagged enum AccountGrant",
                                          "`microsoft` or `offline`")));
  return AccountGrant{std::move(value)};
}

void JsonValueWriter<AccountGrant>::write(JsonWriter& w, const AccountGrant& v) {
  w.begin_object();
  w.key("kind");
  // Derived from the active alternative, so the tag cannot disagree with the members written after
  // it.
  w.string(v.kind_name());
  std::visit([&](const auto& record) { detail::write_members(w, record); }, v.value);
  w.end_object();
}

// ---- LaunchConfig, LaunchGrant -----------------------------------------------------

std::string LaunchConfig::debug_string() const {
  return detail::DebugStruct("LaunchConfig")
      .field("assets_dir", assets_dir)
      .field("session_server_url", session_server_url)
      .field("resolution_width", resolution_width)
      .field("resolution_height", resolution_height)
      .field("fullscreen", fullscreen)
      .field("vsync", vsync)
      .field("fps_limit", fps_limit)
      .field("target_server", target_server)
      .field("api_url", api_url)
      .field("machine_fp_hash", machine_fp_hash)
      .field("language", language)
      .finish();
}

// The ticket and its nonce are left out here; the account leaves out its own tokens when it is
// rendered as a field.
std::string LaunchGrant::debug_string() const {
  return detail::DebugStruct("LaunchGrant")
      .field("echo_nonce", echo_nonce)
      .redacted("ticket")
      .redacted("ticket_nonce")
      .field("account", account)
      .field("launch_config", launch_config)
      .finish();
}

// ---- PipeMessage ------------------------------------------------------------------

std::string_view PipeMessage::type() const noexcept { return kMessageTypes[value.index()]; }

std::expected<PipeMessage, JsonError> JsonValueReader<PipeMessage>::read(JsonReader& r) {
  KV_TRY(PipeMessage::Value value,
         (read_tagged<PipeMessage::Value>(r, "type", kMessageTypes, "internally tagged enum PipeMessage",
                                          "one of `client_hello`, `launch_grant`, `client_ack`, `client_ready`")));
  return PipeMessage{std::move(value)};
}

void JsonValueWriter<PipeMessage>::write(JsonWriter& w, const PipeMessage& m) {
  w.begin_object();
  w.key("type");
  w.string(m.type());
  std::visit([&](const auto& record) { detail::write_members(w, record); }, m.value);
  w.end_object();
}

// ---- Frames -------------------------------------------------------------------------

std::expected<crypto::SecretBytes, ProtoError> encode_pipe_frame(const PipeMessage& message) {
  // The JSON holds tickets and tokens in clear, so it stays in secret buffers from here to the
  // finished frame.
  KV_TRY(crypto::SecretString json, to_json_secret(message));
  // Tested before the size is narrowed to 32 bits and before the frame is allocated. A payload of
  // exactly the limit passes.
  if (json.size() > kMaxPipePayload) return std::unexpected(ProtoError::PipeFrameTooLarge{json.size()});
  const auto n = static_cast<std::uint32_t>(json.size());
  crypto::SecretBytes frame(kPipeHeaderSize + json.size());
  std::uint8_t* out = frame.data();
  // Low byte first: a payload of 300 bytes, 0x12C, gives the header 2C 01 00 00.
  out[0] = static_cast<std::uint8_t>(n);
  out[1] = static_cast<std::uint8_t>(n >> 8);
  out[2] = static_cast<std::uint8_t>(n >> 16);
  out[3] = static_cast<std::uint8_t>(n >> 24);
  std::memcpy(out + kPipeHeaderSize, json.view().data(), json.size());
  return frame;
}

std::expected<std::uint32_t, ProtoError> pipe_payload_length(std::span<const std::uint8_t, kPipeHeaderSize> header) {
  const std::uint32_t n = static_cast<std::uint32_t>(header[0]) | (static_cast<std::uint32_t>(header[1]) << 8) |
                          (static_cast<std::uint32_t>(header[2]) << 16) | (static_cast<std::uint32_t>(header[3]) << 24);
  if (n == 0) return std::unexpected(ProtoError::InvalidFormat{"zero-length pipe frame"});
  if (n > kMaxPipePayload) return std::unexpected(ProtoError::PipeFrameTooLarge{n});
  return n;
}

std::expected<PipeMessage, ProtoError> decode_pipe_frame(std::span<const std::uint8_t> frame) {
  if (frame.size() < kPipeHeaderSize)
    return std::unexpected(ProtoError::InvalidFormat{"pipe frame shorter than 4-byte header"});
  // Before the body's length, so that an oversize header is reported as such.
  KV_TRY(const std::uint32_t n, pipe_payload_length(frame.first<kPipeHeaderSize>()));
  const std::size_t body = frame.size() - kPipeHeaderSize;
  if (body != n)
    return std::unexpected(ProtoError::InvalidFormat{"pipe frame length mismatch: header=" + std::to_string(n) +
                                                     ", body=" + std::to_string(body)});
  KV_TRY(PipeMessage message, from_json<PipeMessage>(frame.subspan(kPipeHeaderSize)));
  return message;
}

}  // namespace korvane_proto::dto
