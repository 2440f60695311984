// SPDX-License-Identifier: Apache-2.0
// ticket, device-req, device-key, random: through the real executable.
#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <korvane_proto/crypto/hex.hpp>
#include <korvane_proto/crypto/sha256.hpp>
#include <korvane_proto/deployment.hpp>

#include "proto_cli_test_support.hpp"
#include "support/process.hpp"

namespace korvane::proto_cli {
namespace {

namespace fs = std::filesystem;
using korvane::testing::ProcessResult;
using korvane::testing::read_file;
using korvane::testing::TempDir;
using korvane::testing::write_file;

// Owner-only copies of the fixture seeds, as seed files must be (a checkout's are not).
const fs::path kKeys = fs::path(KORVANE_BINARY_DIR) / "testing/keys";
const std::string kDemoSeed = (kKeys / "lt-202612.seed.hex").string();
const std::string kOtherSeed = (kKeys / "rel-202612.seed.hex").string();

using test::run_tool;

// The text printed on success, with its one line feed removed.
std::string ok(const std::vector<std::string>& args) {
  const ProcessResult r = run_tool(args);
  // EXPECT and not ASSERT, because a function that returns a value can't use ASSERT. The helper
  // therefore goes on after a failure, and the last line has to cope with empty output, where
  // size() - 1 would wrap round.
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(r.err.empty()) << r.err;
  EXPECT_TRUE(!r.out.empty() && r.out.back() == '\n') << r.out;
  return r.out.empty() ? r.out : r.out.substr(0, r.out.size() - 1);
}

// The one line printed on a refusal (exit 1), without its line feed.
std::string refused(const std::vector<std::string>& args) {
  const ProcessResult r = run_tool(args);
  EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
  EXPECT_TRUE(r.out.empty()) << r.out;
  // Exactly one line feed means that a refusal is one line, even if the input it quotes contains
  // control characters.
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  return r.err.empty() ? r.err : r.err.substr(0, r.err.size() - 1);
}

// Asks the tool itself for the public key, so no public key has to be written down next to the
// seeds.
std::string pubkey_of(const std::string& seed_file) { return ok({"device-key", "pubkey", "--seed-file", seed_file}); }

// Compared byte for byte with what the tool prints, so the order of the members and the lack of
// white space matter. The time checks build on iat 100 and exp 200.
const std::string kPayload =
    R"({"kid":"lt-202612","jti":"j1","did":"d1","nonce":"n0","chn":"release","lbld":18,"cver":"1.0","cbld":3,"csha":"aa","mfp":"bb","iat":100,"exp":200})";

class TicketCommands : public ::testing::Test {
 protected:
  TempDir tmp_;
  std::string file(const std::string& name, std::string_view content) {
    write_file(tmp_ / name, content);
    fs::permissions(tmp_ / name, fs::perms::owner_read | fs::perms::owner_write);  // a seed file must be private
    return (tmp_ / name).string();
  }
  std::string sign(std::string_view payload, const std::string& seed = kDemoSeed) {
    return ok({"ticket", "sign", "--seed-file", seed, "--payload", file("payload.json", payload)});
  }
};

TEST_F(TicketCommands, SignThenVerifyPrintsThePayloadInItsCompactForm) {
  // Keys in another order, white space and an unknown member: read by the library's reader.
  const std::string loose =
      "{ \"exp\": 200, \"iat\": 100, \"mfp\": \"bb\", \"csha\": \"aa\", \"cbld\": 3, \"cver\": \"1.0\",\n"
      "  \"lbld\": 18, \"chn\": \"release\", \"nonce\": \"n0\", \"did\": \"d1\", \"jti\": \"j1\",\n"
      "  \"kid\": \"lt-202612\", \"note\": [1] }\n";
  const std::string ticket = sign(loose);
  // Ed25519 signatures are deterministic, so equal tickets show that the payload is brought into
  // one form before signing: member order, white space and the unknown "note" leave no trace.
  EXPECT_EQ(ticket, sign(kPayload)) << "the same payload and key give the same ticket";
  EXPECT_EQ(ok({"ticket", "sign", "--key", kDemoSeed, "--payload", file("p.json", kPayload)}), ticket)
      << "--key takes a seed file as well as a token key";
  // One dot separates the two parts of a ticket, payload and signature.
  EXPECT_EQ(std::count(ticket.begin(), ticket.end(), '.'), 1);

  const std::string demo_pub = pubkey_of(kDemoSeed);
  // Without --now the times are not looked at, so exp 200 does no harm.
  EXPECT_EQ(ok({"ticket", "verify", "--key", "lt-202612=" + demo_pub, ticket}), kPayload);
  EXPECT_EQ(ok({"ticket", "verify", "--json", "--key", "lt-202612=" + demo_pub, ticket}), kPayload);
  // The first key has another id and doesn't fit the ticket; it must not keep the second one from
  // being found.
  EXPECT_EQ(ok({"ticket", "verify", "--key", "lt-x=" + pubkey_of(kOtherSeed), "--key", "lt-202612=" + demo_pub, ticket}),
            kPayload);
  // Both limits include the skew and are themselves accepted: 200 + 30 = 230 is the last valid
  // time, and 100 - 30 = 70 the first. The refusals below try 231 and 69.
  EXPECT_EQ(ok({"ticket", "verify", "--now", "230", "--skew", "30", "--key", "lt-202612=" + demo_pub, ticket}), kPayload);
  EXPECT_EQ(ok({"ticket", "verify", "--key", "lt-202612=" + demo_pub, "--now", "70", "--skew", "30", ticket}), kPayload);
  // Which key is pinned depends on the build, so these checks run only if it belongs to the demo
  // seed.
  if (demo_pub == korvane_proto::deployment::kTicketPubkeyHex) {
    EXPECT_EQ(ok({"ticket", "verify", ticket}), kPayload) << "the pinned key without --key";
    // The ticket names the pinned key's id but was signed with the other seed, so the key is found
    // and the signature fails.
    EXPECT_EQ(refused({"ticket", "verify", sign(kPayload, kOtherSeed)}), "invalid signature");
  } else {
    std::cout << "[   NOTE   ] this build pins a ticket key other than the demo deployment's; pinned-key checks skipped\n";
  }

  const std::string key = "lt-202612=" + demo_pub;
  // Some numbers in the expected lines can be worked out. A 64-byte signature takes 86 base64
  // characters without padding, so an added line feed (symbol 10) sits at offset 86. Three
  // characters such as "abd" carry 18 bits for 2 bytes; 'd' (code 100, value 29) leaves a bit set
  // in the two spare ones and is refused at offset 2. The key that starts with 02 has the full 64
  // digits and fails only as a curve point.
  const struct {
    std::vector<std::string> args;
    std::string line;
  } refusals[] = {
      {{"--now", "231", "--skew", "30", "--key", key, ticket}, "token expired"},
      {{"--now", "69", "--skew", "30", "--key", key, ticket}, "token not yet valid"},
      {{"--key", "lt-202612=" + pubkey_of(kOtherSeed), ticket}, "invalid signature"},
      {{"--key", "lt-x=" + demo_pub, ticket}, "unknown key id: lt-202612"},
      {{"--key", key, ticket + "\n"}, "base64 error: Invalid symbol 10, offset 86."},
      {{"--key", key, "no-signature-here"}, "invalid format: missing ticket signature"},
      {{"--key", key, ticket + ".x"}, "invalid format: launch ticket must have exactly 2 parts"},
      {{"--key", "lt-202612=02" + std::string(62, '0'), ticket},
       "crypto error: invalid ed25519 pubkey: signature error: Cannot decompress Edwards point"},
      {{"--key", "lt-202612=abd", ticket}, "base64 error: Invalid last symbol 100, offset 2."},
  };
  for (const auto& c : refusals) {
    std::vector<std::string> args = {"ticket", "verify"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    EXPECT_EQ(refused(args), c.line);
  }
}

TEST_F(TicketCommands, SignRefusals) {
  std::string bad_kid = kPayload;
  // The first match is the value of "kid", and 9 is the length of "lt-202612". Only the case
  // changes, which shows that the prefix check is case-sensitive.
  bad_kid.replace(bad_kid.find("lt-202612"), 9, "LT-202612");
  const std::string missing_kid = R"({"jti":"j"})";
  // The columns count characters up to where the reader stops: {"jti":"j"} is 11 long, so the
  // missing field is noticed at the closing brace, and "x" with its quotes is 3 long. 62 hex
  // digits make 31 bytes, one short of a seed.
  const struct {
    std::vector<std::string> args;
    std::string line;
  } cases[] = {
      {{"--seed-file", kDemoSeed, "--payload", file("a.json", missing_kid)},
       "json error: missing field `kid` at line 1 column 11"},
      {{"--seed-file", kDemoSeed, "--payload", file("b.json", bad_kid)},
       "invalid format: launch ticket kid must start with lt-"},
      {{"--seed-file", kDemoSeed, "--payload", file("c.json", "\"x\"")},
       "json error: invalid type: string \"x\", expected struct LaunchTicketPayload at line 1 column 3"},
      {{"--seed-file", file("seed", "zz"), "--payload", file("d.json", kPayload)}, "hex error: Invalid character 'z' at position 0"},
      {{"--seed-file", file("seed2", std::string(62, '1')), "--payload", file("e.json", kPayload)},
       "invalid format: expected 32 hex bytes, got 31"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"ticket", "sign"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    EXPECT_EQ(refused(args), c.line);
  }
  // rfind with position 0 tests for a prefix. The rest of the message comes from the system and
  // may differ between platforms, so it isn't compared.
  EXPECT_EQ(refused({"ticket", "sign", "--seed-file", (tmp_ / "absent").string(), "--payload", file("f.json", kPayload)})
                .rfind("io error: ", 0),
            0u);
}

TEST_F(TicketCommands, ControlCharactersInALibraryErrorStayOnOneLine) {
  std::string kid_with_lf = kPayload;
  // The C++ text has a backslash and an n, which is a JSON escape; the kid gets its real line feed
  // when the payload is parsed. It still starts with lt-, so signing accepts it.
  kid_with_lf.replace(kid_with_lf.find("lt-202612"), 9, "lt-a\\nb");
  const std::string ticket = sign(kid_with_lf);
  EXPECT_EQ(refused({"ticket", "verify", "--key", "lt-202612=" + pubkey_of(kDemoSeed), ticket}),
            "unknown key id: lt-a\\u000ab");
}

// ---- device requests --------------------------------------------------------

const std::string kDigest = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// Turns the library's context constant into a string, so that it can be joined with the expected
// text below.
std::string context(const auto& bytes) { return std::string(bytes.begin(), bytes.end()); }

TEST_F(TicketCommands, DeviceRequestBytesAreWrittenAsTheyAre) {
  // Calls run_tool and not ok(), because this output has no closing line feed for ok() to remove.
  const ProcessResult r = run_tool(
      {"device-req", "bytes", "--part-a", "A", "--part-b", "B", "--timestamp", "-5", "--part-c", "C", "--body-sha256", kDigest});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, context(korvane_proto::deployment::kDeviceReqContext) + "A\nB\n-5\nC\n" + kDigest);
  // Fixes the context's length too: "A\nB\n-5\nC\n" has 9 bytes and the digest 64, which leaves 15
  // for the context.
  EXPECT_EQ(r.out.size(), 88u);

  // The CR LF in the body must reach the hash unchanged, without any line-end translation.
  const std::string body = "{\"x\":1}\r\n";
  const std::string body_file = file("body", body);
  // Edge values: the smallest 64-bit number, an empty part, one with a space and one that ends in
  // a line feed. No part is trimmed or escaped, so "c\n" and its separator give two line feeds in
  // a row in the expected bytes.
  const ProcessResult b = run_tool({"device-req", "bytes", "--timestamp", "-9223372036854775808", "--part-a", "", "--part-b",
                                    "p b", "--part-c", "c\n", "--body", body_file});
  EXPECT_EQ(b.exit_code, 0) << b.err;
  const std::string sha = korvane_proto::crypto::sha256_hex(korvane::testing::bytes(body));
  EXPECT_EQ(b.out, context(korvane_proto::deployment::kDeviceReqContext) + "\np b\n-9223372036854775808\nc\n\n" + sha);
}

TEST_F(TicketCommands, DeviceKeyNewSignAndVerify) {
  const fs::path seed = tmp_ / "device.seed";
  const std::string pub = ok({"device-key", "new", "--out", seed.string()});
  EXPECT_EQ(pub.size(), 64u);
  const std::string seed_text = read_file(seed);
  // ASSERT, so that back() below is not called on an empty text. 65 is 64 hex digits and a line
  // feed, which decode_hex_32 has to accept.
  ASSERT_EQ(seed_text.size(), 65u);
  EXPECT_EQ(seed_text.back(), '\n');
  EXPECT_TRUE(korvane_proto::crypto::decode_hex_32(seed_text));
  EXPECT_EQ(seed_text.find(pub), std::string::npos);
  // Derives the public key again from the file, which proves that the stored seed belongs to the
  // key that was printed.
  EXPECT_EQ(pubkey_of(seed.string()), pub);

  // Never overwrites, not even with a fresh key.
  EXPECT_EQ(refused({"device-key", "new", "--out", seed.string()}).rfind("io error: ", 0), 0u);
  // The refusal alone would not show that the old seed survived, so the content is compared as
  // well.
  EXPECT_EQ(read_file(seed), seed_text);
  EXPECT_NE(ok({"device-key", "new", "--out", (tmp_ / "second.seed").string()}), pub);

  const std::string body_file = file("body", "hello");
  const std::vector<std::string> req = {"--part-a", "POST", "--part-b", "/v1/x", "--timestamp", "1700000000", "--part-c", "dev"};
  // Puts the shared request options between a command's own words and its body option. head is
  // taken by value, so the caller's vector stays as it was.
  auto with = [&](std::vector<std::string> head, const std::vector<std::string>& tail) {
    head.insert(head.end(), req.begin(), req.end());
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
  };
  const std::string sig = ok(with({"device-req", "sign", "--seed-file", seed.string()}, {"--body", body_file}));
  // 64 bytes are 512 bits; at 6 bits a character that takes 86 characters without padding.
  EXPECT_EQ(sig.size(), 86u);
  const std::string sha = korvane_proto::crypto::sha256_hex(korvane::testing::bytes("hello"));
  // Signing by digest has to give the very same text as signing by body, which can be tested
  // because Ed25519 is deterministic.
  EXPECT_EQ(ok(with({"device-req", "sign", "--seed-file", seed.string()}, {"--body-sha256", sha})), sig);

  // Ends with --signature on purpose: verify_with appends the signature next, so nothing may be
  // added after it here.
  const std::vector<std::string> verify = {"device-req", "verify", "--pubkey", pub, "--signature"};
  auto verify_with = [&](const std::string& s, std::vector<std::string> tail) {
    std::vector<std::string> head = verify;
    head.push_back(s);
    return with(head, tail);
  };
  EXPECT_EQ(ok(verify_with(sig, {"--body", body_file})), "ok");
  EXPECT_EQ(ok(verify_with(sig, {"--body-sha256", sha})), "ok");
  // White space around the signature is tolerated, but the "=" padding tried below is not.
  EXPECT_EQ(ok(verify_with("  " + sig + "\n", {"--body", body_file})), "ok");
  EXPECT_EQ(refused(verify_with(sig, {"--body", file("other", "hellp")})), "invalid signature");
  EXPECT_EQ(refused(verify_with(sig + "=", {"--body", body_file})), "invalid signature");
  // A text that can't be decoded gives the same message as a signature that doesn't match.
  EXPECT_EQ(refused(verify_with("not base64!", {"--body", body_file})), "invalid signature");
  // The signature was made for 1700000000. Moving the timestamp by one second has to break it,
  // which shows that the time is among the signed bytes.
  std::vector<std::string> later = verify_with(sig, {"--body", body_file});
  *std::find(later.begin(), later.end(), "1700000000") = "1700000001";
  EXPECT_EQ(refused(later), "invalid signature");
  std::vector<std::string> bad_key = verify_with(sig, {"--body", body_file});
  // Index 3 is the value after --pubkey, as laid out in verify. "12" decodes to a single byte, and
  // unlike a bad signature a bad key is named as such.
  bad_key[3] = "12";
  EXPECT_EQ(refused(bad_key), "invalid format: expected 32 hex bytes, got 1");
}

TEST_F(TicketCommands, RandomTexts) {
  const std::string h = ok({"random", "hex16"});
  // 16 random bytes give 32 hex digits; 32 bytes in base64url without padding give 43 characters
  // below, since 256 bits need 42.7 groups of 6.
  EXPECT_EQ(h.size(), 32u);
  EXPECT_EQ(h.find_first_not_of("0123456789abcdef"), std::string::npos) << h;
  const std::string b = ok({"random", "b64url32"});
  EXPECT_EQ(b.size(), 43u);
  EXPECT_EQ(b.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"), std::string::npos)
      << b;
  const std::string u = ok({"random", "uuid"});
  ASSERT_EQ(u.size(), 36u);
  EXPECT_EQ(u[8], '-');
  // In the text form of a UUID, position 14 holds the version, 4 for a random one, and position 19
  // the variant, whose top bits 10 allow just 8, 9, a or b.
  EXPECT_EQ(u[14], '4');
  EXPECT_NE(std::string("89ab").find(u[19]), std::string::npos) << u;
  // Two runs must differ; a chance repeat is too unlikely to matter.
  EXPECT_NE(ok({"random", "uuid"}), u);
}

TEST_F(TicketCommands, UsageErrors) {
  const std::string payload = file("p.json", kPayload);
  // Leaves out --timestamp and the body options, so each case can supply, omit or repeat them.
  const std::vector<std::string> req = {"--part-a", "A", "--part-b", "B", "--part-c", "C"};
  auto req_with = [&](std::vector<std::string> head, std::vector<std::string> tail) {
    head.insert(head.end(), req.begin(), req.end());
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
  };
  // The problem is found before any input is used, so the cases can name files that need not
  // exist, and "a.b" never has to be a real ticket. Each args needs at least two words, because
  // the loop builds the expected usage text from the first two.
  const struct {
    std::vector<std::string> args;
    std::string problem;
  } cases[] = {
      {{"ticket", "sign", "--seed-file", kDemoSeed}, "missing option --payload"},
      {{"ticket", "sign", "--seed-file", "-", "--payload", "-"}, "only one FILE can be standard input"},
      {{"ticket", "sign", "--seed-file", kDemoSeed, "--payload", payload, "extra"}, "unexpected argument extra"},
      {{"ticket", "sign", "--payload", payload}, "give one of --seed-file FILE and --key KEY"},
      {{"ticket", "sign", "--seed-file", kDemoSeed, "--key", "pkcs11:object=lt", "--payload", payload},
       "give one of --seed-file FILE and --key KEY"},
      {{"ticket", "sign", "--key", "-", "--payload", "-"}, "only one FILE can be standard input"},
      {{"ticket", "sign", "--key", "pkcs11:object=lt", "--pin-file", "a", "--pin-file", "b", "--payload", payload},
       "option --pin-file given more than once"},
      {{"ticket", "verify"}, "missing argument TICKET"},
      {{"ticket", "verify", "a.b", "c.d"}, "unexpected argument c.d"},
      {{"ticket", "verify", "--now", "1", "a.b"}, "--now and --skew go together"},
      {{"ticket", "verify", "--skew", "1", "a.b"}, "--now and --skew go together"},
      {{"ticket", "verify", "--now", "x", "--skew", "1", "a.b"}, "option --now takes a signed 64-bit decimal, got x"},
      {{"ticket", "verify", "--now", "1", "--now", "2", "--skew", "1", "a.b"}, "option --now given more than once"},
      {{"ticket", "verify", "--key", "lt-202612", "a.b"}, "--key takes KID=HEX, got lt-202612"},
      {{"ticket", "verify", "--kid", "x", "a.b"}, "unknown option --kid"},
      {req_with({"device-req", "bytes"}, {"--body-sha256", "x"}), "missing option --timestamp"},
      {req_with({"device-req", "bytes", "--timestamp", "1.5"}, {"--body-sha256", "x"}),
       "option --timestamp takes a signed 64-bit decimal, got 1.5"},
      {req_with({"device-req", "bytes", "--timestamp", "1"}, {}), "give one of --body FILE and --body-sha256 TEXT"},
      {req_with({"device-req", "bytes", "--timestamp", "1"}, {"--body", payload, "--body-sha256", "x"}),
       "give one of --body FILE and --body-sha256 TEXT"},
      {req_with({"device-req", "bytes", "--timestamp", "1", "--part-a", "again"}, {"--body-sha256", "x"}),
       "option --part-a given more than once"},
      {req_with({"device-req", "sign", "--timestamp", "1"}, {"--body-sha256", "x"}), "missing option --seed-file"},
      {req_with({"device-req", "sign", "--seed-file", "-", "--timestamp", "1"}, {"--body", "-"}),
       "only one FILE can be standard input"},
      {req_with({"device-req", "verify", "--pubkey", "00", "--timestamp", "1"}, {"--body-sha256", "x"}),
       "missing option --signature"},
      {{"device-key", "new"}, "missing option --out"},
      {{"device-key", "new", "--out", "-"}, "--out needs a file name: the seed is never printed"},
      {{"device-key", "pubkey", "--seed-file", kDemoSeed, "--out", "x"}, "unknown option --out"},
      {{"random", "hex16", "x"}, "unexpected argument x"},
  };
  for (const auto& c : cases) {
    const ProcessResult r = run_tool(c.args);
    // 2 marks a wrong command line, as opposed to 1 for input that was refused.
    EXPECT_EQ(r.exit_code, 2) << c.problem;
    EXPECT_TRUE(r.out.empty()) << r.out;
    // Compares only the start of the line: the problem, then the usage text up to the command's
    // name. The option list after that can change without touching this test.
    EXPECT_EQ(r.err.rfind(c.problem + "; usage: korvane-proto " + c.args[0] + " " + c.args[1], 0), 0u) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  }
  // Help that was asked for is a success: it goes to standard output with exit code 0, whereas the
  // usage text after a mistake goes to standard error.
  const ProcessResult help = run_tool({"ticket", "verify", "--help"});
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_TRUE(help.out.starts_with("usage: korvane-proto ticket verify [--key KID=HEX]... [--now N --skew S] [--json] TICKET\n"))
      << help.out;
}

}  // namespace
}  // namespace korvane::proto_cli
