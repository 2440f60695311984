// The library's own JSON tokenizer. nlohmann::json's SAX interface was the
// first choice, but it reports every syntax fault as one exception id with a
// formatted English message and gives its events no positions, so the fixed
// fault texts and " at line L column C" suffixes of the reading rules could
// only be recovered by parsing its messages. RapidJSON's iterative reader has
// positions but coarser error codes (one code for an object cut off at the end
// of input and for a wrong byte after a member, where the rules tell "EOF while
// parsing an object" from "expected `,` or `}`"), so it would need as much
// bookkeeping around it as a tokenizer needs inside. A pull tokenizer of
// RFC 8259 is small enough to own outright.
//
// Positions: line counts line feeds from 1; column counts the bytes of the
// current line up to and including the byte at fault (0 at the start of a
// line, as for an empty document).
#include <korvane_proto/dto/json_reader.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <system_error>

namespace korvane_proto::dto {
namespace {

constexpr std::string_view kEofValue = "EOF while parsing a value";
constexpr std::string_view kEofObject = "EOF while parsing an object";
constexpr std::string_view kEofList = "EOF while parsing a list";
constexpr std::string_view kEofString = "EOF while parsing a string";

bool is_ws(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }

void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Length of the well-formed UTF-8 sequence at s[0..] (RFC 3629: no overlong
// forms, no surrogates, at most U+10FFFF), or 0. `bad` is the index of the
// first byte that makes it ill-formed.
std::size_t utf8_sequence(std::string_view s, std::size_t& bad) {
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char c = b(0);
  std::size_t len;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) len = 2;
  else if (c == 0xE0) len = 3, lo = 0xA0;
  else if (c == 0xED) len = 3, hi = 0x9F;
  else if (c >= 0xE1 && c <= 0xEF) len = 3;
  else if (c == 0xF0) len = 4, lo = 0x90;
  else if (c >= 0xF1 && c <= 0xF3) len = 4;
  else if (c == 0xF4) len = 4, hi = 0x8F;
  else {
    bad = 0;
    return 0;
  }
  for (std::size_t i = 1; i < len; ++i) {
    if (i >= s.size()) {
      bad = i;
      return 0;
    }
    const unsigned char lim_lo = i == 1 ? lo : 0x80, lim_hi = i == 1 ? hi : 0xBF;
    if (b(i) < lim_lo || b(i) > lim_hi) {
      bad = i;
      return 0;
    }
  }
  return len;
}

// Shortest round-trip text of a finite double in the style of Rust's ryu
// crate: "1.5", "100.0", "1e16", "1.8446744073709552e19", "0.001", "1e-7".
std::string format_float(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  std::string out;
  if (!sci.empty() && sci[0] == '-') {
    out.push_back('-');
    sci.remove_prefix(1);
  }
  const std::size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e))
    if (c != '.') digits.push_back(c);
  int exp10 = 0;
  std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exp10);
  if (digits == "0") return out + "0.0";
  const int length = static_cast<int>(digits.size());
  const int kk = exp10 + 1;  // position of the decimal point
  const int k = kk - length;
  if (k >= 0 && kk <= 16) {
    out += digits;
    out.append(static_cast<std::size_t>(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= 16) {
    out += digits.substr(0, static_cast<std::size_t>(kk));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(kk));
  } else if (kk > -5 && kk <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += digits;
  } else {
    out += digits[0];
    if (length > 1) {
      out += '.';
      out += digits.substr(1);
    }
    out += 'e';
    out += std::to_string(kk - 1);
  }
  return out;
}

}  // namespace

JsonError JsonReader::error_at(std::size_t index, std::string_view message) const {
  index = std::min(index, text_.size());
  std::size_t line = 1, line_start = 0;
  for (std::size_t i = 0; i < index; ++i) {
    if (text_[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  std::string m(message);
  m += " at line " + std::to_string(line) + " column " + std::to_string(index - line_start);
  return JsonError{std::move(m)};
}

JsonError JsonReader::error(std::string_view message) const { return error_at(pos_, message); }

// A fault at the byte not yet consumed.
JsonError JsonReader::peek_error(std::string_view message) const { return error_at(pos_ + 1, message); }

void JsonReader::skip_ws() noexcept {
  while (!at_end() && is_ws(cur())) ++pos_;
}

std::expected<void, JsonError> JsonReader::before_value() {
  if (stack_.empty() || stack_.back() != State::ObjectKey) return {};
  skip_ws();
  if (at_end()) return std::unexpected(error(kEofObject));
  if (cur() != ':') return std::unexpected(peek_error("expected `:`"));
  ++pos_;
  stack_.back() = State::ObjectValue;
  return {};
}

std::expected<JsonReader::Token, JsonError> JsonReader::peek() {
  KV_TRY_VOID(before_value());
  skip_ws();
  if (at_end()) return std::unexpected(error(kEofValue));
  switch (cur()) {
    case 'n': return Token::Null;
    case 't':
    case 'f': return Token::Bool;
    case '"': return Token::String;
    case '[': return Token::Array;
    case '{': return Token::Object;
    case '-': return Token::Number;
    default:
      if (is_digit(cur())) return Token::Number;
      return std::unexpected(peek_error("expected value"));
  }
}

std::expected<void, JsonError> JsonReader::read_ident(std::string_view rest) {
  for (char c : rest) {
    if (at_end()) return std::unexpected(error(kEofValue));
    ++pos_;
    if (text_[pos_ - 1] != c) return std::unexpected(error("expected ident"));
  }
  return {};
}

std::expected<void, JsonError> JsonReader::read_null() {
  KV_TRY(Token tok, peek());
  if (tok != Token::Null) return std::unexpected(unexpected_value("unit"));
  ++pos_;
  return read_ident("ull");
}

std::expected<bool, JsonError> JsonReader::read_bool() {
  KV_TRY(Token tok, peek());
  if (tok != Token::Bool) return std::unexpected(unexpected_value("a boolean"));
  const bool value = cur() == 't';
  ++pos_;
  KV_TRY_VOID(read_ident(value ? "rue" : "alse"));
  return value;
}

std::expected<JsonNumber, JsonError> JsonReader::read_number() {
  KV_TRY(Token tok, peek());
  if (tok != Token::Number) return std::unexpected(unexpected_value("a number"));
  const std::size_t start = pos_;
  const bool negative = cur() == '-';
  if (negative) ++pos_;

  // Integer part: "0" or a non-zero digit followed by digits.
  if (at_end()) return std::unexpected(error(kEofValue));
  const std::size_t int_start = pos_;
  if (cur() == '0') {
    ++pos_;
    if (!at_end() && is_digit(cur())) return std::unexpected(peek_error("invalid number"));
  } else if (is_digit(cur())) {
    while (!at_end() && is_digit(cur())) ++pos_;
  } else {
    return std::unexpected(peek_error("invalid number"));
  }
  const std::size_t int_end = pos_;

  bool is_float = false;
  std::size_t frac_start = pos_, frac_end = pos_;
  if (!at_end() && cur() == '.') {
    is_float = true;
    ++pos_;
    if (at_end()) return std::unexpected(error(kEofValue));
    if (!is_digit(cur())) return std::unexpected(peek_error("invalid number"));
    frac_start = pos_;
    while (!at_end() && is_digit(cur())) ++pos_;
    frac_end = pos_;
  }
  long long exp10 = 0;
  if (!at_end() && (cur() == 'e' || cur() == 'E')) {
    is_float = true;
    ++pos_;
    bool exp_negative = false;
    if (!at_end() && (cur() == '+' || cur() == '-')) {
      exp_negative = cur() == '-';
      ++pos_;
    }
    if (at_end()) return std::unexpected(error(kEofValue));
    if (!is_digit(cur())) return std::unexpected(peek_error("invalid number"));
    while (!at_end() && is_digit(cur())) {
      if (exp10 < 1'000'000'000) exp10 = exp10 * 10 + (cur() - '0');
      ++pos_;
    }
    if (exp_negative) exp10 = -exp10;
  }

  JsonNumber n;
  if (!is_float) {
    std::uint64_t magnitude = 0;
    const auto r = std::from_chars(text_.data() + int_start, text_.data() + int_end, magnitude);
    if (r.ec == std::errc{}) {
      if (!negative) {
        n.kind = JsonNumber::Kind::Unsigned;
        n.unsigned_value = magnitude;
        return n;
      }
      constexpr std::uint64_t kMinMagnitude = std::uint64_t{1} << 63;
      if (magnitude != 0 && magnitude <= kMinMagnitude) {
        n.kind = JsonNumber::Kind::Negative;
        n.negative_value = magnitude == kMinMagnitude ? std::numeric_limits<std::int64_t>::min()
                                                      : -static_cast<std::int64_t>(magnitude);
        return n;
      }
      // "-0" and integers below -2^63 are read as floating point, as are
      // integers beyond 2^64 - 1 below.
    }
  }

  double value = 0.0;
  const auto r = std::from_chars(text_.data() + start, text_.data() + pos_, value);
  if (r.ec == std::errc::result_out_of_range) {
    // Overflow or underflow: find the decimal exponent of the leading digit.
    std::string digits(text_.substr(int_start, int_end - int_start));
    digits.append(text_.substr(frac_start, frac_end - frac_start));
    const std::size_t lead = digits.find_first_not_of('0');
    const long long lead_exp =
        lead == std::string::npos ? -1 : static_cast<long long>(int_end - int_start) - 1 - static_cast<long long>(lead) + exp10;
    if (lead_exp >= 0) return std::unexpected(error("number out of range"));
    value = negative ? -0.0 : 0.0;
  } else if (r.ec != std::errc{} || r.ptr != text_.data() + pos_) {
    return std::unexpected(error("invalid number"));
  }
  if (!std::isfinite(value)) return std::unexpected(error("number out of range"));
  n.kind = JsonNumber::Kind::Float;
  n.float_value = value;
  return n;
}

std::expected<std::uint32_t, JsonError> JsonReader::hex_escape() {
  std::uint32_t v = 0;
  for (int i = 0; i < 4; ++i) {
    if (at_end()) return std::unexpected(error(kEofString));
    const unsigned char c = cur();
    ++pos_;
    std::uint32_t d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
    else return std::unexpected(error("invalid escape"));
    v = v * 16 + d;
  }
  return v;
}

// At the opening quote; reads through the closing quote. `out` may be null
// (the text is validated but not kept).
std::expected<void, JsonError> JsonReader::scan_string(std::string* out) {
  ++pos_;
  for (;;) {
    const std::size_t run = pos_;
    while (!at_end() && cur() >= 0x20 && cur() < 0x80 && cur() != '"' && cur() != '\\') ++pos_;
    if (out) out->append(text_.substr(run, pos_ - run));
    if (at_end()) return std::unexpected(error(kEofString));
    const unsigned char c = cur();
    if (c == '"') {
      ++pos_;
      return {};
    }
    if (c < 0x20) {
      ++pos_;
      return std::unexpected(error("control character (\\u0000-\\u001F) found while parsing a string"));
    }
    if (c >= 0x80) {
      std::size_t bad = 0;
      const std::size_t len = utf8_sequence(text_.substr(pos_), bad);
      if (len == 0) {
        if (pos_ + bad >= text_.size()) {
          pos_ = text_.size();
          return std::unexpected(error(kEofString));
        }
        pos_ += bad + 1;
        return std::unexpected(error("invalid unicode code point"));
      }
      if (out) out->append(text_.substr(pos_, len));
      pos_ += len;
      continue;
    }
    // Escape.
    ++pos_;
    if (at_end()) return std::unexpected(error(kEofString));
    const unsigned char e = cur();
    ++pos_;
    char simple = 0;
    switch (e) {
      case '"': simple = '"'; break;
      case '\\': simple = '\\'; break;
      case '/': simple = '/'; break;
      case 'b': simple = '\b'; break;
      case 'f': simple = '\f'; break;
      case 'n': simple = '\n'; break;
      case 'r': simple = '\r'; break;
      case 't': simple = '\t'; break;
      case 'u': break;
      default: return std::unexpected(error("invalid escape"));
    }
    if (simple) {
      if (out) out->push_back(simple);
      continue;
    }
    KV_TRY(std::uint32_t cp, hex_escape());
    if (cp >= 0xDC00 && cp <= 0xDFFF) return std::unexpected(error("lone leading surrogate in hex escape"));
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      // A leading surrogate must be followed by an escaped trailing one.
      for (char want : {'\\', 'u'}) {
        if (at_end()) return std::unexpected(error(kEofString));
        ++pos_;
        if (text_[pos_ - 1] != want) return std::unexpected(error("unexpected end of hex escape"));
      }
      KV_TRY(std::uint32_t low, hex_escape());
      if (low < 0xDC00 || low > 0xDFFF) return std::unexpected(error("lone leading surrogate in hex escape"));
      cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
    }
    if (out) append_utf8(*out, cp);
  }
}

std::expected<std::string, JsonError> JsonReader::read_string() {
  KV_TRY(Token tok, peek());
  if (tok != Token::String) return std::unexpected(unexpected_value("a string"));
  std::string out;
  KV_TRY_VOID(scan_string(&out));
  return out;
}

std::expected<void, JsonError> JsonReader::enter(char open, State state) {
  KV_TRY(Token tok, peek());
  const Token want = open == '{' ? Token::Object : Token::Array;
  if (tok != want) return std::unexpected(unexpected_value(open == '{' ? "a map" : "a sequence"));
  if (stack_.size() + 1 >= kMaxDepth) return std::unexpected(peek_error("recursion limit exceeded"));
  ++pos_;
  stack_.push_back(state);
  return {};
}

std::expected<void, JsonError> JsonReader::begin_object() { return enter('{', State::ObjectStart); }
std::expected<void, JsonError> JsonReader::begin_array() { return enter('[', State::ArrayStart); }

std::expected<std::optional<std::string>, JsonError> JsonReader::next_key() {
  if (stack_.empty()) return std::unexpected(error("not inside an object"));
  if (stack_.back() == State::ObjectKey) KV_TRY_VOID(skip_value());  // value left unread
  const State state = stack_.back();
  if (state != State::ObjectStart && state != State::ObjectValue)
    return std::unexpected(error("not inside an object"));
  skip_ws();
  if (at_end()) return std::unexpected(error(kEofObject));
  if (state == State::ObjectValue) {
    if (cur() == ',') {
      ++pos_;
      skip_ws();
      if (at_end()) return std::unexpected(error(kEofObject));
      if (cur() == '}') return std::unexpected(peek_error("trailing comma"));
      if (cur() != '"') return std::unexpected(peek_error("key must be a string"));
    } else if (cur() != '}') {
      return std::unexpected(peek_error("expected `,` or `}`"));
    }
  } else if (cur() != '"' && cur() != '}') {
    return std::unexpected(peek_error("key must be a string"));
  }
  if (cur() == '}') {
    ++pos_;
    stack_.pop_back();
    return std::optional<std::string>{};
  }
  std::string key;
  KV_TRY_VOID(scan_string(&key));
  stack_.back() = State::ObjectKey;
  return std::optional<std::string>{std::move(key)};
}

std::expected<bool, JsonError> JsonReader::next_element() {
  if (stack_.empty() || (stack_.back() != State::ArrayStart && stack_.back() != State::ArrayValue))
    return std::unexpected(error("not inside an array"));
  const State state = stack_.back();
  skip_ws();
  if (at_end()) return std::unexpected(error(kEofList));
  if (cur() == ']') {
    ++pos_;
    stack_.pop_back();
    return false;
  }
  if (state == State::ArrayValue) {
    if (cur() != ',') return std::unexpected(peek_error("expected `,` or `]`"));
    ++pos_;
    skip_ws();
    if (!at_end() && cur() == ']') return std::unexpected(peek_error("trailing comma"));
  }
  stack_.back() = State::ArrayValue;
  return true;
}

std::expected<void, JsonError> JsonReader::skip_value() {
  const std::size_t base = stack_.size();
  bool need_value = true;
  for (;;) {
    if (need_value) {
      KV_TRY(Token tok, peek());
      switch (tok) {
        case Token::Object: KV_TRY_VOID(begin_object()); break;
        case Token::Array: KV_TRY_VOID(begin_array()); break;
        case Token::String: KV_TRY_VOID(scan_string(nullptr)); break;
        case Token::Number: KV_TRY_VOID(read_number()); break;
        case Token::Bool: KV_TRY_VOID(read_bool()); break;
        case Token::Null: KV_TRY_VOID(read_null()); break;
      }
      need_value = false;
    }
    if (stack_.size() <= base) return {};
    if (stack_.back() == State::ArrayStart || stack_.back() == State::ArrayValue) {
      KV_TRY(bool more, next_element());
      need_value = more;
    } else {
      KV_TRY(std::optional<std::string> key, next_key());
      need_value = key.has_value();
    }
  }
}

std::expected<void, JsonError> JsonReader::finish() {
  skip_ws();
  if (!at_end()) return std::unexpected(peek_error("trailing characters"));
  return {};
}

JsonError JsonReader::unexpected_value(std::string_view expected) {
  auto tok = peek();
  if (!tok) return std::move(tok).error();
  std::string found;
  switch (*tok) {
    case Token::Object: found = "map"; break;
    case Token::Array: found = "sequence"; break;
    case Token::Null: {
      ++pos_;
      if (auto r = read_ident("ull"); !r) return std::move(r).error();
      found = "null";
      break;
    }
    case Token::Bool: {
      const bool value = cur() == 't';
      ++pos_;
      if (auto r = read_ident(value ? "rue" : "alse"); !r) return std::move(r).error();
      found = value ? "boolean `true`" : "boolean `false`";
      break;
    }
    case Token::Number: {
      auto n = read_number();
      if (!n) return std::move(n).error();
      found = describe(*n);
      break;
    }
    case Token::String: {
      std::string s;
      if (auto r = scan_string(&s); !r) return std::move(r).error();
      found = describe_string(s);
      break;
    }
  }
  return error("invalid type: " + found + ", expected " + std::string(expected));
}

JsonError JsonReader::invalid_number_value(const JsonNumber& n, std::string_view expected) const {
  return error("invalid value: " + describe(n) + ", expected " + std::string(expected));
}

JsonError JsonReader::invalid_number_type(const JsonNumber& n, std::string_view expected) const {
  return error("invalid type: " + describe(n) + ", expected " + std::string(expected));
}

std::string JsonReader::describe(const JsonNumber& n) {
  switch (n.kind) {
    case JsonNumber::Kind::Unsigned: return "integer `" + std::to_string(n.unsigned_value) + "`";
    case JsonNumber::Kind::Negative: return "integer `" + std::to_string(n.negative_value) + "`";
    case JsonNumber::Kind::Float: break;
  }
  return "floating point `" + format_float(n.float_value) + "`";
}

// A quoted, escaped form of the text (as Rust's debug form of a string).
std::string JsonReader::describe_string(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "string \"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += "\\u{";
          if (c >= 0x10) out += kHex[c >> 4];
          out += kHex[c & 0xF];
          out += '}';
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out += '"';
  return out;
}

}  // namespace korvane_proto::dto
