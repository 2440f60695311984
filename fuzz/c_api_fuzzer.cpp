// SPDX-License-Identifier: Apache-2.0
// The C interface (korvane_proto.h) over frames and tickets. Input: a mode
// byte, then the data. Beyond no crash, every call through the C boundary
// answers as the C++ function it wraps: the same success or failure, the
// status of the error's kind and its display text, the same JSON or bytes;
// the size query names the exact size, a buffer one byte short is refused
// and left untouched, and a decoded frame re-encodes through the C layer.
//   mode 0: the data as a frame (kvp_frame_decode, kvp_frame_payload_length)
//   mode 1: the data as a message's JSON (kvp_frame_encode)
//   mode 2: the data as a ticket (kvp_ticket_verify_signature_only and
//           kvp_ticket_verify with the pinned key, the first 16 bytes of the
//           data also read as now and skew)
//   mode 3: the data as a server address (kvp_normalize_server_host)
#include <korvane_proto/korvane_proto.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include <korvane_proto/crypto/ticket.hpp>
#include <korvane_proto/dto/json_writer.hpp>
#include <korvane_proto/dto/launch_ticket.hpp>
#include <korvane_proto/dto/pipe.hpp>
#include <korvane_proto/dto/validate.hpp>

#include "../crates/korvane_proto/c/kvp_support.hpp"
#include "fuzz_support.hpp"

namespace {

namespace crypto = korvane_proto::crypto;
namespace dto = korvane_proto::dto;
using korvane_proto::ProtoError;

struct ErrorRecord {
  kvp_error* err = kvp_error_new();
  ~ErrorRecord() { kvp_error_free(err); }
};

kvp_status status_of(const ProtoError& e) { return static_cast<kvp_status>(static_cast<int>(e.kind()) + 1); }

// The C call failed exactly as the C++ one did.
void same_failure(kvp_status got, kvp_error* err, const ProtoError& expected) {
  KV_FUZZ_CHECK(got == status_of(expected), "the status is the error's kind");
  KV_FUZZ_CHECK(kvp_error_status(err) == got, "the error record holds the status");
  const std::string shown = kvp_error_message(err);
  KV_FUZZ_CHECK(shown == korvane_proto::c_api::c_message(expected.display()),
                "the message is the error's display text, control characters escaped");
  KV_FUZZ_CHECK(std::none_of(shown.begin(), shown.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20; }),
                "the message is one line");
}

// A sized call: the query, a buffer one byte short (refused, untouched), and
// the exact buffer, which must hold `expected`. `text`: a NUL follows.
template <class Call>
void sized_call(Call call, kvp_error* err, std::string_view expected, bool text) {
  std::size_t n = 12345;
  KV_FUZZ_CHECK(call(nullptr, 0, &n) == KVP_E_BUFFER_TOO_SMALL && n == expected.size(),
                "the size query names the result's length");
  const std::size_t need = n + (text ? 1 : 0);
  std::vector<std::uint8_t> buf(need + 1, 0xA5);
  if (need > 0) {
    KV_FUZZ_CHECK(call(buf.data(), need - 1, &n) == KVP_E_BUFFER_TOO_SMALL, "a short buffer is refused");
    KV_FUZZ_CHECK(std::all_of(buf.begin(), buf.end(), [](std::uint8_t b) { return b == 0xA5; }),
                  "a refused buffer is left untouched");
  }
  KV_FUZZ_CHECK(call(buf.data(), need, &n) == KVP_OK && n == expected.size(), "the exact buffer is enough");
  KV_FUZZ_CHECK(std::memcmp(buf.data(), expected.data(), expected.size()) == 0, "the same result as the C++ call");
  if (text) KV_FUZZ_CHECK(buf[n] == 0, "a text result ends with a NUL");
  KV_FUZZ_CHECK(buf[need] == 0xA5, "nothing is written past the buffer");
  KV_FUZZ_CHECK(kvp_error_status(err) == KVP_OK && *kvp_error_message(err) == '\0', "a success clears the record");
  kvp_wipe(buf.data(), buf.size());
}

void frame_decode(std::span<const std::uint8_t> frame, kvp_error* err) {
  auto expected = dto::decode_pipe_frame(frame);
  auto decode = [&](std::uint8_t* out, std::size_t size, std::size_t* len) {
    return kvp_frame_decode(frame.data(), frame.size(), reinterpret_cast<char*>(out), size, len, err);
  };
  if (frame.size() >= KVP_FRAME_HEADER_SIZE) {
    std::size_t n = 0;
    const kvp_status st = kvp_frame_payload_length(frame.data(), &n, err);
    if (st == KVP_OK)
      KV_FUZZ_CHECK(n >= 1 && n <= KVP_MAX_FRAME_PAYLOAD, "an announced length is 1 to 16384");
    else if (!expected)
      KV_FUZZ_CHECK(expected.error().kind() != ProtoError::Kind::Json, "a refused header never reaches the payload");
  }
  if (!expected) {
    std::size_t n = 0;
    std::vector<char> out(64);
    same_failure(kvp_frame_decode(frame.data(), frame.size(), out.data(), out.size(), &n, err), err,
                 expected.error());
    return;
  }
  auto json = dto::to_json_secret(*expected);
  KV_FUZZ_CHECK(json.has_value(), "a decoded message writes");
  sized_call(decode, err, json->view(), true);
  // Back through the C layer: the message's JSON encodes to a frame that decodes to it.
  auto frame_again = dto::encode_pipe_frame(*expected);
  if (!frame_again) return;  // an escaped form that outgrows the limit
  auto encode = [&](std::uint8_t* out, std::size_t size, std::size_t* len) {
    return kvp_frame_encode(json->view().data(), json->size(), out, size, len, err);
  };
  sized_call(encode, err,
             std::string_view(reinterpret_cast<const char*>(frame_again->data()), frame_again->size()), false);
}

void frame_encode(std::string_view json, kvp_error* err) {
  auto message = dto::from_json<dto::PipeMessage>(json);
  std::size_t n = 0;
  std::vector<std::uint8_t> out(64);
  if (!message) {
    same_failure(kvp_frame_encode(json.data(), json.size(), out.data(), out.size(), &n, err), err,
                 ProtoError(message.error()));
    return;
  }
  auto frame = dto::encode_pipe_frame(*message);
  if (!frame) {
    same_failure(kvp_frame_encode(json.data(), json.size(), out.data(), out.size(), &n, err), err, frame.error());
    return;
  }
  auto encode = [&](std::uint8_t* o, std::size_t size, std::size_t* len) {
    return kvp_frame_encode(json.data(), json.size(), o, size, len, err);
  };
  sized_call(encode, err, std::string_view(reinterpret_cast<const char*>(frame->data()), frame->size()), false);
}

void ticket(std::string_view text, std::int64_t now, std::int64_t skew, kvp_error* err) {
  const auto& keys = korvane_fuzz::pinned_ticket_keys();
  for (int timed = 0; timed < 2; ++timed) {
    auto expected = timed ? crypto::verify_launch_ticket(text, keys, now, skew)
                          : crypto::verify_launch_ticket_signature_only(text, keys);
    auto verify = [&](std::uint8_t* out, std::size_t size, std::size_t* len) {
      char* o = reinterpret_cast<char*>(out);
      return timed ? kvp_ticket_verify(nullptr, text.data(), text.size(), now, skew, o, size, len, err)
                   : kvp_ticket_verify_signature_only(nullptr, text.data(), text.size(), o, size, len, err);
    };
    if (!expected) {
      std::size_t n = 0;
      std::vector<std::uint8_t> out(64);
      same_failure(verify(out.data(), out.size(), &n), err, expected.error());
      continue;
    }
    auto json = dto::to_json_secret(*expected);
    KV_FUZZ_CHECK(json.has_value(), "a verified payload writes");
    sized_call(verify, err, json->view(), true);
  }
}

void host(std::string_view text, kvp_error* err) {
  auto expected = dto::normalize_server_host(text);
  auto normalize = [&](std::uint8_t* out, std::size_t size, std::size_t* len) {
    return kvp_normalize_server_host(text.data(), text.size(), reinterpret_cast<char*>(out), size, len, err);
  };
  if (!expected) {
    std::size_t n = 0;
    std::vector<std::uint8_t> out(8);
    same_failure(normalize(out.data(), out.size(), &n), err, expected.error());
    return;
  }
  sized_call(normalize, err, *expected, true);
}

std::int64_t read_i64(const std::uint8_t* p) {
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v |= std::uint64_t{p[i]} << (8 * i);
  return static_cast<std::int64_t>(v);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  ErrorRecord record;
  if (record.err == nullptr) return 0;
  const std::span<const std::uint8_t> rest(data + 1, size - 1);
  const std::string_view text = korvane_fuzz::as_text(rest.data(), rest.size());
  switch (data[0] % 4) {
    case 0: frame_decode(rest, record.err); break;
    case 1: frame_encode(text, record.err); break;
    case 2: {
      const std::int64_t now = rest.size() >= 16 ? read_i64(rest.data()) : 1000;
      const std::int64_t skew = rest.size() >= 16 ? read_i64(rest.data() + 8) : 0;
      ticket(text, now, skew, record.err);
      if (rest.size() >= 16) ticket(text.substr(16), now, skew, record.err);
      break;
    }
    default: host(text, record.err); break;
  }
  return 0;
}
