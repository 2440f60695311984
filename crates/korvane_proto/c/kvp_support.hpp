// SPDX-License-Identifier: Apache-2.0
// What every function of the C interface shares: the error record, the
// caller-buffer rules of korvane_proto.h and the guard that keeps C++
// exceptions (only std::bad_alloc can leave the library) from crossing the
// boundary.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <new>
#include <span>
#include <string>
#include <string_view>

#include <korvane_proto/crypto/secret.hpp>
#include <korvane_proto/dto/json_writer.hpp>
#include <korvane_proto/error.hpp>
#include <korvane_proto/korvane_proto.h>
#include <korvane_proto/text/controls.hpp>

struct kvp_error {
  kvp_status status = KVP_OK;
  std::string message;
};

namespace korvane_proto::c_api {

// The message as a C string can carry it: control characters (C0, DEL, C1),
// which a key id or a JSON value quoted in an error may hold, become \u00XX,
// as korvane-proto shows them. So the text has no NUL and stays one line.
inline std::string c_message(std::string_view text) { return korvane_proto::text::escape_controls(text); }

inline kvp_status fail(kvp_error* err, kvp_status status, std::string_view message) noexcept {
  if (err != nullptr) {
    err->status = status;
    try {
      err->message = c_message(message);
    } catch (...) {
      err->message.clear();  // no memory for the text: the status still says it
    }
  }
  return status;
}

// The library's error kinds are numbered as ProtoError's variants, from 1.
inline kvp_status fail(kvp_error* err, const ProtoError& e) {
  return fail(err, static_cast<kvp_status>(static_cast<int>(e.kind()) + 1), e.display());
}

inline kvp_status ok(kvp_error* err) noexcept {
  if (err != nullptr) {
    err->status = KVP_OK;
    crypto::wipe_string(err->message);
  }
  return KVP_OK;
}

inline kvp_status null_argument(kvp_error* err, std::string_view name) {
  return fail(err, KVP_E_INVALID_ARGUMENT, "invalid argument: " + std::string(name) + " is NULL");
}

// A text argument: NULL is allowed only with length 0.
inline bool text_arg(const char* p, std::size_t n, std::string_view& out) {
  if (p == nullptr && n != 0) return false;
  out = p == nullptr ? std::string_view() : std::string_view(p, n);
  return true;
}
inline bool bytes_arg(const std::uint8_t* p, std::size_t n, std::span<const std::uint8_t>& out) {
  if (p == nullptr && n != 0) return false;
  out = p == nullptr ? std::span<const std::uint8_t>() : std::span<const std::uint8_t>(p, n);
  return true;
}

#define KVP_TEXT_ARG(var, p, n)                                                           \
  std::string_view var;                                                                   \
  if (!::korvane_proto::c_api::text_arg(p, n, var)) return ::korvane_proto::c_api::null_argument(err, #p)
#define KVP_BYTES_ARG(var, p, n)                                                          \
  std::span<const std::uint8_t> var;                                                      \
  if (!::korvane_proto::c_api::bytes_arg(p, n, var)) return ::korvane_proto::c_api::null_argument(err, #p)
#define KVP_REQUIRE(p) \
  if ((p) == nullptr) return ::korvane_proto::c_api::null_argument(err, #p)

inline kvp_status too_small(kvp_error* err, std::size_t needed) {
  return fail(err, KVP_E_BUFFER_TOO_SMALL, "buffer too small: " + std::to_string(needed) + " bytes needed");
}

// A text result: its length in *out_len, the text and a NUL in `out` when it fits.
inline kvp_status put_text(std::string_view text, char* out, std::size_t out_size, std::size_t* out_len,
                           kvp_error* err) {
  KVP_REQUIRE(out_len);
  *out_len = text.size();
  if (out == nullptr || out_size < text.size() + 1) return too_small(err, text.size() + 1);
  if (!text.empty()) std::memcpy(out, text.data(), text.size());
  out[text.size()] = '\0';
  return ok(err);
}

// A path as the UTF-8 text the interface hands out.
inline std::string utf8_of(const std::filesystem::path& p) {
  const auto u8 = p.u8string();
  return std::string(u8.begin(), u8.end());
}

// A record's JSON, secrets included (the caller asked for the record), as a
// text result.
template <class T>
kvp_status put_json(const T& value, char* out, std::size_t out_size, std::size_t* out_len, kvp_error* err) {
  auto json = dto::to_json_secret(value);
  if (!json) return fail(err, ProtoError(std::move(json).error()));
  return put_text(json->view(), out, out_size, out_len, err);
}

// A byte result: the same without the NUL.
inline kvp_status put_bytes(std::span<const std::uint8_t> bytes, std::uint8_t* out, std::size_t out_size,
                            std::size_t* out_len, kvp_error* err) {
  KVP_REQUIRE(out_len);
  *out_len = bytes.size();
  if ((out == nullptr && !bytes.empty()) || out_size < bytes.size()) return too_small(err, bytes.size());
  if (!bytes.empty()) std::memcpy(out, bytes.data(), bytes.size());
  return ok(err);
}

// A text of known length into a fixed buffer of the header's size.
inline kvp_status put_fixed_text(std::string_view text, char* out, kvp_error* err) {
  KVP_REQUIRE(out);
  std::memcpy(out, text.data(), text.size());
  out[text.size()] = '\0';
  return ok(err);
}

// Runs `body`; an exception (out of memory) becomes a status.
template <class F>
kvp_status guarded(kvp_error* err, F&& body) noexcept {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    return fail(err, KVP_E_NO_MEMORY, "out of memory");
  } catch (...) {
    return fail(err, KVP_E_INTERNAL, "internal error: unexpected exception");
  }
}

}  // namespace korvane_proto::c_api
