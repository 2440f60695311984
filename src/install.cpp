// SPDX-License-Identifier: Apache-2.0
#include "install.hpp"

#include <array>
#include <functional>
#include <vector>

#include <korvane_proto/crypto/hex.hpp>

#include "delta_install.hpp"
#include "download.hpp"
#include "state.hpp"
#include "win32/atomic_write.hpp"
#include "win32/file_io.hpp"
#include "win32/second_thread.hpp"
#include "win32/shell.hpp"
#include "win32/updater_lock.hpp"
#include "zstd_stream.hpp"

namespace korvane::installer {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

struct Executables {
  Bytes root;
  Bytes versioned;
  std::string versioned_sha256;  // sha256_hex(versioned), computed once as it was read
  std::uint64_t build = 0;
};

constexpr std::size_t kPiece = 256u << 10;

// Whether a payload file's digest is computed as it is read.
enum class Digest { Compute, Skip };

// A ".zst" payload file, decoded as it is read: the compressed bytes are never
// held whole. A read failure is reported before anything the decoder found,
// as if the whole file had been read first. Skipped, the digest is left zero.
std::expected<DigestedBytes, std::string> read_decompressed(const fs::path& path, Digest digest) {
  const PieceSource read =
      [&](const std::function<void(std::span<const std::uint8_t>)>& consume) -> std::expected<void, std::string> {
    KV_TRY_VOID(win32::read_file_pieces(path, kPiece, consume), "");
    return {};
  };
  if (digest == Digest::Compute) return zstd_decode_pieces_digest(read);
  KV_TRY(Bytes bytes, zstd_decode_pieces(read));
  return DigestedBytes{std::move(bytes), {}};
}

// A plain payload file, hashed as it is read (each step still in cache, and
// on a second thread when that helps). Skipped, the digest is left zero.
std::expected<DigestedBytes, std::string> read_plain(const fs::path& path, Digest digest) {
  if (digest == Digest::Skip) {
    auto bytes = win32::read_file_bytes(path);
    if (!bytes) return std::unexpected(bytes.error().display());
    return DigestedBytes{std::move(*bytes), {}};
  }
  std::error_code ec;
  const std::uintmax_t size = fs::file_size(path, ec);
  win32::TrailingDigest trailing(ec ? 0 : static_cast<std::size_t>(size));
  auto bytes = win32::read_file_bytes(path, &trailing);
  if (!bytes) return std::unexpected(bytes.error().display());
  return DigestedBytes{std::move(*bytes), trailing.finish()};
}

// First candidate that is an existing regular file (links followed), read and,
// for ".zst", decompressed, with its digest unless skipped. nullopt: no
// candidate exists.
std::optional<std::expected<DigestedBytes, std::string>> load_first(const fs::path& folder,
                                                                    std::span<const fs::path> names, Digest digest) {
  for (const fs::path& name : names) {
    const fs::path p = folder / name;
    std::error_code ec;
    if (!fs::is_regular_file(p, ec)) continue;
    if (name.extension() == ".zst") return read_decompressed(p, digest);
    return read_plain(p, digest);
  }
  return std::nullopt;
}

std::expected<Executables, std::string> from_payload_folder(const fs::path& folder, std::uint64_t build) {
  const std::array<fs::path, 2> root_names = {"KorvaneLauncher.exe.zst", "KorvaneLauncher.exe"};
  const fs::path nested = versioned_relative(build);
  const std::array<fs::path, 4> versioned_names = {"korvane-launcher.exe.zst", "korvane-launcher.exe",
                                                   fs::path(nested) += ".zst", nested};
  Executables ex;
  // Nothing checks the root launcher's digest here.
  auto root = load_first(folder, root_names, Digest::Skip);
  if (!root) return std::unexpected("Missing KorvaneLauncher.exe in " + win32::path_to_utf8(folder));
  KV_TRY(DigestedBytes root_bytes, std::move(*root));
  ex.root = std::move(root_bytes.bytes);
  auto versioned = load_first(folder, versioned_names, Digest::Compute);
  if (!versioned) return std::unexpected("Missing korvane-launcher.exe in " + win32::path_to_utf8(folder));
  KV_TRY(DigestedBytes versioned_bytes, std::move(*versioned));
  ex.versioned = std::move(versioned_bytes.bytes);
  ex.versioned_sha256 = korvane_proto::crypto::hex_encode(versioned_bytes.sha256);
  ex.build = build;
  return ex;
}

std::expected<Executables, std::string> from_network(const fs::path& dir,
                                                    std::optional<std::uint64_t> requested_build) {
  Executables ex;
  KV_TRY(ex.root, download_root_launcher());
  // Over an existing install a delta may stand in for the full blob.
  KV_TRY(auto payload, download_verified_payload_over(dir, requested_build));
  ex.versioned = std::move(payload.raw);
  ex.versioned_sha256 = std::move(payload.raw_sha256);  // checked against the manifest already
  ex.build = payload.build;
  return ex;
}

// What killed installers left of the files the installer writes: the root
// launcher, the versioned launcher of every build and the state file.
void remove_leftovers(const fs::path& dir) {
  win32::remove_stale_temporaries(dir / "KorvaneLauncher.exe");
  win32::remove_stale_temporaries(dir / kStateFileName);
  std::error_code ec;
  for (fs::directory_iterator it(dir / "launcher", ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code type_ec;
    if (it->is_directory(type_ec) && !it->is_symlink(type_ec))
      win32::remove_stale_temporaries(it->path() / "korvane-launcher.exe");
  }
}

// Everything done while holding the updater lock. Each executable's buffer
// goes to `released` once it is written.
std::expected<void, std::string> write_installation(const fs::path& dir, Executables& ex, const std::string& sha,
                                                    win32::BufferReleaser& released) {
  KV_TRY(auto lock, win32::UpdaterLock::acquire(kUpdaterLockName, kUpdaterLockTimeoutMs),
         "Failed to acquire updater lock: ");
  // No other installer writes here now, so any temporary file is an orphan.
  remove_leftovers(dir);
  KV_TRY_VOID(win32::create_directories(dir), "Failed to create install directory: ");
  KV_TRY_VOID(win32::atomic_write_file(dir / "KorvaneLauncher.exe", ex.root, win32::FileMode::Executable),
              "Failed to write KorvaneLauncher.exe: ");
  released.release(std::move(ex.root));
  KV_TRY_VOID(win32::atomic_write_file(dir / versioned_relative(ex.build), ex.versioned, win32::FileMode::Executable),
              "Failed to write korvane-launcher.exe: ");
  released.release(std::move(ex.versioned));
  KV_TRY_VOID(run_state_step(dir, ex.build, sha));
  lock.release();
  return {};
}

// `dir` made absolute against the current folder: a shortcut is resolved by
// the shell from wherever it is opened, so a relative target would break.
fs::path absolute_dir(const fs::path& dir) {
  std::error_code ec;
  fs::path abs = fs::absolute(dir, ec);
  return ec ? dir : abs;
}

void refresh_shortcuts(const fs::path& dir, std::span<const fs::path> shortcut_dirs) {
  const fs::path target = dir / "KorvaneLauncher.exe";
  for (const fs::path& folder : shortcut_dirs) {
    // The older shortcut name is retired; failures here never stop an install.
    const fs::path old_link = folder / "Korvane Launcher.lnk";
    std::error_code ec;
    if (fs::exists(old_link, ec)) (void)win32::remove_file(old_link);
    (void)win32::create_shortcut(folder / "Korvane Client.lnk", target, dir, "Korvane Client");
  }
}

}  // namespace

std::expected<void, std::string> install_to_dir(const fs::path& dir, const std::optional<fs::path>& payload_dir,
                                                std::uint64_t build, std::optional<std::uint64_t> requested_build,
                                                std::span<const fs::path> shortcut_dirs, bool launch) {
  // Freed while the rest goes on (declared first, so it waits for that last).
  win32::BufferReleaser released;
  KV_TRY(Executables ex, payload_dir ? from_payload_folder(*payload_dir, build) : from_network(dir, requested_build));
  KV_TRY_VOID(write_installation(dir, ex, ex.versioned_sha256, released));
  refresh_shortcuts(absolute_dir(dir), shortcut_dirs);
  if (launch) {
    KV_TRY_VOID(win32::spawn_detached(dir / "KorvaneLauncher.exe", dir), "Failed to start KorvaneLauncher.exe: ");
  }
  return {};
}

}  // namespace korvane::installer
