// SPDX-License-Identifier: Apache-2.0
#include "compress.hpp"

#include <zstd.h>

#include <algorithm>
#include <memory>
#include <thread>

#include <korvane_proto/result.hpp>

#include "tree_files.hpp"

namespace korvane::publisher {
namespace {

// Input in pieces: the bytes it put into `into`, 0 at the end.
using ReadPiece = std::function<std::expected<std::size_t, std::string>(std::span<std::uint8_t> into)>;

std::expected<Compressed, std::string> compress_stream(std::uint64_t size, const ReadPiece& read,
                                                       const CompressOptions& o) {
  std::unique_ptr<ZSTD_CCtx, decltype(&ZSTD_freeCCtx)> cctx(ZSTD_createCCtx(), ZSTD_freeCCtx);
  if (!cctx) return std::unexpected(std::string("out of memory for the zstd compressor"));
  auto fail = [](std::size_t code) { return std::unexpected(std::string(ZSTD_getErrorName(code))); };

  if (std::size_t r = ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_compressionLevel, o.level); ZSTD_isError(r))
    return fail(r);
  const unsigned threads = o.threads ? o.threads : std::max(1u, std::thread::hardware_concurrency());
  // Refused by a single-threaded libzstd; it then compresses on this thread.
  // The job size stays zstd's own (a multiple of the level's window): the
  // frame is then the same with any number of workers, and no more workers'
  // tables are live at once than the zstd tool would have.
  (void)ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_nbWorkers, static_cast<int>(threads));
  if (std::size_t r = ZSTD_CCtx_setPledgedSrcSize(cctx.get(), size); ZSTD_isError(r)) return fail(r);

  Compressed out;
  out.input_size = size;
  // Capacity for the whole frame up front (pages are only touched as it is
  // written), so it never moves while it grows.
  const std::uint64_t bound = ZSTD_compressBound(size);
  const std::size_t step = ZSTD_CStreamOutSize();
  const std::uint64_t most = o.max_output >= bound ? bound : o.max_output + step;
  out.frame.reserve(static_cast<std::size_t>(most + step));
  std::vector<std::uint8_t> piece(std::max<std::size_t>(ZSTD_CStreamInSize(), 1u << 20));
  std::size_t produced = 0;
  bool at_end = false;
  while (!at_end) {
    KV_TRY(const std::size_t got, read(piece));
    at_end = got == 0;
    ZSTD_inBuffer in{piece.data(), got, 0};
    std::size_t remaining = 0;
    do {
      out.frame.resize(produced + step);
      ZSTD_outBuffer ob{out.frame.data() + produced, step, 0};
      remaining = ZSTD_compressStream2(cctx.get(), &ob, &in, at_end ? ZSTD_e_end : ZSTD_e_continue);
      if (ZSTD_isError(remaining)) return fail(remaining);
      produced += ob.pos;
      out.frame.resize(produced);
      if (produced > o.max_output) {
        out.over_limit = true;
        out.consumed += in.pos;
        return out;
      }
    } while (at_end ? remaining != 0 : in.pos < in.size);
    out.consumed += got;
    if (o.progress && (got > 0 || size == 0)) o.progress(out.consumed, size);
  }
  return out;
}

}  // namespace

std::expected<Compressed, std::string> compress_zstd(std::span<const std::uint8_t> input, const CompressOptions& o) {
  std::size_t at = 0;
  return compress_stream(
      input.size(),
      [&](std::span<std::uint8_t> into) -> std::expected<std::size_t, std::string> {
        const std::size_t n = std::min(into.size(), input.size() - at);
        std::copy_n(input.begin() + static_cast<std::ptrdiff_t>(at), n, into.begin());
        at += n;
        return n;
      },
      o);
}

std::expected<Compressed, std::string> compress_file_zstd(const std::filesystem::path& path,
                                                          const CompressOptions& o) {
  KV_TRY(detail::InputFile file, detail::InputFile::open(path));
  std::error_code ec;
  const std::uint64_t size = std::filesystem::file_size(path, ec);
  if (ec) return std::unexpected(path.string() + ": " + ec.message());
  return compress_stream(
      size,
      [&](std::span<std::uint8_t> into) -> std::expected<std::size_t, std::string> {
        // Whole pieces, so that progress moves in even steps.
        std::size_t got = 0;
        while (got < into.size()) {
          KV_TRY(const std::size_t n, file.read_some(into.subspan(got)));
          if (n == 0) break;
          got += n;
        }
        return got;
      },
      o);
}

}  // namespace korvane::publisher
