// SPDX-License-Identifier: Apache-2.0
#include "zstd_stream.hpp"

// ZSTD_getFrameHeader, for the window and block size a frame asks for.
#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>
#include <zstd_errors.h>

#include <korvane_proto/result.hpp>

#include "win32/memory.hpp"
#include "win32/second_thread.hpp"

#include <algorithm>
#include <new>

namespace korvane::installer {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The largest window the streaming decoder accepts by default; a one-shot
// decode needs no window, so frames above it are left to the streaming
// decoder and keep failing as they always have.
constexpr std::uint64_t kStreamingWindowMax = std::uint64_t{1} << ZSTD_WINDOWLOG_LIMIT_DEFAULT;

// The largest size a frame header alone may reserve for the piecewise decoder
// (a launcher is far smaller); no request for absurd sizes on a header's word.
constexpr std::uint64_t kHintMax = std::uint64_t{1} << 30;

// The number of blocks of the frame at `frame` whose header takes
// `header_size` bytes, by the block headers (3 bytes: last-block bit, type,
// size); nullopt when they run past the end or use the reserved type.
std::optional<std::uint64_t> block_count(std::span<const std::uint8_t> frame, std::size_t header_size) {
  std::uint64_t blocks = 0;
  std::size_t pos = header_size;
  for (;;) {
    if (pos > frame.size() || frame.size() - pos < 3) return std::nullopt;
    const std::uint32_t h = frame[pos] | (std::uint32_t{frame[pos + 1]} << 8) | (std::uint32_t{frame[pos + 2]} << 16);
    const std::uint32_t type = (h >> 1) & 3, size = h >> 3;
    if (type == 3) return std::nullopt;
    pos += 3 + (type == 1 ? 1 : size);  // an RLE block stores its byte once
    ++blocks;
    if ((h & 1) != 0) return blocks;
  }
}

// The total size all frames of `input` declare, when every frame is whole,
// declares its size and could produce it (no more than its block count times
// the largest block), and its window suits the streaming decoder; skippable
// frames count 0. nullopt otherwise, or for empty input: then the streaming
// decoder decides. So a declared size never asks for more memory than the
// input could make the decoder fill anyway.
std::optional<std::uint64_t> declared_size(std::span<const std::uint8_t> input) {
  if (input.empty()) return std::nullopt;
  std::uint64_t total = 0;
  std::size_t pos = 0;
  while (pos < input.size()) {
    const std::span<const std::uint8_t> rest = input.subspan(pos);
    const std::size_t frame_size = ZSTD_findFrameCompressedSize(rest.data(), rest.size());
    if (ZSTD_isError(frame_size)) return std::nullopt;
    ZSTD_frameHeader header{};
    if (ZSTD_getFrameHeader(&header, rest.data(), rest.size()) != 0) return std::nullopt;
    if (header.frameType != ZSTD_skippableFrame) {
      if (header.frameContentSize == ZSTD_CONTENTSIZE_UNKNOWN || header.windowSize > kStreamingWindowMax)
        return std::nullopt;
      const auto blocks = block_count(rest.first(frame_size), header.headerSize);
      if (!blocks) return std::nullopt;
      const std::uint64_t block_max = header.blockSizeMax;  // 0 only for an empty single-segment frame
      const std::uint64_t most = block_max != 0 && *blocks > UINT64_MAX / block_max ? UINT64_MAX : *blocks * block_max;
      if (header.frameContentSize > most || header.frameContentSize > UINT64_MAX - total) return std::nullopt;
      total += header.frameContentSize;
    }
    pos += frame_size;
  }
  return total;
}

std::string out_of_memory(std::uint64_t bytes) {
  return "zstd: out of memory for " + std::to_string(bytes) + " decompressed bytes";
}

// What an empty stream is: no frame at all, in the decoder's own words for a
// source too short to hold a frame header.
std::string no_frame() { return ZSTD_getErrorName(ZSTD_findFrameCompressedSize(nullptr, 0)); }

// One frame of declared size decoded straight into its sized output: the
// decoder writes the output in place (no window buffer, no copy) and every
// step is hashed right behind it (by a second thread when that helps, so that
// decoding and hashing overlap). Anything else (no declared size, more than
// one frame, a size the frame does not hold, a decoder fault, no memory) makes
// it give up, and the general decoder then decides, with its own texts.
class DirectFrameDecoder {
 public:
  explicit DirectFrameDecoder(bool digest = true) : want_digest_(digest) {}

  // Whether the frame starting `first` can be decoded this way; `most` caps
  // what its declared size may allocate.
  bool begin(std::span<const std::uint8_t> first, std::uint64_t most) {
    ZSTD_frameHeader header{};
    if (ZSTD_getFrameHeader(&header, first.data(), first.size()) != 0) return false;
    if (header.frameType == ZSTD_skippableFrame || header.frameContentSize == ZSTD_CONTENTSIZE_UNKNOWN ||
        header.frameContentSize == 0 || header.frameContentSize > most || header.windowSize > kStreamingWindowMax)
      return false;
    if (!dctx_ || ZSTD_isError(ZSTD_DCtx_setParameter(dctx_.get(), ZSTD_d_stableOutBuffer, 1))) return false;
    try {
      const auto size = static_cast<std::size_t>(header.frameContentSize);
      out_.reserve(size);
      win32::map_for_writing(out_.data(), size);
      out_.resize(size);
    } catch (const std::bad_alloc&) {
      return false;
    } catch (const std::length_error&) {
      return false;
    }
    if (want_digest_) digest_.emplace(out_.size());
    return true;
  }

  // Decodes `piece` in steps small enough that each step's output is hashed
  // from cache. false: give up.
  bool feed(std::span<const std::uint8_t> piece) {
    constexpr std::size_t kStep = 64u << 10;  // compressed bytes per step
    while (!piece.empty()) {
      if (done_) return false;  // data after the frame: another frame, or trailing bytes
      const std::span<const std::uint8_t> step = piece.first(std::min(piece.size(), kStep));
      ZSTD_inBuffer in{step.data(), step.size(), 0};
      ZSTD_outBuffer ob{out_.data(), out_.size(), pos_};
      const std::size_t r = ZSTD_decompressStream(dctx_.get(), &ob, &in);
      if (ZSTD_isError(r)) return false;
      const bool progress = in.pos != 0 || ob.pos != pos_;
      // The sized output never moves, so its bytes stay put for the digest.
      if (digest_) digest_->append(std::span(out_).subspan(pos_, ob.pos - pos_));
      pos_ = ob.pos;
      done_ = r == 0;
      piece = piece.subspan(in.pos);
      if (!progress && !done_) return false;  // the output is full and the frame wants more
    }
    return true;
  }

  // The output, when the frame ended exactly at its declared size (its digest
  // left zero without one).
  std::optional<DigestedBytes> finish() {
    if (!done_ || pos_ != out_.size()) return std::nullopt;
    DigestedBytes r;
    if (digest_) r.sha256 = digest_->finish();
    r.bytes = std::move(out_);
    return r;
  }

 private:
  std::unique_ptr<ZSTD_DCtx, decltype(&ZSTD_freeDCtx)> dctx_{ZSTD_createDCtx(), ZSTD_freeDCtx};
  bool want_digest_;
  Bytes out_;
  std::size_t pos_ = 0;
  bool done_ = false;
  // After out_: it stops reading the output before the output is freed.
  std::optional<win32::TrailingDigest> digest_;
};

DigestedBytes digested(Bytes bytes) {
  const auto sha = korvane_proto::crypto::sha256_bytes(bytes);
  return DigestedBytes{std::move(bytes), sha};
}

}  // namespace

struct ZstdStreamDecoder::State {
  std::unique_ptr<ZSTD_DStream, decltype(&ZSTD_freeDStream)> ds{ZSTD_createDStream(), ZSTD_freeDStream};
  Bytes chunk;
  Bytes out;
  bool fed = false;
  // 0 once a frame has been completely decoded; a positive hint mid-frame.
  std::size_t last = 0;
  bool at_frame_start = true;
  Bytes pending;  // the start of a small frame, held until it is whole
  std::optional<std::string> error;  // the first failure

  // One decoder call over what `in` holds (or, with an empty `in`, a flush)
  // into `out`. false once a failure is recorded.
  bool step(ZSTD_inBuffer& in) {
    ZSTD_outBuffer ob{chunk.data(), chunk.size(), 0};
    last = ZSTD_decompressStream(ds.get(), &ob, &in);
    if (ZSTD_isError(last)) {
      error = ZSTD_getErrorName(last);
      return false;
    }
    try {
      out.insert(out.end(), chunk.data(), chunk.data() + ob.pos);
    } catch (const std::bad_alloc&) {
      error = out_of_memory(std::uint64_t{out.size()} + ob.pos);
      return false;
    }
    if (in.size == 0 && ob.pos == 0 && last != 0) {
      error = "zstd: stream ends inside a frame (truncated data)";
      return false;
    }
    return true;
  }

  // Decodes `in` until it is consumed or a frame ends. false on failure.
  bool decode(ZSTD_inBuffer& in) {
    while (in.pos < in.size) {
      if (!step(in)) return false;
      if (last == 0) {
        at_frame_start = true;
        break;
      }
    }
    return true;
  }

  // Whether a frame may start decoding with `view`. The decoder takes a frame
  // that declares no more than one output chunk in a single pass when the
  // whole frame is at hand, and a damaged one then fails in other words than
  // block by block; so such a frame waits until it is whole, as it always is
  // when the input is one buffer.
  [[nodiscard]] bool ready(std::span<const std::uint8_t> view) const {
    ZSTD_frameHeader header{};
    const std::size_t h = ZSTD_getFrameHeader(&header, view.data(), view.size());
    // No frame of the current format: the decoder says so, or decodes one of
    // the old formats, which it recognises only with more than their magic
    // number at hand; so decide once a frame header's worth is there (or
    // the input has ended, finish()).
    if (ZSTD_isError(h)) return view.size() >= ZSTD_FRAMEHEADERSIZE_MAX;
    if (h != 0) return false;          // the header is not complete yet
    if (header.frameType == ZSTD_skippableFrame || header.frameContentSize == ZSTD_CONTENTSIZE_UNKNOWN ||
        header.frameContentSize > chunk.size())
      return true;
    const std::size_t size = ZSTD_findFrameCompressedSize(view.data(), view.size());
    return !ZSTD_isError(size) || ZSTD_getErrorCode(size) != ZSTD_error_srcSize_wrong;
  }

  void feed(std::span<const std::uint8_t> piece) {
    Bytes held;  // pending input, decoded now
    std::span<const std::uint8_t> rest = piece;
    if (!pending.empty()) {
      try {
        pending.insert(pending.end(), piece.begin(), piece.end());
      } catch (const std::bad_alloc&) {
        error = "zstd: out of memory";
        return;
      }
      held.swap(pending);
      rest = held;
    }
    while (!rest.empty()) {
      if (at_frame_start && !ready(rest)) {
        try {
          pending.assign(rest.begin(), rest.end());
        } catch (const std::bad_alloc&) {
          error = "zstd: out of memory";
        }
        return;
      }
      at_frame_start = false;
      ZSTD_inBuffer in{rest.data(), rest.size(), 0};
      if (!decode(in)) return;
      rest = rest.subspan(in.pos);
    }
  }
};

ZstdStreamDecoder::ZstdStreamDecoder() : state_(std::make_unique<State>()) {
  if (!state_->ds) {
    state_->error = "zstd: out of memory";
    return;
  }
  try {
    state_->chunk.resize(ZSTD_DStreamOutSize());
  } catch (const std::bad_alloc&) {
    state_->error = "zstd: out of memory";
  }
}
ZstdStreamDecoder::ZstdStreamDecoder(ZstdStreamDecoder&&) noexcept = default;
ZstdStreamDecoder& ZstdStreamDecoder::operator=(ZstdStreamDecoder&&) noexcept = default;
ZstdStreamDecoder::~ZstdStreamDecoder() = default;

void ZstdStreamDecoder::feed(std::span<const std::uint8_t> piece) {
  State& s = *state_;
  if (s.error || piece.empty()) return;
  if (!s.fed) {
    s.fed = true;
    // Capacity only, when it can be had: a frame that claims more than it
    // holds costs address space, not memory in use. Past kHintMax the output
    // grows as it is decoded instead.
    const unsigned long long size = ZSTD_getFrameContentSize(piece.data(), piece.size());
    if (size != ZSTD_CONTENTSIZE_UNKNOWN && size != ZSTD_CONTENTSIZE_ERROR && size <= kHintMax) {
      try {
        s.out.reserve(static_cast<std::size_t>(size));
      } catch (const std::bad_alloc&) {
      }
    }
  }
  s.feed(piece);
}

std::expected<Bytes, std::string> ZstdStreamDecoder::finish() {
  State& s = *state_;
  if (!s.error && !s.fed) s.error = no_frame();
  // The input has ended: a frame start held back goes to the decoder as it is.
  if (!s.error && !s.pending.empty()) {
    Bytes held;
    held.swap(s.pending);
    ZSTD_inBuffer in{held.data(), held.size(), 0};
    while (!s.error && in.pos < in.size) (void)s.decode(in);
  }
  // Flush what the decoder still holds for the final frame.
  ZSTD_inBuffer none{nullptr, 0, 0};
  while (!s.error && s.last != 0) (void)s.step(none);
  if (s.error) return std::unexpected(*s.error);
  return std::move(s.out);
}

std::expected<Bytes, std::string> zstd_decompress_all(std::span<const std::uint8_t> input, DeclaredSize sizes) {
  if (const std::optional<std::uint64_t> declared = declared_size(input)) {
    Bytes out;
    bool sized = false;
    try {
      if (*declared > out.max_size()) throw std::bad_alloc();
      out.resize(static_cast<std::size_t>(*declared));
      sized = true;
    } catch (const std::bad_alloc&) {
      // Trusted, the size is what the signed blob holds; otherwise it was
      // only a hint, and the streaming decoder may still get by with less.
      if (sizes == DeclaredSize::Trusted) return std::unexpected(out_of_memory(*declared));
    }
    if (sized) {
      std::unique_ptr<ZSTD_DCtx, decltype(&ZSTD_freeDCtx)> dctx(ZSTD_createDCtx(), ZSTD_freeDCtx);
      if (!dctx) return std::unexpected(std::string("zstd: out of memory"));
      const std::size_t n = ZSTD_decompressDCtx(dctx.get(), out.data(), out.size(), input.data(), input.size());
      if (!ZSTD_isError(n) && n == out.size()) return out;
      // Frames that do not hold what they declare: the streaming decoder
      // below reports them in its own words.
    }
  }
  ZstdStreamDecoder decoder;
  decoder.feed(input);
  return decoder.finish();
}

std::expected<DigestedBytes, std::string> zstd_decompress_all_digest(std::span<const std::uint8_t> input,
                                                                      DeclaredSize sizes) {
  // Only input whose frames could produce what they declare, and one frame
  // covering all of it: the shapes for which the one-call decode would run.
  const std::optional<std::uint64_t> declared = declared_size(input);
  if (declared && ZSTD_findFrameCompressedSize(input.data(), input.size()) == input.size()) {
    DirectFrameDecoder direct;
    if (direct.begin(input, *declared) && direct.feed(input)) {
      if (auto out = direct.finish()) return std::move(*out);
    }
  }
  KV_TRY(Bytes out, zstd_decompress_all(input, sizes));
  return digested(std::move(out));
}

namespace {

// zstd_decode_pieces_digest, or without `digest` the same decoding with its
// digest left zero (for bytes nothing checks).
std::expected<DigestedBytes, std::string> decode_pieces(const PieceSource& read, bool digest) {
  {
    DirectFrameDecoder direct(digest);
    bool first = true, usable = true;
    KV_TRY_VOID(read([&](std::span<const std::uint8_t> piece) {
      if (!usable || piece.empty()) return;
      if (first) {
        first = false;
        // The first piece holds the frame header: the hint allows what the
        // piecewise decoder would reserve on its word.
        usable = direct.begin(piece, kHintMax);
        if (!usable) return;
      }
      usable = direct.feed(piece);
    }));
    if (usable && !first) {
      if (auto out = direct.finish()) return std::move(*out);
    }
  }
  // Another shape, or a fault: the general decoder over the stream read again.
  ZstdStreamDecoder decoder;
  KV_TRY_VOID(read([&](std::span<const std::uint8_t> piece) { decoder.feed(piece); }));
  KV_TRY(Bytes out, decoder.finish());
  if (!digest) return DigestedBytes{std::move(out), {}};
  return digested(std::move(out));
}

}  // namespace

std::expected<DigestedBytes, std::string> zstd_decode_pieces_digest(const PieceSource& read) {
  return decode_pieces(read, true);
}

std::expected<std::vector<std::uint8_t>, std::string> zstd_decode_pieces(const PieceSource& read) {
  KV_TRY(DigestedBytes out, decode_pieces(read, false));
  return std::move(out.bytes);
}

}  // namespace korvane::installer
