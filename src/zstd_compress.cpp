// SPDX-License-Identifier: Apache-2.0
// The compressor, in an object file of its own: the installer only
// decompresses, so linking it leaves libzstd's compressor out.
#include <zstd.h>

#include "zstd_stream.hpp"

namespace korvane::installer {

std::expected<std::vector<std::uint8_t>, std::string> zstd_compress(std::span<const std::uint8_t> input, int level) {
  std::vector<std::uint8_t> out(ZSTD_compressBound(input.size()));
  std::size_t n = ZSTD_compress(out.data(), out.size(), input.data(), input.size(), level);
  if (ZSTD_isError(n)) return std::unexpected(std::string(ZSTD_getErrorName(n)));
  out.resize(n);
  return out;
}

}  // namespace korvane::installer
