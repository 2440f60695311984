// SPDX-License-Identifier: Apache-2.0
// The install state file "state.json": which versioned launcher build is
// active, its digest, the highest builds seen and a random installation id.
// The installer creates it on a first install and merges every later install
// into it, keeping every member it does not manage.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace korvane::installer {

// Containers nested deeper than this make a state file unreadable (it is then
// replaced by a fresh document); the pretty writer recurses and its output
// grows with the square of the depth, so unbounded nesting could exhaust the
// stack or memory. The installer's own document is three levels deep.
inline constexpr int kMaxStateDepth = 128;

// The state file's name in the install directory.
inline constexpr const char* kStateFileName = "state.json";

// Where the versioned launcher of `build` lives, relative to the install
// directory: "launcher/{build}/korvane-launcher.exe".
[[nodiscard]] std::filesystem::path versioned_relative(std::uint64_t build);

// A complete fresh document for `build` whose versioned launcher has the
// SHA-256 text `sha`, with a new random install_id. Never fails. Thread-safe.
[[nodiscard]] nlohmann::json build_initial_state(std::uint64_t build, std::string_view sha);

// Folds the install of `build` (digest `sha`) into `existing`, the complete
// text of "state.json" in the install directory `dir`. Returns the document to
// write, or nullopt when the file must stay as it is: the active build's
// versioned launcher is still present under `dir` and `build` is older, or it
// is the same build with the same digest. Text that is not one JSON value
// (only whitespace around it), or a value that is not an object, yields a
// fresh document. Never fails; reads only the file system metadata of the
// active build's launcher. Thread-safe.
[[nodiscard]] std::optional<nlohmann::json> merge_state_on_install(const std::filesystem::path& dir,
                                                                   std::string_view existing,
                                                                   std::uint64_t build,
                                                                   std::string_view sha);

// The file form of `doc`: two-space indentation, keys in byte order, no final
// newline. Failure: "Failed to serialize state.json: {error}" when a string or
// key is not valid UTF-8 or containers nest deeper than kMaxStateDepth.
// Thread-safe.
[[nodiscard]] std::expected<std::string, std::string> serialize_state(const nlohmann::json& doc);

// The install-time state step for install directory `dir`: reads
// "state.json" (missing or unreadable: fresh document), merges `build` and
// `sha` into it, rewrites it atomically unless the merge keeps the file as it
// is, then deletes "bootstrap_cache.json" ignoring the outcome. Failure:
// "Failed to serialize state.json: {error}" or "Failed to write state.json:
// {error}"; then the old "state.json" and "bootstrap_cache.json" are left in
// place. The caller serialises processes (updater lock); blocks on file I/O.
[[nodiscard]] std::expected<void, std::string> run_state_step(const std::filesystem::path& dir,
                                                             std::uint64_t build,
                                                             std::string_view sha);

}  // namespace korvane::installer
