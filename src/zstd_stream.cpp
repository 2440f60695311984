#include "zstd_stream.hpp"

#include <zstd.h>

#include <memory>

namespace korvane::installer {

std::expected<std::vector<std::uint8_t>, std::string> zstd_decompress_all(std::span<const std::uint8_t> input) {
  // No input is no frame at all, not an empty stream: the decoder's own answer
  // for a source too short to hold a frame header.
  if (input.empty()) return std::unexpected(std::string(ZSTD_getErrorName(ZSTD_findFrameCompressedSize(input.data(), 0))));
  std::unique_ptr<ZSTD_DStream, decltype(&ZSTD_freeDStream)> ds(ZSTD_createDStream(), ZSTD_freeDStream);
  if (!ds) return std::unexpected(std::string("zstd: out of memory"));
  std::vector<std::uint8_t> out;
  std::vector<std::uint8_t> chunk(ZSTD_DStreamOutSize());
  ZSTD_inBuffer in{input.data(), input.size(), 0};
  // 0 once a frame has been completely decoded; a positive hint mid-frame.
  std::size_t last = 0;
  while (in.pos < in.size) {
    ZSTD_outBuffer ob{chunk.data(), chunk.size(), 0};
    last = ZSTD_decompressStream(ds.get(), &ob, &in);
    if (ZSTD_isError(last)) return std::unexpected(std::string(ZSTD_getErrorName(last)));
    out.insert(out.end(), chunk.data(), chunk.data() + ob.pos);
  }
  // Flush what the decoder still holds for the final frame.
  while (last != 0) {
    ZSTD_outBuffer ob{chunk.data(), chunk.size(), 0};
    last = ZSTD_decompressStream(ds.get(), &ob, &in);
    if (ZSTD_isError(last)) return std::unexpected(std::string(ZSTD_getErrorName(last)));
    out.insert(out.end(), chunk.data(), chunk.data() + ob.pos);
    if (ob.pos == 0 && last != 0) return std::unexpected(std::string("zstd: stream ends inside a frame (truncated data)"));
  }
  return out;
}

}  // namespace korvane::installer
