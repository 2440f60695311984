// SPDX-License-Identifier: Apache-2.0
// The library's strict JSON reader and the one way to declare a readable record.
//
// Declaring a record:
//
//   struct ChannelTarget { std::int32_t build_number = 0; std::string manifest_sha256;
//                          std::int32_t min_required_build = 0; };
//   template <> struct JsonRecord<ChannelTarget> {
//     static constexpr std::string_view name = "ChannelTarget";   // "struct ChannelTarget" in messages
//     static constexpr auto fields = std::tuple{
//         field::required("build_number", &ChannelTarget::build_number),
//         field::required("manifest_sha256", &ChannelTarget::manifest_sha256),
//         field::defaulted("min_required_build", &ChannelTarget::min_required_build)};
//   };
//   auto target = from_json<ChannelTarget>(text);   // std::expected<ChannelTarget, JsonError>
//
// Rules for every record: the document holds one value with optional whitespace
// around it; a record is a JSON object; members come in any order; unknown keys
// are skipped with whatever value they hold; a listed key given twice is
// "duplicate field `{key}`"; the first absent required member in table order is
// "missing field `{key}`"; `field::defaulted` members keep the record's member
// initialiser when absent and refuse null; `field::optional` members
// (std::optional) take absent or null as none (`field::nullable` likewise;
// the two differ only when written, json_writer.hpp). Integers must be whole numbers
// that fit the member's width and signedness. Arrays and objects may nest 127
// levels; 128 is "recursion limit exceeded". Every message ends with
// " at line {line} column {column}".
//
// Member types read out of the box: bool, every integer type, double,
// std::string, std::vector<U>, std::optional<U> and declared records. Other
// member types specialise JsonValueReader<T> with
//   static std::expected<T, JsonError> read(JsonReader&);
// built on the pull interface of JsonReader below; a domain error met inside
// such a reader becomes r.error(that error's display text).
//
// Thread safety: a JsonReader is a plain value used by one thread at a time;
// from_json is reentrant.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <korvane_proto/crypto/secret.hpp>
#include <korvane_proto/dto/json_error.hpp>
#include <korvane_proto/try.hpp>

namespace korvane_proto::dto {

// A JSON number as written: a non-negative integer that fits 64 bits, a
// negative integer that fits 64 bits, or anything else as a double (fractions,
// exponents, integers beyond 64 bits, and "-0").
struct JsonNumber {
  enum class Kind : std::uint8_t { Unsigned, Negative, Float };
  Kind kind = Kind::Unsigned;
  std::uint64_t unsigned_value = 0;  // Kind::Unsigned
  std::int64_t negative_value = 0;   // Kind::Negative (always < 0)
  double float_value = 0.0;          // Kind::Float
};

// Pull tokenizer over one complete JSON document (RFC 8259, UTF-8). The text is
// borrowed and must outlive the reader. Every operation returns the first fault
// as a JsonError whose message carries its position; after a fault the reader
// is not used further.
class JsonReader {
 public:
  enum class Token : std::uint8_t { Null, Bool, Number, String, Array, Object };
  // Containers may nest up to kMaxDepth - 1 levels.
  static constexpr std::size_t kMaxDepth = 128;

  explicit JsonReader(std::string_view text) noexcept : text_(text) {}

  // The kind of the next value, from its first byte; nothing of it is consumed.
  [[nodiscard]] std::expected<Token, JsonError> peek();
  [[nodiscard]] std::expected<void, JsonError> read_null();
  [[nodiscard]] std::expected<bool, JsonError> read_bool();
  [[nodiscard]] std::expected<JsonNumber, JsonError> read_number();
  // The unescaped text (valid UTF-8).
  [[nodiscard]] std::expected<std::string, JsonError> read_string();
  // The same for a secret: the text is built in a wiping buffer from its
  // first piece on, so neither a read that succeeds nor one that fails part-
  // way leaves any of it in freed memory.
  [[nodiscard]] std::expected<crypto::SecretString, JsonError> read_secret_string();

  // Enters an object; then call next_key() until it yields std::nullopt (the
  // closing brace has been read), reading or skipping one value per key.
  [[nodiscard]] std::expected<void, JsonError> begin_object();
  [[nodiscard]] std::expected<std::optional<std::string>, JsonError> next_key();
  // Enters an array; then call next_element() until it yields false (the
  // closing bracket has been read), reading or skipping one value per true.
  [[nodiscard]] std::expected<void, JsonError> begin_array();
  [[nodiscard]] std::expected<bool, JsonError> next_element();

  // Reads and discards the next value, however it nests (depth limit applies).
  [[nodiscard]] std::expected<void, JsonError> skip_value();
  // After the document's value: anything but whitespace is "trailing characters".
  [[nodiscard]] std::expected<void, JsonError> finish();

  // A second reader over the same text, at this one's position but outside
  // every container, for reading again the value that starts here (after
  // peek()). Its faults are placed in the same text. Depth counts from the
  // fork, so it is for values this reader has already read through.
  [[nodiscard]] JsonReader fork() const noexcept;

  // `message` with the position after the last byte read.
  [[nodiscard]] JsonError error(std::string_view message) const;
  // `message` for a fault of the object (or array) being read that is found
  // after one of its keys or values, such as a key given twice: the position
  // is where that container would be closed next, after the whitespace that
  // follows and a `}` there (in an array: a `]`, or a `,` and the whitespace
  // after it). Nothing is consumed.
  [[nodiscard]] JsonError member_error(std::string_view message) const;
  // "invalid type: {found}, expected {expected}" for the next value. A scalar is
  // read to describe it (a syntax fault in it wins); a container is reported at
  // its opening bracket.
  [[nodiscard]] JsonError unexpected_value(std::string_view expected);
  // "invalid value: {found}, expected {expected}" for a number already read.
  [[nodiscard]] JsonError invalid_number_value(const JsonNumber& n, std::string_view expected) const;
  // "invalid type: {found}, expected {expected}" for a number already read.
  [[nodiscard]] JsonError invalid_number_type(const JsonNumber& n, std::string_view expected) const;

  // The descriptions used in type errors: "integer `5`", "floating point `1.5`",
  // "string \"a\"". A string is quoted and escaped as Rust's debug form writes
  // it: characters that do not print and combining marks become `\u{a0}`.
  [[nodiscard]] static std::string describe(const JsonNumber& n);
  [[nodiscard]] static std::string describe_string(std::string_view s);

 private:
  enum class State : std::uint8_t { ObjectStart, ObjectKey, ObjectValue, ArrayStart, ArrayValue };

  [[nodiscard]] std::expected<void, JsonError> before_value();
  [[nodiscard]] std::expected<void, JsonError> enter(char open, State state);
  [[nodiscard]] std::expected<void, JsonError> read_ident(std::string_view rest);
  [[nodiscard]] std::expected<JsonNumber, JsonError> scan_number(bool skipping);
  // Text: std::string or the wiping storage of a crypto::SecretString.
  template <class Text>
  [[nodiscard]] std::expected<void, JsonError> scan_string(Text* out);
  template <class Text>
  [[nodiscard]] std::expected<void, JsonError> scan_string_rest(Text* out, std::size_t start);
  [[nodiscard]] std::expected<std::uint32_t, JsonError> hex_escape();
  [[nodiscard]] JsonError error_at(std::size_t index, std::string_view message) const;
  [[nodiscard]] JsonError peek_error(std::string_view message) const;
  void skip_ws() noexcept {
    while (pos_ < text_.size() && (text_[pos_] == ' ' || text_[pos_] == '\n' || text_[pos_] == '\t' || text_[pos_] == '\r'))
      ++pos_;
  }
  [[nodiscard]] bool at_end() const noexcept { return pos_ >= text_.size(); }
  [[nodiscard]] unsigned char cur() const noexcept { return static_cast<unsigned char>(text_[pos_]); }

  std::string_view text_;
  std::size_t pos_ = 0;
  std::vector<State> stack_;
};

// ---- Record declarations ----------------------------------------------------

// Specialise for each record: `name` and `fields` (a std::tuple of field::*).
template <class T>
struct JsonRecord;

template <class T>
concept JsonRecordType = requires {
  { JsonRecord<T>::name } -> std::convertible_to<std::string_view>;
  JsonRecord<T>::fields;
};

// Optional and Nullable read alike (absent or null is none); the writer
// leaves an Optional none out and writes a Nullable none as null.
enum class Presence : std::uint8_t { Required, Defaulted, Optional, Nullable };

template <class T, class M>
struct JsonField {
  std::string_view key;
  M T::*member;
  Presence presence;
};

namespace detail {
template <class M> inline constexpr bool is_optional_v = false;
template <class U> inline constexpr bool is_optional_v<std::optional<U>> = true;
}  // namespace detail

namespace field {
// Must be present; null only where the member type itself accepts it.
template <class T, class M>
  requires(!detail::is_optional_v<M>)
constexpr JsonField<T, M> required(std::string_view key, M T::*member) {
  return {key, member, Presence::Required};
}
// May be absent (the member keeps its initialiser); null is a type error.
template <class T, class M>
  requires(!detail::is_optional_v<M>)
constexpr JsonField<T, M> defaulted(std::string_view key, M T::*member) {
  return {key, member, Presence::Defaulted};
}
// A std::optional member: absent or null is none.
template <class T, class M>
  requires detail::is_optional_v<M>
constexpr JsonField<T, M> optional(std::string_view key, M T::*member) {
  return {key, member, Presence::Optional};
}
// A std::optional member read like `optional`, written as null when none.
template <class T, class M>
  requires detail::is_optional_v<M>
constexpr JsonField<T, M> nullable(std::string_view key, M T::*member) {
  return {key, member, Presence::Nullable};
}
}  // namespace field

// ---- Member value readers ---------------------------------------------------

template <class T>
struct JsonValueReader;

template <>
struct JsonValueReader<bool> {
  [[nodiscard]] static std::expected<bool, JsonError> read(JsonReader& r) {
    KORVANE_PROTO_TRY(auto tok, r.peek());
    if (tok != JsonReader::Token::Bool) return std::unexpected(r.unexpected_value("a boolean"));
    return r.read_bool();
  }
};

template <class T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char> &&
           !std::is_same_v<T, wchar_t> && !std::is_same_v<T, char8_t> && !std::is_same_v<T, char16_t> &&
           !std::is_same_v<T, char32_t>)
struct JsonValueReader<T> {
  static constexpr std::string_view expecting() {
    constexpr bool s = std::is_signed_v<T>;
    switch (sizeof(T)) {
      case 1: return s ? "i8" : "u8";
      case 2: return s ? "i16" : "u16";
      case 4: return s ? "i32" : "u32";
      default: return s ? "i64" : "u64";
    }
  }
  [[nodiscard]] static std::expected<T, JsonError> read(JsonReader& r) {
    KORVANE_PROTO_TRY(auto tok, r.peek());
    if (tok != JsonReader::Token::Number) return std::unexpected(r.unexpected_value(expecting()));
    KORVANE_PROTO_TRY(JsonNumber n, r.read_number());
    switch (n.kind) {
      case JsonNumber::Kind::Unsigned:
        if (n.unsigned_value <= static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
          return static_cast<T>(n.unsigned_value);
        break;
      case JsonNumber::Kind::Negative:
        if constexpr (std::is_signed_v<T>) {
          if (n.negative_value >= static_cast<std::int64_t>(std::numeric_limits<T>::min()))
            return static_cast<T>(n.negative_value);
        }
        break;
      case JsonNumber::Kind::Float:
        return std::unexpected(r.invalid_number_type(n, expecting()));
    }
    return std::unexpected(r.invalid_number_value(n, expecting()));
  }
};

template <>
struct JsonValueReader<double> {
  [[nodiscard]] static std::expected<double, JsonError> read(JsonReader& r) {
    KORVANE_PROTO_TRY(auto tok, r.peek());
    if (tok != JsonReader::Token::Number) return std::unexpected(r.unexpected_value("f64"));
    KORVANE_PROTO_TRY(JsonNumber n, r.read_number());
    switch (n.kind) {
      case JsonNumber::Kind::Unsigned: return static_cast<double>(n.unsigned_value);
      case JsonNumber::Kind::Negative: return static_cast<double>(n.negative_value);
      case JsonNumber::Kind::Float: break;
    }
    return n.float_value;
  }
};

template <>
struct JsonValueReader<std::string> {
  [[nodiscard]] static std::expected<std::string, JsonError> read(JsonReader& r) {
    KORVANE_PROTO_TRY(auto tok, r.peek());
    if (tok != JsonReader::Token::String) return std::unexpected(r.unexpected_value("a string"));
    return r.read_string();
  }
};

template <class U>
struct JsonValueReader<std::optional<U>> {
  [[nodiscard]] static std::expected<std::optional<U>, JsonError> read(JsonReader& r) {
    KORVANE_PROTO_TRY(auto tok, r.peek());
    if (tok == JsonReader::Token::Null) {
      KORVANE_PROTO_TRY_VOID(r.read_null());
      return std::optional<U>{};
    }
    KORVANE_PROTO_TRY(U value, JsonValueReader<U>::read(r));
    return std::optional<U>{std::move(value)};
  }
};

template <class U>
struct JsonValueReader<std::vector<U>> {
  [[nodiscard]] static std::expected<std::vector<U>, JsonError> read(JsonReader& r) {
    KORVANE_PROTO_TRY(auto tok, r.peek());
    if (tok != JsonReader::Token::Array) return std::unexpected(r.unexpected_value("a sequence"));
    KORVANE_PROTO_TRY_VOID(r.begin_array());
    std::vector<U> out;
    for (;;) {
      KORVANE_PROTO_TRY(bool more, r.next_element());
      if (!more) break;
      KORVANE_PROTO_TRY(U item, JsonValueReader<U>::read(r));
      out.push_back(std::move(item));
    }
    return out;
  }
};

namespace detail {
template <JsonRecordType T>
std::expected<T, JsonError> read_record(JsonReader& r);
}  // namespace detail

// Defined through a function template: clang 14 refuses an out-of-line member
// of a constrained partial specialisation.
template <JsonRecordType T>
struct JsonValueReader<T> {
  [[nodiscard]] static std::expected<T, JsonError> read(JsonReader& r) { return detail::read_record<T>(r); }
};

namespace detail {

template <class T, class M>
std::expected<void, JsonError> read_member(JsonReader& r, T& out, const JsonField<T, M>& f) {
  if constexpr (is_optional_v<M>) {
    KORVANE_PROTO_TRY(auto tok, r.peek());
    if (tok == JsonReader::Token::Null) {
      KORVANE_PROTO_TRY_VOID(r.read_null());
      out.*(f.member) = std::nullopt;
      return {};
    }
    KORVANE_PROTO_TRY(auto value, JsonValueReader<typename M::value_type>::read(r));
    out.*(f.member) = std::move(value);
  } else {
    KORVANE_PROTO_TRY(auto value, JsonValueReader<M>::read(r));
    out.*(f.member) = std::move(value);
  }
  return {};
}

}  // namespace detail

template <JsonRecordType T>
std::expected<T, JsonError> detail::read_record(JsonReader& r) {
  const auto& fields = JsonRecord<T>::fields;
  constexpr std::size_t kCount = std::tuple_size_v<std::remove_cvref_t<decltype(JsonRecord<T>::fields)>>;
  const std::string_view name = JsonRecord<T>::name;

  KORVANE_PROTO_TRY(auto tok, r.peek());
  if (tok != JsonReader::Token::Object) {
    std::string expected = "struct ";
    expected += name;
    return std::unexpected(r.unexpected_value(expected));
  }
  KORVANE_PROTO_TRY_VOID(r.begin_object());

  T out{};
  std::array<bool, kCount> seen{};
  for (;;) {
    KORVANE_PROTO_TRY(std::optional<std::string> key, r.next_key());
    if (!key) break;
    bool matched = false;
    std::expected<void, JsonError> status;
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      (void)((std::get<I>(fields).key == *key
                  ? (matched = true,
                     status = seen[I] ? std::expected<void, JsonError>(std::unexpect,
                                                                       r.member_error("duplicate field `" + *key + "`"))
                                      : detail::read_member(r, out, std::get<I>(fields)),
                     seen[I] = true, true)
                  : false) ||
             ...);
    }(std::make_index_sequence<kCount>{});
    if (!matched) status = r.skip_value();
    if (!status) return std::unexpected(std::move(status).error());
  }

  std::optional<std::string_view> missing;
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (void)(((!seen[I] && std::get<I>(fields).presence == Presence::Required) ? (missing = std::get<I>(fields).key, true)
                                                                              : false) ||
           ...);
  }(std::make_index_sequence<kCount>{});
  if (missing) return std::unexpected(r.error("missing field `" + std::string(*missing) + "`"));
  return out;
}

// Reads a whole document as T: its one value, then only whitespace.
template <class T>
[[nodiscard]] std::expected<T, JsonError> from_json(std::string_view text) {
  JsonReader r(text);
  KORVANE_PROTO_TRY(T value, JsonValueReader<T>::read(r));
  KORVANE_PROTO_TRY_VOID(r.finish());
  return value;
}

template <class T>
[[nodiscard]] std::expected<T, JsonError> from_json(std::span<const std::uint8_t> bytes) {
  return from_json<T>(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

}  // namespace korvane_proto::dto
