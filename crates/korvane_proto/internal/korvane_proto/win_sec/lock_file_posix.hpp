// SPDX-License-Identifier: Apache-2.0
// POSIX only: the lock-file mechanism that stands in for a Windows named
// mutex, shared by the library's NamedMutexGuard and the installer's
// UpdaterLock (each turns a Failure into its own error). Internal: not
// installed, and hidden in the shared library (the installer links its own
// copy, the korvane_proto_internal archive).
//
// A name maps to "{name, %xx-escaped}.lock" in a per-user folder; holding the
// lock is holding an open-file-description write lock (F_OFD_SETLK) on that
// file. The kernel drops the lock when the holder dies, which is how a
// crashed holder's lock is taken over. The lock is per open description, so
// at this level it is not recursive: a second acquire of a held name, even on
// the same thread, waits like any other (NamedMutexGuard counts its thread's
// acquisitions on top). The file is kept after release (deleting it would let
// a waiter lock an unlinked file while a newcomer locks a new one).
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include <korvane_proto/error.hpp>

#pragma GCC visibility push(hidden)

namespace korvane_proto::win_sec::lock_file {

struct Failure {
  enum class Kind {
    Timeout,           // still held by someone else when the time ran out
    FolderNotPrivate,  // `folder` is not ours, or others can write to it
    Os,                // `code` is the errno of the failing call
  };
  Kind kind = Kind::Os;
  int code = 0;
  std::string folder;  // the lock folder, whatever the kind ("" when none was found)
};

// An Os failure as an I/O error that names the folder: kind Os, its errno,
// and the text "lock folder {folder}: {system text}" (without a folder: "no
// lock folder (XDG_RUNTIME_DIR, XDG_CACHE_HOME, HOME and the password
// database name none): ...").
[[nodiscard]] IoError os_error(const Failure& failure);

// The per-user lock folder, the first of these that is plainly the
// effective user's own (XDG base directories, then the password database):
// - "{XDG_RUNTIME_DIR}/korvane" when XDG_RUNTIME_DIR is an absolute path to a
//   real folder (not a link) owned by the effective user with mode 0700, the
//   user's private runtime folder of the session;
// - "{XDG_CACHE_HOME}/korvane/locks", when XDG_CACHE_HOME is an absolute path;
// - "{HOME}/.cache/korvane/locks", when HOME is an absolute path;
// - "{home}/.cache/korvane/locks", home being the user's home folder in the
//   password database.
// A cache candidate counts when the folders of its path that exist, from the
// nearest existing one at or above XDG_CACHE_HOME, HOME or home downwards,
// are real folders owned by the effective user that nobody else can write
// to (so nobody else can prepare or swap any part of it). When none counts,
// the last one named (so that the error names it); "" when no variable and
// no password-database entry names any.
// Processes of one user meet at one folder as long as they agree on these
// variables, as the processes of one logon session do.
[[nodiscard]] std::string default_folder();

// `folder` opened (O_DIRECTORY) after creating it, and any missing folder
// above it, 0700; refused
// (FolderNotPrivate) unless it is a real folder owned by the effective user
// that nobody else can write to; a link or a file there is the Os error ELOOP
// or ENOTDIR. Every failure names `folder`. The caller owns the descriptor.
[[nodiscard]] std::expected<int, Failure> open_folder(const std::string& folder);

// Letters, digits, '-' and '_' stay, every other byte becomes "%xx" (lower-
// case hex), then ".lock": distinct names never share a file
// ("Local\KorvaneUpdaterLock" -> "Local%5cKorvaneUpdaterLock.lock"). A name
// whose file name would pass the 255-byte limit of a file name becomes
// "%sha256-{64 hex digits of the name's SHA-256}.lock" instead: fixed length,
// and never an escaped name, in which '%' is always followed by hex digits.
[[nodiscard]] std::string file_name(std::string_view name);

// Creates `folder` (mode 0700, and the missing folders above it) unless it exists, uses
// it only if it is a real folder owned by the effective user that nobody else
// can write to (a symbolic link or a file there is the Os error ELOOP or
// ENOTDIR), opens or creates the lock file in it
// (0600, no links followed) and tries for the lock until `timeout_ms` has
// passed (0: one try), polling every 10 ms. Returns the descriptor that holds
// the lock; nothing stays open on failure. Blocks the calling thread.
[[nodiscard]] std::expected<int, Failure> acquire(const std::string& folder, std::string_view name,
                                                  std::uint32_t timeout_ms);

// Unlocks and closes a descriptor returned by acquire.
void release(int fd) noexcept;

}  // namespace korvane_proto::win_sec::lock_file

#pragma GCC visibility pop
