// SPDX-License-Identifier: Apache-2.0
#include <korvane_proto/dto/json_writer.hpp>

#include <charconv>
#include <cmath>

#include <korvane_proto/text/utf8.hpp>

namespace korvane_proto::dto {

// The key has already placed the comma, so its value takes none. Elsewhere a comma precedes each
// item but the first: in [1,2] the flag is true before 1 and false before 2. At top level the
// stack is empty and nothing is added.
void JsonWriter::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (!first_.empty()) {
    if (!first_.back()) out_.storage() += ',';
    first_.back() = false;
  }
}

void JsonWriter::begin_object() {
  before_value();
  out_.storage() += '{';
  first_.push_back(true);
}

void JsonWriter::end_object() {
  out_.storage() += '}';
  if (!first_.empty()) first_.pop_back();
}

void JsonWriter::begin_array() {
  before_value();
  out_.storage() += '[';
  first_.push_back(true);
}

void JsonWriter::end_array() {
  out_.storage() += ']';
  if (!first_.empty()) first_.pop_back();
}

void JsonWriter::key(std::string_view name) {
  before_value();
  append_string(name);
  out_.storage() += ':';
  // Set last, since before_value above would otherwise clear it and the value would get a comma.
  after_key_ = true;
}

void JsonWriter::null() {
  before_value();
  out_.storage() += "null";
}

void JsonWriter::boolean(bool v) {
  before_value();
  out_.storage() += v ? "true" : "false";
}

void JsonWriter::integer(std::int64_t v) {
  before_value();
  char buf[24];
  // The longest 64-bit value, -9223372036854775808, takes 20 characters, so the conversion cannot
  // run out of room.
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.storage().append(buf, r.ptr);
}

void JsonWriter::unsigned_integer(std::uint64_t v) {
  before_value();
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.storage().append(buf, r.ptr);
}

void JsonWriter::number(double v) {
  before_value();
  if (!std::isfinite(v)) {
    out_.storage() += "null";
    return;
  }
  char buf[40];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  std::string_view text(buf, static_cast<std::size_t>(r.ptr - buf));
  // "1e+20" -> "1e20", "1e-07" -> "1e-7"; a whole number keeps a ".0" so it
  // reads back as a float.
  std::string out;
  const std::size_t e = text.find('e');
  if (e == std::string_view::npos) {
    out = text;
    if (out.find('.') == std::string::npos) out += ".0";
  } else {
    out = text.substr(0, e + 1);
    std::string_view exp = text.substr(e + 1);
    if (!exp.empty() && exp[0] == '+') exp.remove_prefix(1);
    if (!exp.empty() && exp[0] == '-') {
      out += '-';
      exp.remove_prefix(1);
    }
    while (exp.size() > 1 && exp[0] == '0') exp.remove_prefix(1);
    out += exp;
  }
  out_.storage() += out;
}

void JsonWriter::string(std::string_view v) {
  before_value();
  append_string(v);
}

void JsonWriter::append_string(std::string_view v) {
  if (!error_) {
    // Only the first fault is kept. The bytes are still written below, but finish_secret discards
    // them.
    if (const std::size_t bad = text::first_invalid_utf8(v); bad != std::string_view::npos)
      error_ = JsonError{"invalid UTF-8 in string at byte " + std::to_string(bad)};
  }
  static constexpr char kHex[] = "0123456789abcdef";
  auto& s = out_.storage();
  s += '"';
  // Start of the plain bytes not yet copied. For a"b the quote at index 1 flushes a, run becomes
  // 2, and the append after the loop adds b.
  std::size_t run = 0;
  for (std::size_t i = 0; i < v.size(); ++i) {
    const auto c = static_cast<unsigned char>(v[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    s.append(v.data() + run, i - run);
    run = i + 1;
    switch (c) {
      case '"': s += "\\\""; break;
      case '\\': s += "\\\\"; break;
      case '\b': s += "\\b"; break;
      case '\f': s += "\\f"; break;
      case '\n': s += "\\n"; break;
      case '\r': s += "\\r"; break;
      case '\t': s += "\\t"; break;
      default:
        s += "\\u00";
        s += kHex[c >> 4];
        s += kHex[c & 0xF];
    }
  }
  s.append(v.data() + run, v.size() - run);
  s += '"';
}

std::expected<std::string, JsonError> JsonWriter::finish() {
  auto secret = finish_secret();
  if (!secret) return std::unexpected(std::move(secret).error());
  return std::string(secret->view());
}

std::expected<crypto::SecretString, JsonError> JsonWriter::finish_secret() {
  first_.clear();
  after_key_ = false;
  if (error_) {
    out_.clear();
    // Moved out before the reset, which destroys the stored error.
    JsonError e = std::move(*error_);
    error_.reset();
    return std::unexpected(std::move(e));
  }
  crypto::SecretString out = std::move(out_);
  // Gives the next document a new buffer instead of relying on what the move left behind.
  out_ = crypto::SecretString();
  return out;
}

}  // namespace korvane_proto::dto
