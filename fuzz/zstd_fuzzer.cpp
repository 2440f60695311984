// SPDX-License-Identifier: Apache-2.0
// zstd payloads: whole-stream decompression of untrusted bytes. Input: the
// compressed stream. Beyond no crash: the piecewise decoder, fed the same
// bytes in pieces (cut where the input's own bytes say), gives the same
// bytes or the same error text as the one-call decoder; trusting the
// declared sizes changes nothing for input that decodes; the digesting forms
// give the same result with the digest of their bytes, computed inline or on
// a second thread; what decodes compresses and decodes back to itself.
#include <algorithm>
#include <cstdio>
#include <functional>
#include <vector>

#include <korvane_proto/crypto/sha256.hpp>

#include "fuzz_support.hpp"
#include "win32/second_thread.hpp"
#include "zstd_stream.hpp"

namespace installer = korvane::installer;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> input(data, size);
  const auto whole = installer::zstd_decompress_all(input, installer::DeclaredSize::Hint);

  installer::ZstdStreamDecoder decoder;
  std::size_t at = 0;
  std::size_t cut = size > 0 ? data[size - 1] + 1u : 1u;  // piece sizes from the last byte
  while (at < size) {
    const std::size_t n = std::min(cut, size - at);
    decoder.feed(input.subspan(at, n));
    at += n;
    cut = cut * 3 % 509 + 1;
  }
  const auto pieces = decoder.finish();

  // The digesting forms (in place, hashed behind the decoder) decide exactly
  // as the one-call decoder does, and hash exactly what they return, with the
  // digest inline or on a second thread (by the input's first byte).
  installer::win32::set_second_thread_policy(size > 0 && (data[0] & 1) != 0 ? installer::win32::SecondThread::Always
                                                                            : installer::win32::SecondThread::Never);
  const auto direct = installer::zstd_decompress_all_digest(input, installer::DeclaredSize::Hint);
  const auto streamed = installer::zstd_decode_pieces_digest(
      [&](const std::function<void(std::span<const std::uint8_t>)>& consume) -> std::expected<void, std::string> {
        for (std::size_t i = 0, n = cut; i < size; i += n, n = n * 5 % 4093 + 1) consume(input.subspan(i, std::min(n, size - i)));
        return {};
      });
  const auto undigested = installer::zstd_decode_pieces(
      [&](const std::function<void(std::span<const std::uint8_t>)>& consume) -> std::expected<void, std::string> {
        consume(input);
        return {};
      });
  installer::win32::set_second_thread_policy(installer::win32::SecondThread::Auto);
  KV_FUZZ_CHECK(undigested.has_value() == whole.has_value() && (!whole || *undigested == *whole) &&
                    (whole || undigested.error() == whole.error()),
                "the decode without a digest decides as the whole one");
  for (const auto* d : {&direct, &streamed}) {
    KV_FUZZ_CHECK(d->has_value() == whole.has_value(), "a digesting decode accepts what the whole one accepts");
    if (!whole) {
      KV_FUZZ_CHECK((*d).error() == whole.error(), "a digesting decode fails with the same text");
    } else {
      KV_FUZZ_CHECK((*d)->bytes == *whole, "a digesting decode gives the same bytes");
      KV_FUZZ_CHECK((*d)->sha256 == korvane_proto::crypto::sha256_bytes(*whole), "its digest is of those bytes");
    }
  }
  KV_FUZZ_CHECK(whole.has_value() == pieces.has_value(), "the piecewise decoder accepts what the whole one accepts");
  if (!whole) {
    if (whole.error() != pieces.error())
      std::fprintf(stderr, "whole: %s\npieces: %s\n", whole.error().c_str(), pieces.error().c_str());
    KV_FUZZ_CHECK(whole.error() == pieces.error(), "the piecewise decoder fails with the same text");
    return 0;
  }
  KV_FUZZ_CHECK(*whole == *pieces, "the piecewise decoder gives the same bytes");

  const auto trusted = installer::zstd_decompress_all(input, installer::DeclaredSize::Trusted);
  KV_FUZZ_CHECK(trusted && *trusted == *whole, "trusted declared sizes give the same bytes");

  const auto again = installer::zstd_compress(*whole, 1);
  KV_FUZZ_CHECK(again.has_value(), "decoded bytes compress");
  const auto back = installer::zstd_decompress_all(*again, installer::DeclaredSize::Trusted);
  KV_FUZZ_CHECK(back && *back == *whole, "compressed output decodes back");
  return 0;
}
