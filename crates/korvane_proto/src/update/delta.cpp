// SPDX-License-Identifier: Apache-2.0
#include <korvane_proto/update/delta.hpp>

#define ZSTD_STATIC_LINKING_ONLY  // the frame header, checked before decoding
#include <zstd.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <new>
#include <string>

#include <korvane_proto/crypto/hex.hpp>
#include <korvane_proto/crypto/sha256.hpp>
#include <korvane_proto/result.hpp>

namespace korvane_proto {

namespace dto {

std::expected<std::vector<DeltaEntry>, JsonError> JsonValueReader<std::vector<DeltaEntry>>::read(JsonReader& r) {
  // Read through first, so that only well-formed JSON reaches the lenient
  // pass below and its faults stay the document's.
  KV_TRY_VOID(r.peek());  // past the key's colon: the fork starts at the value
  const JsonReader start = r.fork();
  KV_TRY_VOID(r.skip_value());
  std::vector<DeltaEntry> out;
  JsonReader scan = start.fork();
  auto tok = scan.peek();
  if (!tok || *tok != JsonReader::Token::Array || !scan.begin_array()) return out;
  for (;;) {
    auto more = scan.next_element();
    if (!more || !*more) break;
    JsonReader item = scan.fork();
    if (!scan.skip_value()) break;
    if (auto entry = JsonValueReader<DeltaEntry>::read(item)) out.push_back(std::move(*entry));
  }
  return out;
}

}  // namespace dto

namespace update {
namespace {

ProtoError invalid(std::string text) { return ProtoError{ProtoError::InvalidFormat{std::move(text)}}; }
ProtoError decode_failed(std::string_view why) { return invalid("delta decode failed: " + std::string(why)); }

struct DCtxFree {
  void operator()(ZSTD_DCtx* c) const noexcept { ZSTD_freeDCtx(c); }
};

}  // namespace

unsigned delta_window_log(std::uint64_t base_size) {
  unsigned log = ZSTD_WINDOWLOG_MIN;
  while (log < 63 && (std::uint64_t{1} << log) < base_size) ++log;
  return log;
}

namespace {

// Hashing and decoding let go of a mapped base's pages at this pace, which
// bounds how much of it is resident at once.
constexpr std::size_t kReleaseStep = std::size_t{256} << 10;

// The largest window, and so base, a delta may have (1 GiB).
constexpr unsigned kMaxWindowLog = 30;

struct DDictFree {
  void operator()(ZSTD_DDict* d) const noexcept { ZSTD_freeDDict(d); }
};

}  // namespace

std::expected<DeltaBase, ProtoError> DeltaBase::open_file(const std::filesystem::path& path) {
  KV_TRY(win_sec::MappedFile file, win_sec::MappedFile::open(path));
  DeltaBase out;
  out.file_ = std::move(file);
  out.bytes_ = out.file_.bytes();
  crypto::Sha256Hasher hasher;
  for (std::size_t at = 0; at < out.bytes_.size(); at += kReleaseStep) {
    const std::size_t n = std::min(kReleaseStep, out.bytes_.size() - at);
    hasher.update(out.bytes_.subspan(at, n));
    out.file_.release(at, n);
  }
  out.sha256_ = crypto::hex_encode(hasher.finish());
  return out;
}

DeltaBase DeltaBase::in_memory(std::span<const std::uint8_t> bytes) {
  DeltaBase out;
  out.bytes_ = bytes;
  out.sha256_ = crypto::sha256_hex(bytes);
  return out;
}

std::expected<std::vector<std::uint8_t>, ProtoError> apply_verified_delta(std::span<const std::uint8_t> base,
                                                                           std::span<const std::uint8_t> delta_blob,
                                                                           const dto::DeltaEntry& delta,
                                                                           const dto::BinaryEntry& target) {
  return apply_verified_delta(DeltaBase::in_memory(base), delta_blob, delta, target);
}

std::expected<std::vector<std::uint8_t>, ProtoError> apply_verified_delta(const DeltaBase& base_file,
                                                                           std::span<const std::uint8_t> delta_blob,
                                                                           const dto::DeltaEntry& delta,
                                                                           const dto::BinaryEntry& target) {
  if (delta.compression != kDeltaCompression)
    return std::unexpected(invalid("unsupported delta compression: " + delta.compression));
  if (base_file.sha256() != delta.from_raw_sha256) return std::unexpected(invalid("delta base SHA-256 mismatch"));
  if (delta_blob.size() > kDeltaBlobCap)
    return std::unexpected(invalid("delta blob over the " + std::to_string(kDeltaBlobCap) + "-byte limit"));
  if (delta_blob.size() != delta.blob_size) return std::unexpected(invalid("delta blob size mismatch"));
  if (crypto::sha256_hex(delta_blob) != delta.blob_sha256)
    return std::unexpected(invalid("delta blob SHA-256 mismatch"));

  // The blob is the one the manifest signed, but its frame is still held to
  // what the manifest promises before anything is allocated for it.
  const std::span<const std::uint8_t> base = base_file.bytes();
  const unsigned window_log = delta_window_log(base.size());
  if (window_log > kMaxWindowLog) return std::unexpected(decode_failed("base too large"));
  const std::size_t frame_size = ZSTD_findFrameCompressedSize(delta_blob.data(), delta_blob.size());
  if (ZSTD_isError(frame_size)) return std::unexpected(decode_failed(ZSTD_getErrorName(frame_size)));
  if (frame_size != delta_blob.size()) return std::unexpected(decode_failed("more than one frame"));
  ZSTD_frameHeader header{};
  if (ZSTD_getFrameHeader(&header, delta_blob.data(), delta_blob.size()) != 0 || header.frameType != ZSTD_frame)
    return std::unexpected(decode_failed("not a zstd frame"));
  if (header.windowSize > (std::uint64_t{1} << window_log))
    return std::unexpected(decode_failed("window larger than the base"));
  if (header.frameContentSize != ZSTD_CONTENTSIZE_UNKNOWN && header.frameContentSize != target.raw_size)
    return std::unexpected(decode_failed("declared size is not the manifest's raw_size"));
  if (target.raw_size > SIZE_MAX / 2) return std::unexpected(decode_failed("out of memory"));

  std::unique_ptr<ZSTD_DCtx, DCtxFree> dctx(ZSTD_createDCtx());
  // The base as the frame's history, referenced in place (what
  // ZSTD_DCtx_refPrefix does for a one-shot decode).
  std::unique_ptr<ZSTD_DDict, DDictFree> prefix(
      ZSTD_createDDict_advanced(base.data(), base.size(), ZSTD_dlm_byRef, ZSTD_dct_rawContent, ZSTD_defaultCMem));
  if (!dctx || !prefix) return std::unexpected(decode_failed("out of memory"));
  if (const std::size_t rc = ZSTD_decompressBegin_usingDDict(dctx.get(), prefix.get()); ZSTD_isError(rc))
    return std::unexpected(decode_failed(ZSTD_getErrorName(rc)));

  std::vector<std::uint8_t> out;
  try {
    // One byte more than promised: a frame that would write past raw_size
    // fails as too long instead of filling an exact buffer.
    out.resize(static_cast<std::size_t>(target.raw_size) + 1);
  } catch (const std::bad_alloc&) {
    return std::unexpected(decode_failed("out of memory"));
  }
  // A block at a time, so that the base's pages can be let go as the output
  // grows: a mapped base then never needs to be resident beside it whole.
  std::span<const std::uint8_t> in = delta_blob;
  std::size_t produced = 0;
  std::size_t next_release = kReleaseStep;
  for (std::size_t need = ZSTD_nextSrcSizeToDecompress(dctx.get()); need != 0;
       need = ZSTD_nextSrcSizeToDecompress(dctx.get())) {
    if (need > in.size()) return std::unexpected(decode_failed("frame ends early"));
    const std::size_t n =
        ZSTD_decompressContinue(dctx.get(), out.data() + produced, out.size() - produced, in.data(), need);
    if (ZSTD_isError(n)) return std::unexpected(decode_failed(ZSTD_getErrorName(n)));
    in = in.subspan(need);
    produced += n;
    if (produced >= next_release) {
      base_file.release_pages();
      next_release = produced + kReleaseStep;
    }
  }
  base_file.release_pages();
  if (produced != target.raw_size) return std::unexpected(decode_failed("result size is not the manifest's raw_size"));
  out.resize(produced);
  if (crypto::sha256_hex(out) != target.raw_sha256) return std::unexpected(invalid("delta result SHA-256 mismatch"));
  return out;
}

}  // namespace update
}  // namespace korvane_proto
