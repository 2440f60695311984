#include "compress.hpp"

#include <zstd.h>

#include <algorithm>
#include <memory>
#include <thread>

namespace korvane::publisher {

std::expected<std::vector<std::uint8_t>, std::string> compress_zstd(std::span<const std::uint8_t> input, int level,
                                                                   const Progress& progress, unsigned threads) {
  std::unique_ptr<ZSTD_CCtx, decltype(&ZSTD_freeCCtx)> cctx(ZSTD_createCCtx(), ZSTD_freeCCtx);
  if (!cctx) return std::unexpected(std::string("out of memory for the zstd compressor"));
  auto fail = [](std::size_t code) { return std::unexpected(std::string(ZSTD_getErrorName(code))); };

  if (std::size_t r = ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_compressionLevel, level); ZSTD_isError(r))
    return fail(r);
  if (threads == 0) threads = std::max(1u, std::thread::hardware_concurrency());
  // Both refused by a single-threaded libzstd; it then compresses on this
  // thread. A fixed job size keeps the frame the same on any machine (zstd's
  // output does not depend on the number of workers), and 4 MiB jobs give a
  // large launcher enough of them for the workers: at level 19 the default
  // would be 32 MiB.
  (void)ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_nbWorkers, static_cast<int>(threads));
  (void)ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_jobSize, 4 << 20);
  if (std::size_t r = ZSTD_CCtx_setPledgedSrcSize(cctx.get(), input.size()); ZSTD_isError(r)) return fail(r);

  std::vector<std::uint8_t> out(ZSTD_compressBound(input.size()));
  ZSTD_outBuffer ob{out.data(), out.size(), 0};
  // Fed in slices so that progress can be told between them.
  constexpr std::size_t kSlice = 1u << 20;
  std::size_t fed = 0;
  for (;;) {
    const std::size_t end = std::min(input.size(), fed + kSlice);
    const bool last = end == input.size();
    ZSTD_inBuffer in{input.data(), end, fed};
    std::size_t remaining = 0;
    do {
      remaining = ZSTD_compressStream2(cctx.get(), &ob, &in, last ? ZSTD_e_end : ZSTD_e_continue);
      if (ZSTD_isError(remaining)) return fail(remaining);
      if (ob.pos == ob.size && remaining != 0)
        return std::unexpected(std::string("zstd output exceeded its bound"));  // cannot happen with compressBound
    } while (last ? remaining != 0 : in.pos < in.size);
    fed = in.pos;
    if (progress) progress(fed, input.size());
    if (last) break;
  }
  out.resize(ob.pos);
  return out;
}

}  // namespace korvane::publisher
