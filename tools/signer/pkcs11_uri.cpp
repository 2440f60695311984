// SPDX-License-Identifier: Apache-2.0
#include "pkcs11_uri.hpp"

#include <algorithm>
#include <charconv>

namespace korvane::signer {
namespace {

// Parses a PKCS#11 URI into its fields and builds the redacted text that the error messages quote.
// parse_pkcs11_uri makes that text first, so even the refusal for a missing scheme can quote it.
// It then splits path and query, decodes each value, stores it by attribute name and stops at the
// first problem. redacted does its own splitting of the same text, so a change to the separators
// or the attribute names has to be made in both.
constexpr std::string_view kScheme = "pkcs11:";

bool iequals(std::string_view a, std::string_view b) {
  // The sizes are compared first because std::equal reads as many characters from b as a has. The
  // casts matter because std::tolower is undefined for negative char values.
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
  // Decoding never lengthens the text, so this capacity is enough and no push_back has to move a
  // half-built PIN to new memory.
  out.storage().reserve(v.size());
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (v[i] != '%') {
      out.storage().push_back(v[i]);
      continue;
    }
    // A digit beyond the end counts as -1, so "a%2" is refused just as "a%zz" is. "%3B" gives 3 *
    // 16 + 11 = 59, which is ";".
    const int hi = i + 1 < v.size() ? hex_value(v[i + 1]) : -1;
    const int lo = i + 2 < v.size() ? hex_value(v[i + 2]) : -1;
    if (hi < 0 || lo < 0) return std::nullopt;
    out.storage().push_back(static_cast<char>(hi * 16 + lo));
    // Leaves i on the second digit for the loop's ++i to pass. Decoded text is not decoded again:
    // "%2541" becomes "%41".
    i += 2;
  }
  return out;
}

// Names whose values redacted shows in the clear, compared case-sensitively and without
// percent-decoding. A name added to the parser but not here is merely shown redacted; a name that
// can carry a secret must stay out, which is why pin-value is in neither list.
constexpr std::string_view kPathNames[] = {"token", "manufacturer", "serial", "model",
                                           "object", "type", "id", "slot-id"};
constexpr std::string_view kShownQueryNames[] = {"pin-source", "module-path"};

// The URI as it may be shown, split exactly where the parser splits it (path
// attributes at ";" up to the first "?", query attributes at "&"): the
// values of pin-value, of any attribute the parser does not know and any
// query part without a name are replaced whole.
std::string redacted(std::string_view text) {
  std::string out;
  if (is_pkcs11_uri(text)) {
    out = std::string(text.substr(0, kScheme.size()));
    text.remove_prefix(kScheme.size());
  }
  const std::size_t q = text.find('?');
  auto each = [&](std::string_view list, char sep, bool in_query) {
    // Runs at least once and keeps empty parts, so "object=a;;type=b" is shown with both
    // semicolons although the parser skips the gap between them.
    for (bool first = true;; first = false) {
      const std::size_t end = std::min(list.find(sep), list.size());
      const std::string_view part = list.substr(0, end);
      if (!first) out += sep;
      const std::size_t eq = part.find('=');
      const std::string_view name = part.substr(0, eq);
      const bool known = in_query ? std::ranges::find(kShownQueryNames, name) != std::end(kShownQueryNames)
                                  : std::ranges::find(kPathNames, name) != std::end(kPathNames);
      if (part.empty() || known)
        out += part;
      else if (eq == std::string_view::npos)
        out += in_query ? std::string_view("[REDACTED]") : part;
      else
        out += std::string(name) + "=[REDACTED]";
      if (end >= list.size()) break;
      list.remove_prefix(end + 1);
    }
  };
  each(text.substr(0, q), ';', false);
  if (q != std::string_view::npos) {
    out += '?';
    each(text.substr(q + 1), '&', true);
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

  // Shared by path and query, so "object=a?object=b" is also refused as given twice.
  std::vector<std::string> seen;
  auto each = [&](std::string_view list, char sep, bool in_query) -> std::expected<void, std::string> {
    while (!list.empty()) {
      const std::size_t end = std::min(list.find(sep), list.size());
      const std::string_view part = list.substr(0, end);
      // Moves on before the checks, so that the continue below cannot loop on the same part. A
      // trailing separator, as in "object=a;", leaves an empty list and is accepted.
      list = end < list.size() ? list.substr(end + 1) : std::string_view();
      if (part.empty()) continue;
      // Only the first "=" splits: "object=a=b" has the value "a=b".
      const std::size_t eq = part.find('=');
      // A query part without a name may be a PIN typed in the wrong place: never quoted.
      if (eq == std::string_view::npos || eq == 0)
        return bad(in_query ? std::string("a query attribute without a name or value")
                            : "attribute '" + std::string(part.substr(0, eq)) + "' without a value");
      const std::string name(part.substr(0, eq));
      if (std::find(seen.begin(), seen.end(), name) != seen.end()) return bad("attribute " + name + " given twice");
      seen.push_back(name);
      // Decoded only after the split, so an encoded separator such as "%3B" stays part of its
      // value.
      auto value = decode(part.substr(eq + 1));
      if (!value) return bad("a bad percent-encoding in attribute " + name);
      // A query pin-value is not copied into an ordinary string; it stays in the SecretString that
      // is moved into uri.pin_value.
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
        std::uint64_t n = 0;
        auto [p, ec] = std::from_chars(plain.data(), plain.data() + plain.size(), n);
        // from_chars stops at the first non-digit, so "7x" gives 7 with p short of the end and is
        // refused. An empty value or one beyond 64 bits sets ec.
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
  // Checked after both lists are read, as the two attributes may come in either order.
  if (uri.pin_value && uri.pin_source) return bad("both pin-value and pin-source");
  return uri;
}

}  // namespace korvane::signer
