// SPDX-License-Identifier: Apache-2.0
// The library's compact JSON writer, over the same record declarations that
// the reader uses (JsonRecord<T>, json_reader.hpp): one declaration per record
// serves both directions.
//
//   auto text = to_json(record);          // std::expected<std::string, JsonError>
//   auto secret = to_json_secret(record); // the same text in a wiping SecretString
//
// Output form: no white space; members in the order of the record's `fields`;
// a `field::optional` member that is none is left out, a `field::nullable` one
// is written as null; texts with standard JSON escaping (quote, backslash and
// the control characters U+0000..U+001F escaped, as \b \t \n \f \r or \u00xx
// with lower-case digits; everything else, "/" and DEL included, as UTF-8);
// integers in plain decimal; booleans as true/false; finite doubles in their
// shortest round-trip form (NaN and infinities as null).
// The only failure is a text that is not valid UTF-8:
//   "invalid UTF-8 in string at byte {index}"    (the index within that text)
//
// Member types written out of the box: bool, every integer type, double,
// std::string, crypto::SecretString, std::vector<U>, std::optional<U> and
// declared records. Other types specialise JsonValueWriter<T> with
//   static void write(JsonWriter&, const T&);
//
// Thread safety: a JsonWriter is a plain value used by one thread at a time;
// to_json is reentrant.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <korvane_proto/crypto/secret.hpp>
#include <korvane_proto/dto/json_error.hpp>
#include <korvane_proto/dto/json_reader.hpp>

namespace korvane_proto::dto {

// Builds one compact JSON text. Commas are placed by the writer; the caller
// only opens, names and closes. The buffer wipes itself (it may hold secrets).
class JsonWriter {
 public:
  JsonWriter() { out_.storage().reserve(128); }

  void begin_object();
  void end_object();
  void begin_array();
  void end_array();
  // The key of the next member of the current object.
  void key(std::string_view name);

  void null();
  void boolean(bool v);
  void integer(std::int64_t v);
  void unsigned_integer(std::uint64_t v);
  void number(double v);
  // A text value; text that is not valid UTF-8 records the writer's error.
  void string(std::string_view v);

  // The text, or the first error met. The writer is empty afterwards.
  [[nodiscard]] std::expected<std::string, JsonError> finish();
  [[nodiscard]] std::expected<crypto::SecretString, JsonError> finish_secret();

 private:
  void before_value();
  void append_string(std::string_view v);
  crypto::SecretString out_;
  std::vector<bool> first_;  // per open container: no member written yet
  bool after_key_ = false;
  std::optional<JsonError> error_;
};

template <class T>
struct JsonValueWriter;

template <>
struct JsonValueWriter<bool> {
  static void write(JsonWriter& w, bool v) { w.boolean(v); }
};

template <class T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool>)
struct JsonValueWriter<T> {
  static void write(JsonWriter& w, T v) {
    if constexpr (std::is_signed_v<T>)
      w.integer(static_cast<std::int64_t>(v));
    else
      w.unsigned_integer(static_cast<std::uint64_t>(v));
  }
};

template <>
struct JsonValueWriter<double> {
  static void write(JsonWriter& w, double v) { w.number(v); }
};

template <>
struct JsonValueWriter<std::string> {
  static void write(JsonWriter& w, const std::string& v) { w.string(v); }
};

template <>
struct JsonValueWriter<crypto::SecretString> {
  static void write(JsonWriter& w, const crypto::SecretString& v) { w.string(v.view()); }
};

template <class U>
struct JsonValueWriter<std::optional<U>> {
  static void write(JsonWriter& w, const std::optional<U>& v) {
    if (v)
      JsonValueWriter<U>::write(w, *v);
    else
      w.null();
  }
};

template <class U>
struct JsonValueWriter<std::vector<U>> {
  static void write(JsonWriter& w, const std::vector<U>& v) {
    w.begin_array();
    for (const U& item : v) JsonValueWriter<U>::write(w, item);
    w.end_array();
  }
};

namespace detail {
template <class T, class M>
void write_member(JsonWriter& w, const T& record, const JsonField<T, M>& f) {
  const M& value = record.*(f.member);
  if constexpr (is_optional_v<M>) {
    if (!value && f.presence == Presence::Optional) return;  // none is left out
  }
  w.key(f.key);
  JsonValueWriter<M>::write(w, value);
}

// The members of a record, in declaration order, without the braces (for
// writers that put a tag member first).
template <JsonRecordType T>
void write_members(JsonWriter& w, const T& record) {
  std::apply([&](const auto&... f) { (write_member(w, record, f), ...); }, JsonRecord<T>::fields);
}
}  // namespace detail

template <JsonRecordType T>
struct JsonValueWriter<T> {
  static void write(JsonWriter& w, const T& record) {
    w.begin_object();
    detail::write_members(w, record);
    w.end_object();
  }
};

template <class T>
[[nodiscard]] std::expected<std::string, JsonError> to_json(const T& value) {
  JsonWriter w;
  JsonValueWriter<T>::write(w, value);
  return w.finish();
}

// For records that hold secrets: the text in a buffer that wipes itself.
template <class T>
[[nodiscard]] std::expected<crypto::SecretString, JsonError> to_json_secret(const T& value) {
  JsonWriter w;
  JsonValueWriter<T>::write(w, value);
  return w.finish_secret();
}

}  // namespace korvane_proto::dto
