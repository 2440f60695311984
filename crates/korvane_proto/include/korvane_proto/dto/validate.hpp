// SPDX-License-Identifier: Apache-2.0
// Checks applied to identifiers, names and addresses before they are used
// (several guard file-system use on Windows). Pure functions of their text;
// thread-safe. A refusal is false, except for normalize_server_host, which
// says why it refused.
//
// Arguments are UTF-8 texts and every length counts bytes. The identifier
// checks accept ASCII sets only, so any byte of a non-ASCII character fails
// them; checks that allow other characters refuse text that is not
// well-formed UTF-8.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include <korvane_proto/error.hpp>

namespace korvane_proto::dto {

// 1 to 48 bytes of a-z, 0-9, '_' (upper case refused, not folded).
[[nodiscard]] bool validate_cape_id(std::string_view id) noexcept;
// 1 to 64 bytes of a-z, 0-9, '_', '-'.
[[nodiscard]] bool validate_cosmetic_3d_id(std::string_view id) noexcept;
// 1 to 64 bytes of A-Z, a-z, 0-9, '_', '-', and not a reserved Windows name.
[[nodiscard]] bool validate_assets_id(std::string_view id) noexcept;
// 3 to 16 bytes of A-Z, a-z, 0-9, '_'.
[[nodiscard]] bool validate_offline_username(std::string_view name) noexcept;

// True when the part of `name` before its first '.' is, ignoring ASCII case,
// one of CON, PRN, AUX, NUL, COM1-COM9, LPT1-LPT9. Nothing is trimmed.
[[nodiscard]] bool is_windows_reserved_name(std::string_view name) noexcept;

// A relative '/'-separated asset path: 1 to 180 bytes; no leading or trailing
// '/'; no control character (U+0000-U+001F, U+007F) and none of " * : < > ? \ |;
// every segment non-empty, not "." or "..", not ending in ' ' or '.', and not a
// reserved Windows name. Other non-ASCII characters are allowed.
[[nodiscard]] bool validate_asset_path(std::string_view path) noexcept;

// The canonical form of a game-server address typed by a user: surrounding
// Unicode white space removed, ASCII letters lower-cased, the default port
// 25565 dropped, trailing dots of the host removed; "[inner]" and
// "[inner]:port" for the bracketed form, "host" and "host:port" otherwise
// (split at the last ':'; the port must be ASCII digits, kept as typed).
// Refused with ProtoError::InvalidFormat "server address {why}", checked in
// this order:
//   not valid UTF-8                                "is not valid UTF-8"
//   empty after trimming                           "is empty"
//   over 160 bytes after trimming                  "is longer than 160 bytes"
//   any character U+0000-U+0020, U+007F-U+009F
//   or white space inside                          "holds a space or a control character"
//   "[" without a later "]"                        "has no closing bracket"
//   anything but nothing or ":digits" after "]"    "has a malformed port after its brackets"
//   an empty host (dots stripped)                  "has an empty host"
//   an empty or non-digit port                     "has a malformed port"
//   a result over 128 bytes                        "is longer than 128 bytes once normalized"
[[nodiscard]] std::expected<std::string, ProtoError> normalize_server_host(std::string_view input);

// The official session server: "https://" and a lower-case host, no port,
// path or trailing slash (build setting KORVANE_SESSION_SERVER_URL).
[[nodiscard]] std::string default_session_server_url();

// True when `url`, without surrounding Unicode white space and trailing '/'s,
// equals default_session_server_url() up to ASCII letter case. No URL parsing:
// any other difference refuses it.
[[nodiscard]] bool is_allowed_session_server_url(std::string_view url) noexcept;

}  // namespace korvane_proto::dto
