// SPDX-License-Identifier: Apache-2.0
// Shared by the fuzz targets: the check that stops a run with a report, the
// round-trip check of records, and the throwaway signing keys of the tests.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <korvane_proto/crypto/ed25519.hpp>
#include <korvane_proto/crypto/keys.hpp>
#include <korvane_proto/dto/json_reader.hpp>
#include <korvane_proto/dto/json_writer.hpp>

// A property the target asserts beyond "no crash". A failure aborts, which
// libFuzzer reports as a crash and saves the input.
#define KV_FUZZ_CHECK(cond, what)                                                          \
  do {                                                                                     \
    if (!(cond)) ::korvane_fuzz::check_failed(what, __FILE__, __LINE__);                   \
  } while (0)

namespace korvane_fuzz {

[[noreturn]] inline void check_failed(const char* what, const char* file, int line) {
  std::fprintf(stderr, "fuzz check failed: %s (%s:%d)\n", what, file, line);
  std::abort();
}

inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

inline std::span<const std::uint8_t> as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// The test signing key of testing/fixtures/keys/{name}; aborts when missing,
// since a target without its key would check nothing.
const korvane_proto::crypto::Ed25519SigningKey& fixture_key(const char* name);

// The launcher build the delta target's frames are applied to: 48 KiB of
// executable-like bytes, the same in every run and in its seeds.
const std::vector<std::uint8_t>& delta_fuzz_base();

// The build's pinned release-channel keys and ticket key, decoded once.
const std::vector<korvane_proto::crypto::RuntimePubKey>& pinned_manifest_keys();
const std::vector<korvane_proto::crypto::RuntimePubKey>& pinned_ticket_keys();

// Reads `text` as T; a value that reads must write compact JSON that reads
// back to a value writing the very same text (the writer's form is a fixed
// point of read-then-write). Returns the written text, or nothing when
// `text` is no T.
template <class T>
std::optional<std::string> check_round_trip(std::string_view text) {
  auto value = korvane_proto::dto::from_json<T>(text);
  if (!value) return std::nullopt;
  auto written = korvane_proto::dto::to_json(*value);
  KV_FUZZ_CHECK(written.has_value(), "a value that reads writes (its texts are valid UTF-8)");
  auto again = korvane_proto::dto::from_json<T>(*written);
  KV_FUZZ_CHECK(again.has_value(), "the written form of a value reads back");
  auto rewritten = korvane_proto::dto::to_json(*again);
  KV_FUZZ_CHECK(rewritten.has_value() && *rewritten == *written, "the written form reads back to the same value");
  return std::move(*written);
}

}  // namespace korvane_fuzz
