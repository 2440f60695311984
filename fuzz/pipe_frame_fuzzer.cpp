// SPDX-License-Identifier: Apache-2.0
// Launcher-client pipe frames and their tagged records. Input: one frame,
// header included; the same bytes are also tried as the payload of a frame
// with a correct header, so that the JSON behind it is reached whatever the
// first four bytes are. Beyond no crash: the checks of the frame come in
// their fixed order (a simple model of the header decides the error kind);
// a frame that decodes re-encodes to a frame that decodes to an equal
// message and encodes to the very same bytes (a frame already in the
// writer's form re-encodes to itself).
#include <korvane_proto/dto/pipe.hpp>

#include <algorithm>
#include <vector>

#include "fuzz_support.hpp"

namespace {

namespace dto = korvane_proto::dto;
using korvane_proto::ProtoError;

void check_frame(std::span<const std::uint8_t> frame) {
  auto message = dto::decode_pipe_frame(frame);
  // The header's checks, in order.
  if (frame.size() < 4) {
    KV_FUZZ_CHECK(!message && message.error().kind() == ProtoError::Kind::InvalidFormat, "short frame refused");
    return;
  }
  const std::uint32_t n = frame[0] | (frame[1] << 8) | (frame[2] << 16) | (std::uint32_t{frame[3]} << 24);
  if (n == 0 || n + std::uint64_t{4} != frame.size()) {
    KV_FUZZ_CHECK(!message, "a frame whose header does not fit is refused");
    const auto kind = n > 16384 ? ProtoError::Kind::PipeFrameTooLarge : ProtoError::Kind::InvalidFormat;
    KV_FUZZ_CHECK(message.error().kind() == kind, "the header's faults come in their order");
    return;
  }
  if (n > 16384) {
    KV_FUZZ_CHECK(!message && message.error().kind() == ProtoError::Kind::PipeFrameTooLarge, "large frame refused");
    return;
  }
  if (!message) {
    KV_FUZZ_CHECK(message.error().kind() == ProtoError::Kind::Json, "a payload fault is a JSON error");
    return;
  }
  auto encoded = dto::encode_pipe_frame(*message);
  if (!encoded) {
    // Only a message whose compact form outgrows the frame limit (unescaped
    // input written with escapes) can fail to encode.
    KV_FUZZ_CHECK(encoded.error().kind() == ProtoError::Kind::PipeFrameTooLarge, "a decoded message encodes");
    return;
  }
  auto again = dto::decode_pipe_frame(encoded->span());
  KV_FUZZ_CHECK(again && *again == *message, "the re-encoded frame decodes to the same message");
  auto re_encoded = dto::encode_pipe_frame(*again);
  KV_FUZZ_CHECK(re_encoded && std::ranges::equal(re_encoded->span(), encoded->span()),
                "the writer's frame is a fixed point");
  const auto body = frame.subspan(4);
  const auto written = encoded->span().subspan(4);
  const bool same_payload = std::ranges::equal(body, written);
  if (same_payload) KV_FUZZ_CHECK(std::ranges::equal(frame, encoded->span()), "a frame in the writer's form re-encodes to itself");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> input(data, size);
  check_frame(input);
  if (size == 0 || size > 16384) return 0;
  std::vector<std::uint8_t> framed{static_cast<std::uint8_t>(size), static_cast<std::uint8_t>(size >> 8), 0, 0};
  framed.insert(framed.end(), input.begin(), input.end());
  check_frame(framed);
  return 0;
}
