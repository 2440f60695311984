// SPDX-License-Identifier: Apache-2.0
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
// Fault texts, which fault wins and where it is placed follow serde_json
// reading derived records from bytes, the reader the rest of the product
// reads these documents with, so that both sides refuse a document with the
// same message. Where a rule below looks arbitrary (a skipped value and a read
// one placing the same fault differently), that is the reason.
//
// Positions: line counts line feeds from 1; column counts the bytes of the
// current line before the position (0 at the start of a line, as for an empty
// document). Most faults are placed after the byte that shows them.
#include <korvane_proto/dto/json_reader.hpp>
#include <korvane_proto/result.hpp>

#include "dto/debug_text.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <system_error>

namespace korvane_proto::dto {
namespace {

constexpr std::string_view kEofValue = "EOF while parsing a value";
constexpr std::string_view kEofObject = "EOF while parsing an object";
constexpr std::string_view kEofList = "EOF while parsing a list";
constexpr std::string_view kEofString = "EOF while parsing a string";
constexpr std::string_view kInvalidNumber = "invalid number";
constexpr std::string_view kOutOfRange = "number out of range";
constexpr std::string_view kLoneSurrogate = "lone leading surrogate in hex escape";
constexpr std::string_view kEndOfHexEscape = "unexpected end of hex escape";
constexpr std::string_view kRecursion = "recursion limit exceeded";

bool is_ws(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }

template <class Text>
void append_utf8(Text& out, std::uint32_t cp) {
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

// Length of the well-formed UTF-8 sequence at the start of `s` (RFC 3629:
// no overlong forms, no surrogates, at most U+10FFFF), or 0.
std::size_t utf8_sequence(std::string_view s) {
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
  else return 0;
  if (s.size() < len) return 0;
  if (b(1) < lo || b(1) > hi) return 0;
  for (std::size_t i = 2; i < len; ++i)
    if (b(i) < 0x80 || b(i) > 0xBF) return 0;
  return len;
}

// Bytes that stand for themselves inside a string: printable ASCII but the
// quote and the backslash.
constexpr std::array<bool, 256> kPlainByte = [] {
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x80; ++c) t[static_cast<std::size_t>(c)] = c != '"' && c != '\\';
  return t;
}();

// The end of the run of plain bytes of `s` from `pos`: eight bytes at a time
// while a whole word is plain, then byte by byte. A word holds a byte to stop
// at when one has the high bit set, is below 0x20, or is a quote or a
// backslash; the borrow tests below are exact for "any byte".
std::size_t plain_run_end(std::string_view s, std::size_t pos) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHighs = 0x8080808080808080ULL;
  const auto has_zero_byte = [](std::uint64_t v) { return (v - kOnes) & ~v & kHighs; };
  while (s.size() - pos >= 8) {
    std::uint64_t w = 0;
    std::memcpy(&w, s.data() + pos, 8);
    const std::uint64_t stop = (w & kHighs) | ((w - kOnes * 0x20) & ~w & kHighs) |
                               has_zero_byte(w ^ (kOnes * '"')) | has_zero_byte(w ^ (kOnes * '\\'));
    if (stop != 0) break;
    pos += 8;
  }
  while (pos < s.size() && kPlainByte[static_cast<unsigned char>(s[pos])]) ++pos;
  return pos;
}

int hex_digit(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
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

#include "debug_escape_table.inc"

bool detail::debug_escaped(std::uint32_t cp) noexcept {
  std::size_t runs;
  if (cp < 0x10000) {
    runs = static_cast<std::size_t>(std::upper_bound(std::begin(kDebugEscapeRunsBmp), std::end(kDebugEscapeRunsBmp), cp) -
                                    std::begin(kDebugEscapeRunsBmp));
  } else {
    runs = std::size(kDebugEscapeRunsBmp) +
           static_cast<std::size_t>(std::upper_bound(std::begin(kDebugEscapeRunsSupplementary),
                                                     std::end(kDebugEscapeRunsSupplementary), cp) -
                                    std::begin(kDebugEscapeRunsSupplementary));
  }
  return runs % 2 == 1;
}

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

// Where the enclosing container would be closed next: after the whitespace,
// and after a `}` of an object, or a `]` of an array, or a `,` of an array and
// the whitespace behind it.
JsonError JsonReader::member_error(std::string_view message) const {
  std::size_t i = pos_;
  const auto ws = [&] {
    while (i < text_.size() && is_ws(static_cast<unsigned char>(text_[i]))) ++i;
  };
  ws();
  if (!stack_.empty() && i < text_.size()) {
    const bool in_array = stack_.back() == State::ArrayStart || stack_.back() == State::ArrayValue;
    if (text_[i] == (in_array ? ']' : '}')) {
      ++i;
    } else if (in_array && text_[i] == ',') {
      ++i;
      ws();
    }
  }
  return error_at(i, message);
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
  // Most numbers are short non-negative integers: up to 19 digits always fit.
  std::size_t i = pos_;
  std::uint64_t value = 0;
  if (text_[i] == '0') {
    ++i;
  } else {
    const std::size_t limit = std::min(text_.size(), i + 19);
    for (; i < limit && is_digit(static_cast<unsigned char>(text_[i])); ++i)
      value = value * 10 + static_cast<std::uint64_t>(text_[i] - '0');
  }
  if (i > pos_ && (i == text_.size() || (!is_digit(static_cast<unsigned char>(text_[i])) && text_[i] != '.' &&
                                         text_[i] != 'e' && text_[i] != 'E'))) {
    pos_ = i;
    JsonNumber n;
    n.unsigned_value = value;
    return n;
  }
  return scan_number(false);
}

// At the first byte of a number. A number cut off by the end of the input is
// "EOF while parsing a value" when read and "invalid number" when skipped
// (both at the end); every other fault and position is the same.
std::expected<JsonNumber, JsonError> JsonReader::scan_number(bool skipping) {
  const std::string_view cut_off = skipping ? kInvalidNumber : kEofValue;
  const std::size_t start = pos_;
  const bool negative = cur() == '-';
  if (negative) ++pos_;

  // Integer part: "0" or a non-zero digit followed by digits.
  if (at_end()) return std::unexpected(error(cut_off));
  const std::size_t int_start = pos_;
  if (cur() == '0') {
    ++pos_;
    if (!at_end() && is_digit(cur())) return std::unexpected(peek_error(kInvalidNumber));
  } else if (is_digit(cur())) {
    while (!at_end() && is_digit(cur())) ++pos_;
  } else {
    return std::unexpected(peek_error(kInvalidNumber));
  }
  const std::size_t int_end = pos_;

  bool is_float = false;
  std::size_t frac_start = pos_, frac_end = pos_;
  if (!at_end() && cur() == '.') {
    is_float = true;
    ++pos_;
    if (at_end()) return std::unexpected(error(cut_off));
    if (!is_digit(cur())) return std::unexpected(peek_error(kInvalidNumber));
    frac_start = pos_;
    while (!at_end() && is_digit(cur())) ++pos_;
    frac_end = pos_;
  }
  const auto zero_significand = [&] {
    const auto zero = [](char c) { return c == '0'; };
    return std::all_of(text_.begin() + static_cast<std::ptrdiff_t>(int_start),
                       text_.begin() + static_cast<std::ptrdiff_t>(int_end), zero) &&
           std::all_of(text_.begin() + static_cast<std::ptrdiff_t>(frac_start),
                       text_.begin() + static_cast<std::ptrdiff_t>(frac_end), zero);
  };
  long long exp10 = 0;
  if (!at_end() && (cur() == 'e' || cur() == 'E')) {
    is_float = true;
    ++pos_;
    bool exp_negative = false;
    if (!at_end() && (cur() == '+' || cur() == '-')) {
      exp_negative = cur() == '-';
      ++pos_;
    }
    if (at_end()) return std::unexpected(error(cut_off));
    if (!is_digit(cur())) return std::unexpected(peek_error(kInvalidNumber));
    while (!at_end() && is_digit(cur())) {
      exp10 = exp10 * 10 + (cur() - '0');
      ++pos_;
      if (exp10 > std::numeric_limits<std::int32_t>::max()) {
        // An exponent beyond 32 bits: infinite unless the value is zero or
        // the exponent negative, told at the digit that overflows.
        if (!exp_negative && !zero_significand()) return std::unexpected(error(kOutOfRange));
        while (!at_end() && is_digit(cur())) ++pos_;
        JsonNumber zero;
        zero.kind = JsonNumber::Kind::Float;
        zero.float_value = negative ? -0.0 : 0.0;
        return zero;
      }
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
    if (lead_exp >= 0) return std::unexpected(error(kOutOfRange));
    value = negative ? -0.0 : 0.0;
  } else if (r.ec != std::errc{} || r.ptr != text_.data() + pos_) {
    return std::unexpected(error(kInvalidNumber));
  }
  if (!std::isfinite(value)) return std::unexpected(error(kOutOfRange));
  n.kind = JsonNumber::Kind::Float;
  n.float_value = value;
  return n;
}

// Four hex digits after "\u". Fewer than four bytes left is the end of the
// input, whatever they are.
std::expected<std::uint32_t, JsonError> JsonReader::hex_escape() {
  if (text_.size() - pos_ < 4) {
    pos_ = text_.size();
    return std::unexpected(error(kEofString));
  }
  std::uint32_t v = 0;
  for (int i = 0; i < 4; ++i) {
    const int d = hex_digit(cur());
    ++pos_;
    if (d < 0) return std::unexpected(error("invalid escape"));
    v = v * 16 + static_cast<std::uint32_t>(d);
  }
  return v;
}

// At the opening quote; reads through the closing quote. With `out` the
// string is read and its text kept; without, it is skipped. Both refuse the
// same strings, but the order and places differ: a read string stops at a
// control character (told after it) or at an unpaired surrogate escape; a
// skipped one stops at a control character (told at it), and its unpaired
// surrogates wait for the closing quote so that a fault of the string's own
// syntax is told first. Ill-formed UTF-8 is told after the closing quote in
// both.
template <class Text>
std::expected<void, JsonError> JsonReader::scan_string(Text* out) {
  ++pos_;
  // Most strings are plain printable ASCII up to the closing quote.
  const std::size_t start = pos_;
  pos_ = plain_run_end(text_, pos_);
  if (!at_end() && cur() == '"') {
    if (out) out->append(text_.substr(start, pos_ - start));
    ++pos_;
    return {};
  }
  return scan_string_rest(out, start);
}

// The general case of scan_string, from `start` (just after the opening
// quote), with the bytes up to pos_ known to be plain.
template <class Text>
std::expected<void, JsonError> JsonReader::scan_string_rest(Text* out, std::size_t start) {
  const bool keep = out != nullptr;
  if (keep) out->append(text_.substr(start, pos_ - start));
  bool bad_utf8 = false;
  std::size_t surrogate_fault = std::string_view::npos;
  std::string_view surrogate_message;
  const auto note_surrogate_fault = [&](std::size_t at, std::string_view message) {
    if (surrogate_fault == std::string_view::npos) {
      surrogate_fault = at;
      surrogate_message = message;
    }
  };
  for (;;) {
    const std::size_t run = pos_;
    pos_ = plain_run_end(text_, pos_);
    if (keep) out->append(text_.substr(run, pos_ - run));
    if (at_end()) return std::unexpected(error(kEofString));
    const unsigned char c = cur();
    if (c == '"') {
      ++pos_;
      if (surrogate_fault != std::string_view::npos) return std::unexpected(error_at(surrogate_fault, surrogate_message));
      if (bad_utf8) return std::unexpected(error("invalid unicode code point"));
      return {};
    }
    if (c < 0x20) {
      if (keep) ++pos_;
      return std::unexpected(error("control character (\\u0000-\\u001F) found while parsing a string"));
    }
    if (c >= 0x80) {
      const std::size_t len = utf8_sequence(text_.substr(pos_));
      if (len == 0) {
        bad_utf8 = true;
        ++pos_;
        continue;
      }
      if (keep) out->append(text_.substr(pos_, len));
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
      if (keep) out->push_back(simple);
      continue;
    }
    KV_TRY(std::uint32_t cp, hex_escape());
    if (cp < 0xD800 || cp > 0xDFFF) {
      if (keep) append_utf8(*out, cp);
      continue;
    }
    if (!keep) {
      // Skipped: consume a well-formed pair whole; note the first unpaired
      // surrogate where reading would have stopped, and go on as for any
      // other escape.
      const std::size_t p = pos_;
      if (cp >= 0xDC00) {
        note_surrogate_fault(p, kLoneSurrogate);
      } else if (p < text_.size()) {
        if (text_[p] != '\\') {
          note_surrogate_fault(p + 1, kEndOfHexEscape);
        } else if (p + 1 < text_.size()) {
          if (text_[p + 1] != 'u') {
            note_surrogate_fault(p + 2, kEndOfHexEscape);
          } else if (text_.size() - p >= 6) {
            std::uint32_t low = 0;
            bool hex = true;
            for (std::size_t i = p + 2; i < p + 6 && hex; ++i) {
              const int d = hex_digit(static_cast<unsigned char>(text_[i]));
              hex = d >= 0;
              low = low * 16 + static_cast<std::uint32_t>(d);
            }
            if (hex) {
              if (low >= 0xDC00 && low <= 0xDFFF) pos_ = p + 6;
              else note_surrogate_fault(p + 6, kLoneSurrogate);
            }
          }
        }
      }
      continue;
    }
    if (cp >= 0xDC00) return std::unexpected(error(kLoneSurrogate));
    // A leading surrogate must be followed by an escaped trailing one.
    for (char want : {'\\', 'u'}) {
      if (at_end()) return std::unexpected(error(kEofString));
      ++pos_;
      if (text_[pos_ - 1] != want) return std::unexpected(error(kEndOfHexEscape));
    }
    KV_TRY(std::uint32_t low, hex_escape());
    if (low < 0xDC00 || low > 0xDFFF) return std::unexpected(error(kLoneSurrogate));
    append_utf8(*out, 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00));
  }
}

std::expected<std::string, JsonError> JsonReader::read_string() {
  KV_TRY(Token tok, peek());
  if (tok != Token::String) return std::unexpected(unexpected_value("a string"));
  std::string out;
  KV_TRY_VOID(scan_string(&out));
  return out;
}

std::expected<crypto::SecretString, JsonError> JsonReader::read_secret_string() {
  KV_TRY(Token tok, peek());
  if (tok != Token::String) return std::unexpected(unexpected_value("a string"));
  // Every piece goes straight into the wiping buffer; a fault part-way drops it wiped.
  crypto::SecretString out;
  // Past the in-object buffer at once, so that no piece stays behind in it
  // when the text grows onto the heap.
  out.storage().reserve(32);
  KV_TRY_VOID(scan_string(&out.storage()));
  return out;
}

JsonReader JsonReader::fork() const noexcept {
  JsonReader r(text_);
  r.pos_ = pos_;
  return r;
}

std::expected<void, JsonError> JsonReader::enter(char open, State state) {
  KV_TRY(Token tok, peek());
  const Token want = open == '{' ? Token::Object : Token::Array;
  if (tok != want) return std::unexpected(unexpected_value(open == '{' ? "a map" : "a sequence"));
  if (stack_.size() + 1 >= kMaxDepth) return std::unexpected(peek_error(kRecursion));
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
      // After a comma a key is due: the end of the input there is the end of
      // a value, not of the object.
      if (at_end()) return std::unexpected(error(kEofValue));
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

// Skipping follows its own grammar loop rather than next_key/next_element:
// inside a skipped container a comma must be followed by a value ("expected
// value" at a `]`, "key must be a string" at a `}`), and the end of the input
// after a comma ends the container being skipped.
std::expected<void, JsonError> JsonReader::skip_value() {
  KV_TRY_VOID(before_value());
  const std::size_t base = stack_.size();
  const auto in_array = [&] { return stack_.back() == State::ArrayValue; };
  for (;;) {
    skip_ws();
    if (at_end()) return std::unexpected(error(kEofValue));
    bool opened = false;
    switch (cur()) {
      case 'n':
        ++pos_;
        KV_TRY_VOID(read_ident("ull"));
        break;
      case 't':
        ++pos_;
        KV_TRY_VOID(read_ident("rue"));
        break;
      case 'f':
        ++pos_;
        KV_TRY_VOID(read_ident("alse"));
        break;
      case '"': KV_TRY_VOID(scan_string<std::string>(nullptr)); break;
      case '[':
      case '{':
        if (stack_.size() + 1 >= kMaxDepth) return std::unexpected(peek_error(kRecursion));
        stack_.push_back(cur() == '[' ? State::ArrayValue : State::ObjectValue);
        ++pos_;
        opened = true;
        break;
      default:
        if (cur() != '-' && !is_digit(cur())) return std::unexpected(peek_error("expected value"));
        KV_TRY_VOID(scan_number(true));
    }
    if (stack_.size() == base) return {};

    // After a value, or just inside a bracket: close what ends here, then
    // stand before the next value.
    bool after_value = !opened;
    for (;;) {
      skip_ws();
      if (at_end()) return std::unexpected(error(in_array() ? kEofList : kEofObject));
      const unsigned char c = cur();
      if (c == ',' && after_value) {
        ++pos_;
        break;
      }
      if (c == (in_array() ? ']' : '}')) {
        ++pos_;
        stack_.pop_back();
        if (stack_.size() == base) return {};
        after_value = true;
        continue;
      }
      if (after_value) return std::unexpected(peek_error(in_array() ? "expected `,` or `]`" : "expected `,` or `}`"));
      break;
    }
    if (!in_array()) {
      skip_ws();
      if (at_end()) return std::unexpected(error(kEofObject));
      if (cur() != '"') return std::unexpected(peek_error("key must be a string"));
      KV_TRY_VOID(scan_string<std::string>(nullptr));
      skip_ws();
      if (at_end()) return std::unexpected(error(kEofObject));
      if (cur() != ':') return std::unexpected(peek_error("expected `:`"));
      ++pos_;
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
      auto n = scan_number(false);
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

// A quoted, escaped form of the text, as Rust's debug form of a string: the
// usual backslash escapes, and `\u{hex}` for every character that does not
// print or that extends a grapheme (combining marks), so that such text stays
// visible in a message.
std::string JsonReader::describe_string(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  const auto unicode_escape = [](std::string& out, std::uint32_t cp) {
    out += "\\u{";
    int shift = 20;
    while (shift > 0 && (cp >> shift) == 0) shift -= 4;
    for (; shift >= 0; shift -= 4) out += kHex[(cp >> shift) & 0xF];
    out += '}';
  };
  std::string out = "string \"";
  out.reserve(s.size() + 10);
  for (std::size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      const std::size_t len = utf8_sequence(s.substr(i));
      if (len == 0) {  // not text; kept as it is
        out.push_back(static_cast<char>(c));
        ++i;
        continue;
      }
      std::uint32_t cp = c & (0x7F >> len);
      for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
      if (detail::debug_escaped(cp)) unicode_escape(out, cp);
      else out.append(s.substr(i, len));
      i += len;
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7F) unicode_escape(out, c);
        else out.push_back(static_cast<char>(c));
    }
    ++i;
  }
  out += '"';
  return out;
}

}  // namespace korvane_proto::dto
