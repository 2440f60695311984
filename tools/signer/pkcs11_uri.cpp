/*
 * Turns the text of a PKCS#11 URI into a Pkcs11Uri, or into an error that quotes the redacted URI.
 * The redacted form is made before anything is checked, because the error helper appends it to
 * each message. After the scheme, the text is cut at the first '?', and one loop walks the path
 * list and then the query list, splitting first and percent-decoding each value afterwards. Both
 * walks share the result and the list of names seen, so a name repeated across the two parts is
 * refused as well.
 */
#include "pkcs11_uri.hpp"

#include <algorithm>
#include <charconv>

namespace korvane::signer {
namespace {

constexpr std::string_view kScheme = "pkcs11:";

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The percent-decoded value; into a wiping buffer, as it may be the PIN.
std::optional<korvane_proto::crypto::SecretString> decode(std::string_view v) {
  korvane_proto::crypto::SecretString out;
  // Decoding never lengthens the text (three characters become one), so this one reservation holds
  // the whole value and the buffer need not grow while a PIN is in it.
  out.storage().reserve(v.size());
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (v[i] != '%') {
      out.storage().push_back(v[i]);
      continue;
    }
    // A missing digit counts as a bad one. In "a%2" the '%' is at index 1 and the size is 3, so hi
    // is 2, but index 3 is past the end, lo is -1 and the value is refused.
    const int hi = i + 1 < v.size() ? hex_value(v[i + 1]) : -1;
    const int lo = i + 2 < v.size() ? hex_value(v[i + 2]) : -1;
    if (hi < 0 || lo < 0) return std::nullopt;
    out.storage().push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

// The URI as it may be shown: any pin-value's text replaced.
std::string redacted(std::string_view text) {
  std::string out;
  std::size_t start = 0;
  // Copying the scheme first lets the first attribute start a part of its own; otherwise
  // "pkcs11:pin-value=1" would be one part that does not start with "pin-value=".
  if (is_pkcs11_uri(text)) {
    out = std::string(text.substr(0, kScheme.size()));
    start = kScheme.size();
  }
  while (start <= text.size()) {
    const std::size_t end = std::min(text.find_first_of(";?&", start), text.size());
    std::string_view part = text.substr(start, end - start);
    if (part.starts_with("pin-value=")) part = "pin-value=[REDACTED]";
    out += part;
    if (end < text.size()) out += text[end];
    start = end + 1;
  }
  return out;
}

}  // namespace

bool is_pkcs11_uri(std::string_view text) {
  return text.size() >= kScheme.size() && iequals(text.substr(0, kScheme.size()), kScheme);
}

std::expected<Pkcs11Uri, std::string> parse_pkcs11_uri(std::string_view text) {
  Pkcs11Uri uri;
  uri.shown = redacted(text);
  auto bad = [&](const std::string& why) { return std::unexpected(why + " in the PKCS#11 URI " + uri.shown); };
  if (!is_pkcs11_uri(text)) return bad("no pkcs11: scheme");
  text.remove_prefix(kScheme.size());
  const std::size_t q = text.find('?');
  const std::string_view path = text.substr(0, q);
  const std::string_view query = q == std::string_view::npos ? std::string_view() : text.substr(q + 1);

  std::vector<std::string> seen;
  auto each = [&](std::string_view list, char sep, bool in_query) -> std::expected<void, std::string> {
    while (!list.empty()) {
      const std::size_t end = std::min(list.find(sep), list.size());
      const std::string_view part = list.substr(0, end);
      list = end < list.size() ? list.substr(end + 1) : std::string_view();
      if (part.empty()) continue;
      const std::size_t eq = part.find('=');
      // "object" has no '=' and "=x" has no name; both are refused. "object=" passes and sets an
      // empty value, which is not the same as an absent one.
      if (eq == std::string_view::npos || eq == 0)
        return bad("attribute '" + std::string(part.substr(0, eq)) + "' without a value");
      const std::string name(part.substr(0, eq));
      if (std::find(seen.begin(), seen.end(), name) != seen.end()) return bad("attribute " + name + " given twice");
      seen.push_back(name);
      auto value = decode(part.substr(eq + 1));
      if (!value) return bad("a bad percent-encoding in attribute " + name);
      // The PIN stays in the wiping buffer and is moved out of it below; a plain std::string would
      // keep an unwiped copy.
      std::string plain = in_query && name == "pin-value" ? std::string() : std::string(value->view());
      if (!in_query && name == "token")
        uri.token = plain;
      else if (!in_query && name == "manufacturer")
        uri.manufacturer = plain;
      else if (!in_query && name == "serial")
        uri.serial = plain;
      else if (!in_query && name == "model")
        uri.model = plain;
      else if (!in_query && name == "object")
        uri.object = plain;
      else if (!in_query && name == "type")
        uri.type = plain;
      else if (!in_query && name == "id")
        uri.id = std::vector<std::uint8_t>(plain.begin(), plain.end());
      else if (!in_query && name == "slot-id") {
        // The whole value must be consumed: "7x" stops before the x, an empty value or a sign
        // gives invalid_argument, and a number above 64 bits gives result_out_of_range.
        std::uint64_t n = 0;
        auto [p, ec] = std::from_chars(plain.data(), plain.data() + plain.size(), n);
        if (ec != std::errc{} || p != plain.data() + plain.size()) return bad("slot-id '" + plain + "' not a number");
        uri.slot_id = n;
      } else if (in_query && name == "pin-value")
        uri.pin_value = std::move(*value);
      else if (in_query && name == "pin-source")
        uri.pin_source = plain;
      else if (in_query && name == "module-path")
        uri.module_path = plain;
      else
        return bad("unsupported attribute " + name);
    }
    return {};
  };
  if (auto r = each(path, ';', false); !r) return std::unexpected(r.error());
  if (auto r = each(query, '&', true); !r) return std::unexpected(r.error());
  if (uri.pin_value && uri.pin_source) return bad("both pin-value and pin-source");
  return uri;
}

}  // namespace korvane::signer
