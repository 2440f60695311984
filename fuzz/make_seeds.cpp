// SPDX-License-Identifier: Apache-2.0
// Writes the seed corpora of fuzz/corpus/ from the project's own test data:
// the JSON documents and texts of the unit tests, the test keys of
// testing/fixtures/keys (which sign the envelopes, tickets and device
// requests) and the RFC 8032 vectors. Each seed file is named by the first
// 16 hex digits of its SHA-256, so running it again changes nothing.
//
//   make_seeds <source dir> <vectors dir> <output dir>
//
// Regression inputs (fuzz/corpus/*/regress-*) are kept by hand, not made here.
#include <korvane_proto/crypto/base64.hpp>
#include <korvane_proto/crypto/device_request.hpp>
#include <korvane_proto/crypto/hex.hpp>
#include <korvane_proto/crypto/sha256.hpp>
#include <korvane_proto/crypto/ticket.hpp>
#include <korvane_proto/deployment.hpp>
#include <korvane_proto/dto/pipe.hpp>
#include <korvane_proto/vault/accounts.hpp>
#include <korvane_proto/vault/device_vault.hpp>

#include <zstd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <vector>

#include <nlohmann/json.hpp>

#include "fuzz_support.hpp"
#include "record_types.hpp"
#include "state.hpp"
#include "zstd_stream.hpp"

namespace {

namespace fs = std::filesystem;
namespace crypto = korvane_proto::crypto;
namespace dto = korvane_proto::dto;
namespace vault = korvane_proto::vault;

// Root of the corpora. main sets it from its last argument before the first call of seed, which
// builds each target's directory below it.
fs::path g_out;
// Counts calls of seed, not distinct files: the same bytes seeded twice for one target rewrite one
// file but add two.
std::size_t g_written = 0;

// Writes one input under the target's directory, creating it if needed. The name depends on the
// content alone, so duplicates collapse into one file, and files left by earlier runs stay. Binary
// mode keeps line feeds and NULs exactly as given, which the hashed name relies on.
void seed(const std::string& target, std::string_view bytes) {
  const fs::path dir = g_out / target;
  fs::create_directories(dir);
  const std::string name = crypto::sha256_hex(korvane_fuzz::as_bytes(bytes)).substr(0, 16);
  std::ofstream(dir / name, std::ios::binary) << bytes;
  ++g_written;
}

// Returns the whole file byte for byte. An unreadable file ends the program with status 1, so a
// moved test source cannot silently shrink the corpus.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "make_seeds: cannot read %s\n", p.c_str());
    std::exit(1);
  }
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The raw string literals R"(...)" of a C++ source, adjacent ones joined.
std::vector<std::string> raw_strings(const std::string& src) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while ((at = src.find("R\"(", at)) != std::string::npos) {
    std::string joined;
    for (;;) {
      // The content starts three characters after the R and ends at the first parenthesis followed
      // by a quote. For R"(ab)" at position 0, end is 5, the piece is the two characters from 3,
      // and the scan goes on at 7. A literal without an end stops the scan and drops the pieces
      // joined so far.
      const std::size_t end = src.find(")\"", at + 3);
      if (end == std::string::npos) return out;
      joined += src.substr(at + 3, end - at - 3);
      at = end + 2;
      // Two literals are joined only when nothing but white space lies between them, as the
      // compiler does it: R"(ab)" R"(cd)" yields abcd, while a comma between them yields two
      // entries.
      const std::size_t next = src.find_first_not_of(" \t\r\n", at);
      if (next == std::string::npos || src.compare(next, 3, "R\"(") != 0) break;
      at = next;
    }
    out.push_back(std::move(joined));
  }
  return out;
}

// The ordinary string literals "..." of a C++ source, unescaped (simple
// escapes, \xNN and \0 only); raw strings and character literals skipped.
std::vector<std::string> plain_strings(const std::string& src) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < src.size(); ++i) {
    if (src[i] == '\'' ) {  // a character literal
      // The search for the closing quote starts past the character itself: two places on for 'a',
      // three for an escape. With '\'' the third place is the real closing quote, so the escaped
      // one is not taken for it.
      i = src.find('\'', i + (src[i + 1] == '\\' ? 3 : 2));
      if (i == std::string::npos) break;
      continue;
    }
    if (src[i] != '"' || (i > 0 && src[i - 1] == 'R')) {
      if (src[i] == '"') i = src.find(")\"", i);
      if (i == std::string::npos) break;
      continue;
    }
    std::string s;
    std::size_t j = i + 1;
    for (; j < src.size() && src[j] != '"'; ++j) {
      if (src[j] != '\\') {
        s += src[j];
        continue;
      }
      // Stepping over the backslash here means an escaped quote is consumed as text and does not
      // end the loop.
      const char e = src[++j];
      switch (e) {
        case 'n': s += '\n'; break;
        case 't': s += '\t'; break;
        case 'r': s += '\r'; break;
        case '0': s += '\0'; break;
        // Takes exactly two hex digits after the x. j moves to the second digit and the loop's own
        // increment then passes it. std::stoi throws if the first character there is no hex digit.
        case 'x': s += static_cast<char>(std::stoi(src.substr(j + 1, 2), nullptr, 16)); j += 2; break;
        // Other escapes stand for the character itself, which is right for a quote or a backslash.
        default: s += e;
      }
    }
    out.push_back(std::move(s));
    // j is at the closing quote; the outer loop's increment then moves past it, so it is not read
    // as the start of another string.
    i = j;
  }
  return out;
}

// Accepts a text when one value can be skipped and finish then succeeds as well; main uses this to
// sort JSON documents out of the other raw strings.
bool is_json_document(std::string_view text) {
  dto::JsonReader r(text);
  return r.skip_value() && r.finish();
}

// Puts the payload's length in front as four bytes, lowest first: 300 bytes of payload begin with
// 2c 01 00 00. The C interface seeds later cut these four bytes off again to get the bare JSON.
std::vector<std::uint8_t> frame_of(std::string_view payload) {
  const auto n = static_cast<std::uint32_t>(payload.size());
  std::vector<std::uint8_t> f{static_cast<std::uint8_t>(n), static_cast<std::uint8_t>(n >> 8),
                              static_cast<std::uint8_t>(n >> 16), static_cast<std::uint8_t>(n >> 24)};
  f.insert(f.end(), payload.begin(), payload.end());
  return f;
}

// Copies the bytes, so the result may outlive a temporary vector passed in.
std::string text_of(std::span<const std::uint8_t> b) { return std::string(korvane_fuzz::as_text(b.data(), b.size())); }

// Builds a signed envelope as JSON text. The signature covers the context string and the raw
// payload, not its Base64 form, the kid or the schema number. Key file and kid are independent
// arguments, so a caller can make an envelope whose kid or schema is wrong while its signature is
// genuine.
std::string envelope(const char* key_file, std::string_view kid, std::string_view payload, int schema = 1) {
  std::vector<std::uint8_t> message(korvane_proto::deployment::kEnvelopeContext.begin(),
                                    korvane_proto::deployment::kEnvelopeContext.end());
  message.insert(message.end(), payload.begin(), payload.end());
  const auto sig = korvane_fuzz::fixture_key(key_file).sign(message);
  nlohmann::json env{{"schema_version", schema},
                     {"kid", kid},
                     {"payload_b64", crypto::base64_encode(korvane_fuzz::as_bytes(payload))},
                     {"sig_b64", crypto::base64_encode(sig)}};
  return env.dump();
}

// Lays the input out as the device-request target splits it: five values, each ended by a NUL,
// then the signature as the rest. The padding surrounds only the signature and is not signed, so
// it exercises the stripping of white space. No value may contain a NUL, or the target would split
// it in the wrong place.
std::string device_request(std::string_view a, std::string_view b, std::int64_t ts, std::string_view c,
                           std::string_view body, std::string_view padding) {
  const std::string sig = crypto::sign_device_request(korvane_fuzz::fixture_key("rec-2026.seed.hex"),
                                                      {.part_a = a, .part_b = b, .timestamp = ts, .part_c = c},
                                                      korvane_fuzz::as_bytes(body));
  std::string out;
  // Needs a name of its own because the loop below holds a view into it; a temporary would be gone
  // before the loop body runs.
  const std::string timestamp = std::to_string(ts);
  for (std::string_view part : {a, b, std::string_view(timestamp), c, body}) {
    out.append(part);
    out.push_back('\0');
  }
  out.append(padding).append(sig).append(padding);
  return out;
}

}  // namespace

// The order of the sections matters at the end: the C interface seeds are read back from the
// pipe-frame and ticket directories, so those must have been filled by then.
int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: make_seeds <source dir> <vectors dir> <output dir>\n");
    return 2;
  }
  const fs::path src = argv[1];
  const fs::path vectors = argv[2];
  g_out = argv[3];

  // Every JSON document of the unit tests.
  std::set<std::string> docs;
  for (const char* file : {"crates/korvane_proto/src/dto/json_reader_test.cpp", "crates/korvane_proto/src/dto/release_test.cpp",
                           "crates/korvane_proto/src/dto/service_test.cpp", "crates/korvane_proto/src/dto/launch_ticket_test.cpp",
                           "crates/korvane_proto/src/dto/pipe_test.cpp", "crates/korvane_proto/src/crypto/envelope_test.cpp",
                           "crates/korvane_proto/src/vault/accounts_test.cpp", "crates/korvane_proto/src/vault/device_vault_test.cpp",
                           "src/state_test.cpp"}) {
    // Collecting into a set removes documents that several tests share.
    for (auto& s : raw_strings(read_file(src / file)))
      if (is_json_document(s)) docs.insert(s);
  }

  for (const std::string& doc : docs) {
    // The record reader: labelled with every record type that reads it.
    seed("record_reader_fuzzer", std::string(1, '\0') + doc);
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      ((dto::from_json<std::tuple_element_t<I, korvane_fuzz::RecordTypes>>(doc)
            ? seed("record_reader_fuzzer", std::string(1, static_cast<char>(I + 1)) + doc)
            : void()),
       ...);
    }(std::make_index_sequence<korvane_fuzz::kRecordCount - 1>{});

    if (dto::from_json<dto::ChannelHead>(doc) || dto::from_json<dto::ArtifactManifest>(doc)) {
      // The same payload goes out under both pinned manifest kids, each with its matching key, so
      // both verifying paths get a seed.
      seed("envelope_fuzzer", envelope("rel-202612.seed.hex", "rel-202612", doc));
      seed("envelope_fuzzer", envelope("rec-2026.seed.hex", "rec-2026", doc));
    }
    if (dto::from_json<dto::SignedEnvelope>(doc)) seed("envelope_fuzzer", doc);
    if (auto payload = dto::from_json<dto::LaunchTicketPayload>(doc)) {
      // The kid is replaced before signing because the ticket target expects a verified ticket to
      // name the pinned kid.
      payload->kid = std::string(crypto::kTicketKid);
      auto ticket = crypto::sign_launch_ticket(korvane_fuzz::fixture_key("lt-202612.seed.hex"), *payload);
      if (ticket) seed("launch_ticket_fuzzer", ticket->expose());
      // This ticket cannot verify, as AAAA decodes to three bytes and an Ed25519 signature has 64.
      // The target still reads the part before the dot, so the document's original text reaches
      // the round-trip check.
      seed("launch_ticket_fuzzer", crypto::base64_encode(korvane_fuzz::as_bytes(doc)) + ".AAAA");
    }
    if (auto message = dto::decode_pipe_frame(frame_of(doc))) {
      // The frame is seeded with the document's own spacing and key order, then as the encoder
      // writes the message. If both are the same bytes, one file results.
      seed("pipe_frame_fuzzer", text_of(frame_of(doc)));
      if (auto encoded = dto::encode_pipe_frame(*message)) seed("pipe_frame_fuzzer", text_of(encoded->span()));
    }
  }
  for (const char* file : {"crates/korvane_proto/src/vault/accounts_test.cpp", "crates/korvane_proto/src/vault/device_vault_test.cpp"})
    for (const auto& s : raw_strings(read_file(src / file))) seed("vault_content_fuzzer", s);
  // Documents of the release channel that the channel's own tests build in pieces.
  for (const auto& s : raw_strings(read_file(src / "crates/korvane_proto/src/dto/release_test.cpp")))
    if (s.starts_with("{\"schema_version\"")) seed("envelope_fuzzer", envelope("rel-202612.seed.hex", "rel-202612", s));
  // A genuine signature with schema number 2, then one with a kid outside the pinned set, then a
  // signature text too short for 64 bytes.
  seed("envelope_fuzzer", envelope("rel-202612.seed.hex", "rel-202612", "{}", 2));
  seed("envelope_fuzzer", envelope("rel-202612.seed.hex", "rel-unknown", "{}"));
  seed("envelope_fuzzer", R"({"schema_version":1,"kid":"rel-202612","payload_b64":"e30=","sig_b64":"AA"})");

  // The state file: every document of its tests, under each build choice.
  for (const auto& s : raw_strings(read_file(src / "src/state_test.cpp"))) {
    // The selector byte comes first and the document follows it unchanged.
    for (char sel : {'\x03', '\x04', '\x0c'}) seed("state_merge_fuzzer", std::string(1, sel) + s);
  }
  const auto fresh = korvane::installer::serialize_state(korvane::installer::build_initial_state(50, "x"));
  for (char sel : {'\x03', '\x04', '\x05'}) seed("state_merge_fuzzer", std::string(1, sel) + *fresh);
  // The hex escape ends at the brace, which is no hex digit; a digit or a letter from a to f
  // directly after it would be taken into the escape.
  seed("state_merge_fuzzer", "\x04{\"launcher\":{\"active_build\":50,\"active_sha256\":\"7d865e959b2466918c9863afca942d0fb89d7c9ac0c99bafc3749504ded97730\"}}");
  // A partial state with mixed shapes: under high_water_builds, launcher is an array while client
  // is an object.
  seed("state_merge_fuzzer", "\x02{\"launcher\":{\"active_build\":7},\"high_water_builds\":{\"launcher\":[],\"client\":{\"nightly\":2}}}");

  // zstd: the test documents and keys compressed, several frames, a
  // skippable frame, a cut frame.
  std::vector<std::uint8_t> frames;
  for (const std::string& plain : {*fresh, read_file(src / "testing/fixtures/keys/README.md"), std::string(300, 'a'),
                                   std::string()}) {
    for (int level : {1, 19}) {
      auto z = korvane::installer::zstd_compress(korvane_fuzz::as_bytes(plain), level);
      seed("zstd_fuzzer", text_of(*z));
      // Only the level 19 frames are collected, giving four complete frames back to back, the last
      // one of empty content.
      if (level == 19) frames.insert(frames.end(), z->begin(), z->end());
      // Dropping the last three bytes leaves the start of the frame intact, so a decoder gets into
      // the data before it runs out.
      if (z->size() > 8) seed("zstd_fuzzer", text_of(std::span(*z).first(z->size() - 3)));
    }
  }
  seed("zstd_fuzzer", text_of(frames));
  // Four magic bytes, the length 3 as a little-endian 32-bit number, then three bytes of content
  // that a decoder passes over.
  const std::vector<std::uint8_t> skippable{0x50, 0x2a, 0x4d, 0x18, 3, 0, 0, 0, 'a', 'b', 'c'};
  std::vector<std::uint8_t> with_skip = skippable;
  with_skip.insert(with_skip.end(), frames.begin(), frames.end());
  seed("zstd_fuzzer", text_of(with_skip));

  // Deltas against the target's base: small and large changes, an empty and
  // a longer result, with and without a checksum or a declared size, a cut
  // frame and one made against another base.
  const std::vector<std::uint8_t>& base = korvane_fuzz::delta_fuzz_base();
  // Compresses target with prefix as its reference data, using a fresh context so that no setting
  // carries over between calls. zstd refers to the prefix without copying it, so the vector must
  // stay alive and unchanged until ZSTD_compress2 returns. Returns an empty vector when
  // compression fails.
  auto patch = [&](const std::vector<std::uint8_t>& prefix, const std::vector<std::uint8_t>& target, int level,
                   bool checksum, bool size_flag) {
    ZSTD_CCtx* c = ZSTD_createCCtx();
    ZSTD_CCtx_setParameter(c, ZSTD_c_compressionLevel, level);
    // A window of 2^16 = 65,536 bytes holds the whole base of 49,152 bytes at the start, while the
    // longer target below, at 69,152 bytes, exceeds it.
    ZSTD_CCtx_setParameter(c, ZSTD_c_windowLog, 16);
    ZSTD_CCtx_setParameter(c, ZSTD_c_checksumFlag, checksum ? 1 : 0);
    ZSTD_CCtx_setParameter(c, ZSTD_c_contentSizeFlag, size_flag ? 1 : 0);
    ZSTD_CCtx_refPrefix(c, prefix.data(), prefix.size());
    std::vector<std::uint8_t> out(ZSTD_compressBound(target.size()));
    const std::size_t n = ZSTD_compress2(c, out.data(), out.size(), target.data(), target.size());
    ZSTD_freeCCtx(c);
    out.resize(ZSTD_isError(n) ? 0 : n);
    return out;
  };
  std::vector<std::uint8_t> flipped = base, inserted = base, other = base;
  // Changes scattered single bytes at 100, 1097, 2094 and so on; XOR with a nonzero value makes
  // every touched byte differ from the base.
  for (std::size_t i = 100; i < flipped.size(); i += 997) flipped[i] ^= 0x5A;
  // Shifts everything after byte 3000 by 500, so later matches lie at another distance than
  // earlier ones.
  inserted.insert(inserted.begin() + 3000, 500, 0x90);
  for (std::size_t i = 0; i < other.size(); i += 61) other[i] ^= 0xFF;
  std::vector<std::uint8_t> longer = base;
  // The appended range comes from base because a vector must not be given iterators into itself
  // for insert.
  longer.insert(longer.end(), base.begin(), base.begin() + 20000);
  for (const std::vector<std::uint8_t>& target : {base, flipped, inserted, longer}) {
    for (int level : {1, 19}) seed("delta_fuzzer", text_of(patch(base, target, level, false, true)));
  }
  seed("delta_fuzzer", text_of(patch(base, std::vector<std::uint8_t>(), 3, false, true)));
  seed("delta_fuzzer", text_of(patch(base, flipped, 3, true, true)));
  seed("delta_fuzzer", text_of(patch(base, inserted, 3, false, false)));
  // Made against other but stored for a target that applies it to base, so the frame is well
  // formed while its references point at differing bytes.
  seed("delta_fuzzer", text_of(patch(other, flipped, 3, false, true)));
  const auto cut = patch(base, inserted, 3, false, true);
  seed("delta_fuzzer", text_of(std::span(cut).first(cut.size() - 5)));

  // Base64 and hex: the keys of the tests and the RFC 8032 vectors.
  const auto rfc = nlohmann::json::parse(read_file(vectors / "rfc8032/rfc8032_ed25519_7.1.json"));
  for (const auto& v : rfc) {
    for (const char* field : {"secret_key", "public_key", "signature", "message"}) {
      const std::string hex = v.at(field).get<std::string>();
      // Keeps values up to 128 bytes; a 64-byte signature is 128 digits and passes. An empty value
      // passes too and seeds the empty input.
      if (hex.size() > 256) continue;
      seed("codec_fuzzer", hex);
      auto bytes = crypto::hex_decode(hex);
      seed("codec_fuzzer", crypto::base64_encode(*bytes));
    }
  }
  for (const char* key : {"rel-202612.seed.hex", "rec-2026.seed.hex", "lt-202612.seed.hex"})
    seed("codec_fuzzer", read_file(src / "testing/fixtures/keys" / key));
  // Covers missing and present padding, nonzero leftover bits (h in Zm9vYh where g would leave
  // zeros), the URL-safe alphabet and surrounding white space. The last literal is split because
  // the hex escape would otherwise swallow the letters abcd.
  for (const char* t : {"Zm9v", "Zm9vYg", "Zm9vYg==", "Zm9vYh", "-_-_", "AB", "abCD", " \xe2\x80\x83" "abcd\n"})
    seed("codec_fuzzer", t);

  // Tickets: a few more with their times apart.
  for (const auto& [iat, exp] : {std::pair<std::int64_t, std::int64_t>{100, 200}, {200, 100}, {INT64_MIN, INT64_MAX}}) {
    // The three time pairs are an ordinary ticket, one that expires before it is issued, and the
    // extremes, where adding the target's 60 seconds of skew would overflow without its saturating
    // addition.
    dto::LaunchTicketPayload p;
    p.kid = std::string(crypto::kTicketKid);
    p.jti = "jti-1";
    p.did = "dev-7";
    p.nonce = crypto::SecretString("n0nce");
    p.chn = "release";
    p.iat = iat;
    p.exp = exp;
    auto ticket = crypto::sign_launch_ticket(korvane_fuzz::fixture_key("lt-202612.seed.hex"), p);
    seed("launch_ticket_fuzzer", ticket->expose());
  }

  // Device requests.
  seed("device_request_fuzzer", device_request("POST", "/v1/devices/register", 1700000000, "dev-1", "{\"a\":1}", ""));
  // These vary one edge each: a negative time with an empty body and padded signature, all parts
  // empty with a Unicode space as padding, and a line feed inside part_b, the same byte that joins
  // the signed values, with the smallest timestamp.
  seed("device_request_fuzzer", device_request("A", "B", -5, "C", "", " \n"));
  seed("device_request_fuzzer", device_request("", "", 0, "", "", "\xe2\x80\x83"));
  seed("device_request_fuzzer", device_request("GET", "/v1/x\ny", INT64_MIN, "c", std::string(100, 'b'), ""));

  // Validators: every text of their tests.
  for (const auto& s : plain_strings(read_file(src / "crates/korvane_proto/src/dto/validate_test.cpp")))
    seed("validators_fuzzer", s);

  // The C interface: the frames (as frames and as their JSON), tickets and a
  // few addresses above, behind the target's mode byte.
  std::vector<std::string> c_seeds;
  // Reads whatever the directory holds, files of earlier runs included. The iterator throws if the
  // directory does not exist, so at least one frame must have been seeded. The order of iteration
  // does not matter, as seed names files by content.
  for (const auto& e : fs::directory_iterator(g_out / "pipe_frame_fuzzer")) {
    const std::string frame = read_file(e.path());
    c_seeds.push_back(std::string(1, '\0') + frame);
    // Mode 1 takes the JSON without its four-byte length; a frame of four bytes or fewer has none
    // to give.
    if (frame.size() > 4) c_seeds.push_back(std::string(1, '\1') + frame.substr(4));
  }
  for (const auto& e : fs::directory_iterator(g_out / "launch_ticket_fuzzer"))
    c_seeds.push_back(std::string(1, '\2') + read_file(e.path()));
  // Mode 3 gets an address with outer spaces and capitals, a bracketed IPv6 address with a port, a
  // port that is not all digits, and a bare IPv6 address.
  for (const char* h : {" Play.Example.NET:25565 ", "[::1]:19132", "host:80a", "fe80::1"})
    c_seeds.push_back(std::string(1, '\3') + h);
  for (const auto& c : c_seeds) seed("c_api_fuzzer", c);

  std::printf("make_seeds: %zu seeds written under %s\n", g_written, g_out.c_str());
  return 0;
}
