// SPDX-License-Identifier: Apache-2.0
#include <korvane_proto/dto/pipe.hpp>

#include <algorithm>
#include <cstdint>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace korvane_proto::dto {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The header is given apart from the body so that a test can state a false length. Byte i takes
// bits 8*i and up, low byte first: 16385, or 0x4001, gives 01 40 00 00.
Bytes frame_of(std::uint32_t header, std::string_view body) {
  Bytes out(4 + body.size());
  for (int i = 0; i < 4; ++i) out[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(header >> (8 * i));
  std::copy(body.begin(), body.end(), out.begin() + 4);
  return out;
}
// States the true length, for tests that are about the JSON and not the frame.
Bytes frame_of(std::string_view json) { return frame_of(static_cast<std::uint32_t>(json.size()), json); }

// Expects at least a whole header; on a shorter frame the subtraction would wrap.
std::string payload_of(const crypto::SecretBytes& frame) {
  return std::string(reinterpret_cast<const char*>(frame.data()) + kPipeHeaderSize, frame.size() - kPipeHeaderSize);
}

::testing::AssertionResult is_error_at_some_position(const std::string& message, const std::string& text) {
  // regex_match has to cover all that follows the expected text, so a message that merely begins
  // with that text and then says more does not pass.
  static const std::regex kSuffix(" at line [0-9]+ column [0-9]+$");
  // The prefix test comes first and guards substr, which throws when its start lies beyond the end
  // of the message.
  if (message.starts_with(text) && std::regex_match(message.substr(text.size()), kSuffix))
    return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "got \"" << message << "\", expected \"" << text << " at line L column C\"";
}

// Written out by hand in the order the writer must use, so a change of member order or spacing
// breaks the comparison with hello().
const std::string kHelloJson =
    R"({"type":"client_hello","client_pid":4242,"client_version":"1.0.0","client_build":7,)"
    R"("client_sha256":"9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08","client_nonce":"cn-1"})";

PipeMessage hello() {
  return PipeMessage{ClientHello{4242, "1.0.0", 7, "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08",
                                 "cn-1"}};
}

// Leaves the other members at their defaults, so that the optional ones are absent from the JSON.
LaunchConfig config_for(std::string assets_dir) {
  LaunchConfig c;
  c.assets_dir = std::move(assets_dir);
  return c;
}

// Sets each member that the diagnostic form lists. fullscreen is false and not absent, fps_limit
// is the largest 32-bit value, and the path brings in backslashes to escape and a letter outside
// ASCII.
LaunchConfig full_config() {
  LaunchConfig c;
  c.assets_dir = "C:\\Users\\Łukasz\\AppData\\Local\\Korvane\\assets";
  c.session_server_url = "https://session.other.example";
  c.resolution_width = 1920;
  c.resolution_height = 1080;
  c.fullscreen = false;
  c.vsync = true;
  c.fps_limit = 4294967295u;
  c.target_server = "play.example.net:25566";
  c.api_url = "https://api.korvane.example";
  c.machine_fp_hash = "fp";
  c.language = "ru_RU";
  return c;
}

// The echo nonce equals the client nonce of hello(), and the ticket values are short texts that
// the redaction test can search for.
PipeMessage grant(AccountGrant account, LaunchConfig config) {
  return PipeMessage{LaunchGrant{"cn-1", crypto::ProtectedToken("eyJwIjoxfQ.sig"), crypto::ProtectedToken("tn-1"),
                                 std::move(account), std::move(config)}};
}

AccountGrant microsoft() {
  return AccountGrant::microsoft("Steve", "069a79f4-44e9-4726-a5be-fca90e38aaf5", crypto::ProtectedToken("at-secret"),
                                 crypto::ProtectedToken("rt-secret"));
}

// Varies the members within a kind as well: both account kinds, a full and a nearly empty
// configuration, an acknowledgement with and without error text, and both ends of the range of
// init_ms. The round trip and the damage tests run over the whole list.
std::vector<PipeMessage> one_of_each_kind() {
  std::vector<PipeMessage> out;
  out.push_back(hello());
  out.push_back(grant(microsoft(), full_config()));
  out.push_back(grant(AccountGrant::offline("Alex_2"), config_for("/srv/assets")));
  out.push_back(PipeMessage{ClientAck{true, std::nullopt}});
  out.push_back(PipeMessage{ClientAck{false, "ticket \"expired\"\n\u00e9\u0001"}});
  out.push_back(PipeMessage{ClientReady{0}});
  out.push_back(PipeMessage{ClientReady{4294967295u}});
  return out;
}

TEST(PipeFrame, HelloIsItsLengthThenCompactJsonTypeFirst) {
  auto frame = encode_pipe_frame(hello());
  ASSERT_TRUE(frame) << frame.error().display();
  ASSERT_EQ(frame->size(), kHelloJson.size() + 4);
  const std::size_t n = kHelloJson.size();
  // The length is split by hand here instead of using the decoder, so an encoder and decoder that
  // shared a wrong byte order would not pass. The payload limit is below 65536, which leaves the
  // upper two bytes zero.
  EXPECT_EQ(frame->data()[0], n & 0xFF);
  EXPECT_EQ(frame->data()[1], (n >> 8) & 0xFF);
  EXPECT_EQ(frame->data()[2], 0);
  EXPECT_EQ(frame->data()[3], 0);
  EXPECT_EQ(payload_of(*frame), kHelloJson);
}

TEST(PipeFrame, AckWithoutErrorLeavesTheMemberOut) {
  auto frame = encode_pipe_frame(PipeMessage{ClientAck{true, std::nullopt}});
  ASSERT_TRUE(frame);
  EXPECT_EQ(payload_of(*frame), R"({"type":"client_ack","ok":true})");

  frame = encode_pipe_frame(PipeMessage{ClientAck{false, "bad ticket"}});
  ASSERT_TRUE(frame);
  EXPECT_EQ(payload_of(*frame), R"({"type":"client_ack","ok":false,"error":"bad ticket"})");

  // Null is accepted on reading and means the same as leaving the member out, although the encoder
  // does not write it.
  auto m = decode_pipe_frame(frame_of(R"({"type":"client_ack","ok":true,"error":null})"));
  ASSERT_TRUE(m) << m.error().display();
  ASSERT_NE(m->get<ClientAck>(), nullptr);
  EXPECT_TRUE(m->get<ClientAck>()->ok);
  EXPECT_FALSE(m->get<ClientAck>()->error);
}

TEST(PipeFrame, MinimalLaunchConfigTakesItsDefaultsAndWritesBackFiveMembers) {
  const std::string doc =
      R"({"type":"launch_grant","echo_nonce":"cn-1","ticket":"T","ticket_nonce":"N",)"
      R"("account":{"kind":"offline","username":"Alex"},"launch_config":{"assets_dir":"C:\\assets"}})";
  auto m = decode_pipe_frame(frame_of(doc));
  ASSERT_TRUE(m) << m.error().display();
  const LaunchGrant* g = m->get<LaunchGrant>();
  ASSERT_NE(g, nullptr);
  const LaunchConfig& c = g->launch_config;
  EXPECT_EQ(c.assets_dir, "C:\\assets");
  EXPECT_EQ(c.session_server_url, default_session_server_url());
  // Tests presence, not value: an optional bool holding false would still count as set and fail
  // here.
  EXPECT_FALSE(c.resolution_width || c.resolution_height || c.fullscreen || c.vsync || c.fps_limit || c.target_server);
  EXPECT_EQ(c.api_url, "");
  EXPECT_EQ(c.machine_fp_hash, "");
  EXPECT_EQ(c.language, "");

  auto json = to_json(c);
  ASSERT_TRUE(json);
  // Only the five members that are not optional appear, with the defaults written out even where
  // they are empty.
  EXPECT_EQ(*json, R"({"assets_dir":"C:\\assets","session_server_url":")" + default_session_server_url() +
                       R"(","api_url":"","machine_fp_hash":"","language":""})");

  // Inside a message the configuration must have the same text as when written alone, so the
  // expected payload is built from the JSON above.
  auto frame = encode_pipe_frame(*m);
  ASSERT_TRUE(frame);
  EXPECT_EQ(payload_of(*frame),
            R"({"type":"launch_grant","echo_nonce":"cn-1","ticket":"T","ticket_nonce":"N",)"
            R"("account":{"kind":"offline","username":"Alex"},"launch_config":)" +
                *json + "}");
}

TEST(PipeFrame, EveryKindRoundTrips) {
  for (const PipeMessage& m : one_of_each_kind()) {
    SCOPED_TRACE(std::string(m.type()));
    auto frame = encode_pipe_frame(m);
    ASSERT_TRUE(frame) << frame.error().display();
    // The comma after the type shows that the tag comes first and that members follow it.
    EXPECT_TRUE(payload_of(*frame).starts_with(R"({"type":")" + std::string(m.type()) + R"(",)"));
    auto back = decode_pipe_frame(frame->span());
    ASSERT_TRUE(back) << back.error().display();
    EXPECT_EQ(back->type(), m.type());
    EXPECT_TRUE(*back == m);
    auto again = encode_pipe_frame(*back);
    ASSERT_TRUE(again);
    // Comparing the bytes too catches a difference that the equality of the messages might not
    // look at.
    EXPECT_EQ(payload_of(*again), payload_of(*frame));
  }
}

TEST(PipeFrame, MicrosoftAccountIsWrittenKindFirst) {
  auto frame = encode_pipe_frame(grant(microsoft(), config_for("a")));
  ASSERT_TRUE(frame);
  // Searches for the account alone, so this test does not depend on the members around it.
  EXPECT_NE(payload_of(*frame).find(R"("account":{"kind":"microsoft","username":"Steve",)"
                                    R"("uuid":"069a79f4-44e9-4726-a5be-fca90e38aaf5","access_token":"at-secret",)"
                                    R"("msa_refresh_token":"rt-secret"})"),
            std::string::npos)
      << payload_of(*frame);
}

TEST(PipeFrame, KeysInAnyOrderWithTheTagLastAndUnknownKeys) {
  // With the tag at the very end, the earlier members have been passed over by the time the type
  // is known, so they must be read again from the start of the object. The nested value of extra
  // is skipped, and the negative build number is accepted.
  auto m = decode_pipe_frame(frame_of(
      R"({"client_nonce":"n","extra":{"deep":[1,{"x":null}]},"client_sha256":"s","client_build":-7,)"
      R"("client_version":"v","client_pid":1,"type":"client_hello"})"));
  ASSERT_TRUE(m) << m.error().display();
  ASSERT_NE(m->get<ClientHello>(), nullptr);
  EXPECT_EQ(*m->get<ClientHello>(), (ClientHello{1, "v", -7, "s", "n"}));

  // The same for an account inside a message: both objects have their tag last. The null fps_limit
  // counts as absent, and skin is an unknown key of the account.
  m = decode_pipe_frame(frame_of(
      R"({"launch_config":{"language":"en","assets_dir":"a","fps_limit":null},"ticket_nonce":"N","account":)"
      R"({"msa_refresh_token":"r","uuid":"u","access_token":"a","username":"x","kind":"microsoft","skin":"s"},)"
      R"("ticket":"T","echo_nonce":"e","type":"launch_grant"})"));
  ASSERT_TRUE(m) << m.error().display();
  const LaunchGrant* g = m->get<LaunchGrant>();
  ASSERT_NE(g, nullptr);
  ASSERT_NE(g->account.microsoft(), nullptr);
  EXPECT_EQ(g->account.microsoft()->msa_refresh_token.expose(), "r");
  EXPECT_EQ(g->ticket.expose(), "T");
  EXPECT_EQ(g->launch_config.language, "en");

  // Members of another kind are unknown keys to an offline account.
  m = decode_pipe_frame(frame_of(
      R"({"type":"launch_grant","echo_nonce":"e","ticket":"T","ticket_nonce":"N","launch_config":{"assets_dir":"a"},)"
      R"("account":{"kind":"offline","username":"x","uuid":5,"access_token":[]}})"));
  // The number and the array would be of the wrong type for a Microsoft account. An offline
  // account skips these keys without looking at their types.
  ASSERT_TRUE(m) << m.error().display();
  EXPECT_EQ(m->get<LaunchGrant>()->account, AccountGrant::offline("x"));
}

TEST(PipeFrame, DecodeChecksInTheirOrder) {
  const std::string ready = R"({"type":"client_ready","init_ms":5})";
  // Padded with spaces, which JSON allows after the document, to reach the payload limit exactly
  // with a message that is still valid.
  std::string max_payload = ready + std::string(kMaxPipePayload - ready.size(), ' ');
  std::string garbage(kMaxPipePayload, 'x');
  // Several frames break two rules at once and fix which one is reported. A header of 16385 with
  // no body is oversize before it is a mismatch. The header 0x01000000 is sent as 00 00 00 01,
  // which read from the other end would be a length of 1.
  const struct {
    Bytes frame;
    std::string display;
  } cases[] = {
      {{}, "invalid format: pipe frame shorter than 4-byte header"},
      {{0x05, 0x00, 0x00}, "invalid format: pipe frame shorter than 4-byte header"},
      {{0, 0, 0, 0}, "invalid format: zero-length pipe frame"},
      {frame_of(0, "{}"), "invalid format: zero-length pipe frame"},  // zero before the length test
      {frame_of(16385, ""), "pipe frame too large: 16385"},             // oversize before the length test
      {frame_of(16385, std::string(16385, '{')), "pipe frame too large: 16385"},
      {frame_of(0xFFFFFFFFu, "{}"), "pipe frame too large: 4294967295"},
      {frame_of(0x01000000u, ""), "pipe frame too large: 16777216"},  // the header is little-endian
      {frame_of(5, "123456"), "invalid format: pipe frame length mismatch: header=5, body=6"},
      {frame_of(5, "1234"), "invalid format: pipe frame length mismatch: header=5, body=4"},
      {frame_of(16384, ""), "invalid format: pipe frame length mismatch: header=16384, body=0"},
  };
  for (const auto& c : cases) {
    auto m = decode_pipe_frame(c.frame);
    ASSERT_FALSE(m) << c.display;
    EXPECT_EQ(m.error().display(), c.display);
  }
  auto m = decode_pipe_frame(frame_of(16385, ""));
  // The size is available as data as well as in the text. It is what the header claims, as the
  // body here is empty.
  ASSERT_NE(m.error().get<ProtoError::PipeFrameTooLarge>(), nullptr);
  EXPECT_EQ(m.error().get<ProtoError::PipeFrameTooLarge>()->size, 16385u);
  EXPECT_EQ(decode_pipe_frame(frame_of(5, "123456")).error().kind(), ProtoError::Kind::InvalidFormat);

  // The largest frame is accepted as a frame; its JSON decides.
  m = decode_pipe_frame(frame_of(garbage));
  // At exactly the limit the frame checks pass, so the refusal comes from the JSON reader.
  ASSERT_FALSE(m);
  EXPECT_TRUE(is_error_at_some_position(m.error().display(), "json error: expected value"));
  m = decode_pipe_frame(frame_of(max_payload));
  ASSERT_TRUE(m) << m.error().display();
  EXPECT_EQ(m->get<ClientReady>()->init_ms, 5u);
}

TEST(PipeFrame, ReadingErrorsNameTheTagTheKindAndMissingMembers) {
  // Ends after a comma with account and launch_config still to come, so that each case can add its
  // own version of them.
  const std::string grant_start = R"({"type":"launch_grant","echo_nonce":"e","ticket":"T","ticket_nonce":"N",)";
  const std::string config = R"("launch_config":{"assets_dir":"a"})";
  // The messages stand without a position, as the helper accepts any line and column; exact places
  // are tested separately below. The cases cover the tag first, then members of each kind, then
  // the account and configuration nested in a grant.
  const struct {
    std::string payload;
    std::string message;
  } cases[] = {
      {R"({"client_pid":1})", "missing field `type`"},
      {R"({})", "missing field `type`"},
      {R"({"type":"client_ready","init_ms":1,"type":"client_ready"})", "duplicate field `type`"},
      {R"({"type":"client_ready","type":"bogus"})", "duplicate field `type`"},
      {R"({"type":"bogus","init_ms":1})",
       "unknown variant `bogus`, expected one of `client_hello`, `launch_grant`, `client_ack`, `client_ready`"},
      {R"({"type":"Client_Ready","init_ms":1})",
       "unknown variant `Client_Ready`, expected one of `client_hello`, `launch_grant`, `client_ack`, `client_ready`"},
      {R"({"type":3,"init_ms":1})", "invalid type: integer `3`, expected a string"},
      {R"({"type":null})", "invalid type: null, expected a string"},
      {R"(["client_ready",1])", "invalid type: sequence, expected internally tagged enum PipeMessage"},
      {R"([])", "invalid type: sequence, expected internally tagged enum PipeMessage"},
      {R"("client_ready")", "invalid type: string \"client_ready\", expected internally tagged enum PipeMessage"},
      {R"({"type":"client_ready","init_ms":1,"init_ms":2})", "duplicate field `init_ms`"},
      {R"({"type":"client_ready"})", "missing field `init_ms`"},
      {R"({"type":"client_ready","init_ms":1.5})", "invalid type: floating point `1.5`, expected u32"},
      {R"({"type":"client_ack"})", "missing field `ok`"},
      {R"({"type":"client_ack","ok":1})", "invalid type: integer `1`, expected a boolean"},
      {R"({"type":"client_hello","client_pid":-1})", "invalid value: integer `-1`, expected u32"},
      {R"({"type":"client_hello","client_pid":4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"type":"client_hello","client_pid":1})", "missing field `client_version`"},
      {grant_start + config + "}", "missing field `account`"},
      {grant_start + R"("account":{"kind":"offline","username":"x"}})", "missing field `launch_config`"},
      {grant_start + R"("account":{"username":"x"},)" + config + "}", "missing field `kind`"},
      {grant_start + R"("account":{"kind":"steam","username":"x"},)" + config + "}",
       "unknown variant `steam`, expected `microsoft` or `offline`"},
      {grant_start + R"("account":{"kind":0,"username":"x"},)" + config + "}",
       "invalid type: integer `0`, expected a string"},
      {grant_start + R"("account":{"kind":"offline","kind":"offline","username":"x"},)" + config + "}",
       "duplicate field `kind`"},
      {grant_start + R"("account":["offline","x"],)" + config + "}",
       "invalid type: sequence, expected internally tagged enum AccountGrant"},
      {grant_start + R"("account":{"kind":"microsoft","username":"x","access_token":"a","msa_refresh_token":"r"},)" +
           config + "}",
       "missing field `uuid`"},
      {grant_start + R"("account":{"kind":"offline"},)" + config + "}", "missing field `username`"},
      {grant_start + R"("account":{"kind":"offline","username":"x"},"launch_config":{}})", "missing field `assets_dir`"},
      {grant_start + R"("account":{"kind":"offline","username":"x"},"launch_config":{"assets_dir":"a","fps_limit":-1}})",
       "invalid value: integer `-1`, expected u32"},
      {grant_start +
           R"("account":{"kind":"offline","username":"x"},"launch_config":{"assets_dir":"a","session_server_url":null}})",
       "invalid type: null, expected a string"},
      {grant_start + R"("account":{"kind":"offline","username":"x"},"launch_config":{"assets_dir":"a","vsync":"on"}})",
       "invalid type: string \"on\", expected a boolean"},
      {grant_start + R"("ticket":"again","account":{"kind":"offline","username":"x"},)" + config + "}",
       "duplicate field `ticket`"},
      // Syntax faults win over everything the object would otherwise be refused for.
      {R"({"init_ms":1,"x":tru})", "expected ident"},
      {R"({"type":"client_ready","init_ms":1)", "EOF while parsing an object"},
      {R"({"type":"client_ready","init_ms":1} x)", "trailing characters"},
      {R"({"type":"client_ready","init_ms":1}{})", "trailing characters"},
  };
  for (const auto& c : cases) {
    auto m = decode_pipe_frame(frame_of(c.payload));
    ASSERT_FALSE(m) << c.payload;
    // The frames are well formed, so none of these may be reported as a frame fault.
    EXPECT_EQ(m.error().kind(), ProtoError::Kind::Json) << c.payload;
    const std::string display = m.error().display();
    ASSERT_TRUE(display.starts_with("json error: ")) << display;
    // Skips the 12 characters of the prefix checked just above.
    EXPECT_TRUE(is_error_at_some_position(display.substr(12), c.message)) << c.payload;
  }
}

// A missing member is placed after the closing brace of the object that
// lacks it, however deep that object sits in the message.
TEST(PipeFrame, AMissingMemberIsPlacedAfterTheObjectThatLacksIt) {
  const std::string start = R"({"type":"launch_grant","echo_nonce":"e","ticket":"T","ticket_nonce":"N",)";
  const std::string offline = R"({"kind":"offline","username":"x"})";
  const std::string config = R"({"assets_dir":"a"})";
  // The payload is cut in three around the faulty object, so the expected column is the length of
  // before plus that of lacking. For {"init_ms":1} followed by two spaces that is 13, and the
  // spaces do not count.
  const struct {
    std::string lacking;  // the object that lacks the member
    std::string before, after;
    std::string message;
  } cases[] = {
      {R"({"username":"x"})", start + R"("account":)", R"(,"launch_config":)" + config + "}", "missing field `kind`"},
      {R"({"kind":"microsoft","username":"x","uuid":"u","msa_refresh_token":"r"})", start + R"("account":)",
       R"(,"launch_config":)" + config + "}", "missing field `access_token`"},
      {"{}", start + R"("account":)" + offline + R"(,"launch_config":)", "}", "missing field `assets_dir`"},
      {"{ }", start + R"("account":)" + offline + R"(,"launch_config":)", R"(,"x":1})", "missing field `assets_dir`"},
      {start + R"("account":)" + offline + "}", "", "", "missing field `launch_config`"},
      {R"({"init_ms":1})", "", "  ", "missing field `type`"},
  };
  for (const auto& c : cases) {
    // before and after are empty when the message object itself is the one that lacks the member.
    const std::string payload = c.before + c.lacking + c.after;
    auto m = decode_pipe_frame(frame_of(payload));
    ASSERT_FALSE(m) << payload;
    EXPECT_EQ(m.error().display(), "json error: " + c.message + " at line 1 column " +
                                       std::to_string(c.before.size() + c.lacking.size()))
        << payload;
  }
}

TEST(PipeFrame, EncoderRefusesJsonLongerThan16384Bytes) {
  // An acknowledgement with empty error text; its length is what the JSON costs apart from the
  // text. The letter e needs no escape, so each one added makes the payload one byte longer.
  const std::string shell = R"({"type":"client_ack","ok":false,"error":""})";
  PipeMessage ack{ClientAck{false, std::string(kMaxPipePayload - shell.size(), 'e')}};
  auto frame = encode_pipe_frame(ack);
  ASSERT_TRUE(frame) << frame.error().display();
  // The payload fills the limit exactly, and the header comes on top of it.
  EXPECT_EQ(frame->size(), kMaxPipePayload + 4);
  auto back = decode_pipe_frame(frame->span());
  ASSERT_TRUE(back) << back.error().display();
  EXPECT_TRUE(*back == ack);

  // One letter more is the smallest payload that must be refused.
  ack = PipeMessage{ClientAck{false, std::string(kMaxPipePayload - shell.size() + 1, 'e')}};
  frame = encode_pipe_frame(ack);
  ASSERT_FALSE(frame);
  EXPECT_EQ(frame.error().display(), "pipe frame too large: 16385");
  ASSERT_NE(frame.error().get<ProtoError::PipeFrameTooLarge>(), nullptr);
  EXPECT_EQ(frame.error().get<ProtoError::PipeFrameTooLarge>()->size, 16385u);

  // Escapes count as written: 3000 line feeds are 6000 bytes of JSON.
  ack = PipeMessage{ClientAck{false, std::string(3000, '\n') + std::string(12000, 'e')}};
  // The text has 15000 characters and would fit as it stands. Escaped it takes 2 * 3000 + 12000 =
  // 18000 bytes plus the shell, so the limit has to be applied to the finished JSON.
  frame = encode_pipe_frame(ack);
  ASSERT_FALSE(frame);
  EXPECT_EQ(frame.error().display(), "pipe frame too large: " + std::to_string(shell.size() + 18000));
}

TEST(PipeFrame, EncoderRefusesTextThatIsNotUtf8) {
  // The bad byte follows three good ones. The offset in the message counts within this text, not
  // within the payload or the frame.
  auto frame = encode_pipe_frame(PipeMessage{ClientHello{1, "1.0\xff", 1, "s", "n"}});
  ASSERT_FALSE(frame);
  EXPECT_EQ(frame.error().kind(), ProtoError::Kind::Json);
  EXPECT_EQ(frame.error().display(), "json error: invalid UTF-8 in string at byte 3");
}

TEST(PipeDiagnostics, SecretsAreRedacted) {
  const PipeMessage m = grant(microsoft(), full_config());
  // Refers into m, which therefore has to live as long as g is used.
  const LaunchGrant& g = *m.get<LaunchGrant>();
  // Optional members print as Some(...) when set, and the nested account and configuration print
  // in full inside the grant.
  EXPECT_EQ(g.debug_string(),
            R"(LaunchGrant { echo_nonce: "cn-1", ticket: "[REDACTED]", ticket_nonce: "[REDACTED]", account: Microsoft { )"
            R"(username: "Steve", uuid: "069a79f4-44e9-4726-a5be-fca90e38aaf5", access_token: "[REDACTED]", )"
            R"(msa_refresh_token: "[REDACTED]" }, launch_config: LaunchConfig { )"
            R"(assets_dir: "C:\\Users\\Łukasz\\AppData\\Local\\Korvane\\assets", )"
            R"(session_server_url: "https://session.other.example", resolution_width: Some(1920), )"
            R"(resolution_height: Some(1080), fullscreen: Some(false), vsync: Some(true), fps_limit: Some(4294967295), )"
            R"(target_server: Some("play.example.net:25566"), api_url: "https://api.korvane.example", )"
            R"(machine_fp_hash: "fp", language: "ru_RU" } })");
  // Looks for the raw values as well, so a secret would be found even if the expected text above
  // were changed to include it. For the ticket only the part before the dot is searched, which
  // also catches a shortened form.
  for (std::string_view secret : {"eyJwIjoxfQ", "tn-1", "at-secret", "rt-secret"})
    EXPECT_EQ(g.debug_string().find(secret), std::string::npos) << secret;

  EXPECT_EQ(AccountGrant::offline("Alex\n").debug_string(), R"(Offline { username: "Alex\n" })");
  // Empty tokens are redacted like any others, so the text does not reveal that they are missing.
  EXPECT_EQ(AccountGrant::microsoft("", "", {}, {}).debug_string(),
            R"(Microsoft { username: "", uuid: "", access_token: "[REDACTED]", msa_refresh_token: "[REDACTED]" })");
  LaunchConfig plain = config_for("a");
  // Replaces the default address with a fixed one, so the expected text does not depend on that
  // default.
  plain.session_server_url = "s";
  EXPECT_EQ(plain.debug_string(),
            R"(LaunchConfig { assets_dir: "a", session_server_url: "s", resolution_width: None, resolution_height: None, )"
            R"(fullscreen: None, vsync: None, fps_limit: None, target_server: None, api_url: "", machine_fp_hash: "", )"
            R"(language: "" })");
}

TEST(PipeAccountGrant, KindsAndCopies) {
  const AccountGrant ms = microsoft();
  EXPECT_EQ(ms.kind(), AccountGrant::Kind::Microsoft);
  EXPECT_EQ(ms.kind_name(), "microsoft");
  EXPECT_EQ(ms.username(), "Steve");
  // Without an argument offline() asks for the record and gives null for an account of the other
  // kind; with a name it makes an account.
  EXPECT_EQ(ms.offline(), nullptr);
  const AccountGrant copy = ms.clone();
  EXPECT_EQ(copy, ms);
  // Reads the token itself, to show that clone() carries the value over and not just the names.
  EXPECT_EQ(copy.microsoft()->access_token.expose(), "at-secret");

  const AccountGrant off = AccountGrant::offline("Alex");
  EXPECT_EQ(off.kind(), AccountGrant::Kind::Offline);
  EXPECT_EQ(off.kind_name(), "offline");
  EXPECT_EQ(off.username(), "Alex");
  EXPECT_EQ(off.clone(), off);
  auto json = to_json(off);
  ASSERT_TRUE(json);
  EXPECT_EQ(*json, R"({"kind":"offline","username":"Alex"})");
  // An account can be read on its own, outside a message, with the same tag rules.
  auto back = from_json<AccountGrant>(*json);
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(*back, off);
}

// Robustness: every truncation and every single-byte change of valid frames
// gives an error or a whole message, never a crash or a partial result.
TEST(PipeFrameRobustness, TruncationsAndSingleByteChanges) {
  // Counts the changed frames that still decode, so the test fails if the branch for them was not
  // reached at all.
  std::size_t decoded = 0;
  for (const PipeMessage& m : one_of_each_kind()) {
    auto frame = encode_pipe_frame(m);
    ASSERT_TRUE(frame);
    // A plain copy that can be cut and altered while the encoded frame stays as it was.
    const Bytes valid(frame->data(), frame->data() + frame->size());

    // Stops one short of the whole frame. Below 4 bytes the header is incomplete, and from there
    // on the body is shorter than the header says, so each cut is a frame fault and the JSON is
    // not reached.
    for (std::size_t len = 0; len < valid.size(); ++len) {
      const Bytes cut(valid.begin(), valid.begin() + static_cast<std::ptrdiff_t>(len));
      auto r = decode_pipe_frame(cut);
      ASSERT_FALSE(r) << "truncated to " << len;
      EXPECT_EQ(r.error().kind(), ProtoError::Kind::InvalidFormat) << len;
    }

    for (std::size_t i = 0; i < valid.size(); ++i) {
      // The masks flip the lowest bit, the bit that separates upper from lower case in ASCII
      // letters, the top bit, which takes a byte out of ASCII, and all bits at once. The header
      // bytes are changed too.
      for (std::uint8_t change : {0x01, 0x20, 0x80, 0xFF}) {
        Bytes bad = valid;
        bad[i] ^= change;
        auto r = decode_pipe_frame(bad);
        if (r) {
          // A message that decodes is whole: it encodes again.
          ++decoded;
          auto again = encode_pipe_frame(*r);
          EXPECT_TRUE(again) << "byte " << i;
        } else {
          EXPECT_FALSE(r.error().display().empty());
        }
      }
      // Puts characters that matter to JSON in the place of each payload byte: quotes, brackets, a
      // backslash, NUL and a digit. The result is not looked at, since the point is that decoding
      // returns.
      for (char put : {'"', '{', ']', ':', '\\', '\0', '9'}) {
        Bytes bad = valid;
        if (i < 4) continue;  // the header is covered above
        bad[i] = static_cast<std::uint8_t>(put);
        (void)decode_pipe_frame(bad);
      }
    }
  }
  EXPECT_GT(decoded, 0u);  // some changes land inside texts and still decode
}

TEST(PipeFrameRobustness, NestingAndOddValuesInUnknownMembers) {
  // levels counts the message object as well, so it makes levels - 1 arrays: 127 gives 126 of them
  // inside the object.
  const auto nested = [](std::size_t levels) {
    // The message object is the first level.
    return R"({"type":"client_ready","init_ms":1,"x":)" + std::string(levels - 1, '[') + std::string(levels - 1, ']') + "}";
  };
  // 127 levels are the most that is accepted, and one more is refused. The limit holds inside an
  // unknown member too, because its value is read through in full.
  auto m = decode_pipe_frame(frame_of(nested(127)));
  EXPECT_TRUE(m) << m.error().display();
  m = decode_pipe_frame(frame_of(nested(128)));
  ASSERT_FALSE(m);
  EXPECT_TRUE(m.error().display().starts_with("json error: recursion limit exceeded")) << m.error().display();

  m = decode_pipe_frame(frame_of(
      R"({"type":"client_ready","n":[-0,1e400,1.5e-400,18446744073709551616,-9223372036854775809],"init_ms":2})"));
  // 1e400 is beyond the range of a double and is refused even though n is an unknown member: the
  // first pass reads each value and does not merely skip it.
  ASSERT_FALSE(m);
  EXPECT_TRUE(m.error().display().starts_with("json error: number out of range")) << m.error().display();
  // The same list without 1e400 is accepted: a number too small for a double and integers beyond
  // 64 bits are no faults here. The added text is a surrogate pair, which has to be read as one
  // character.
  m = decode_pipe_frame(frame_of(
      R"({"type":"client_ready","n":[-0,1.5e-400,18446744073709551616,-9223372036854775809,"\ud83d\ude00"],"init_ms":2})"));
  ASSERT_TRUE(m) << m.error().display();
  EXPECT_EQ(m->get<ClientReady>()->init_ms, 2u);

  // Floats that are whole numbers stay floats after the object is copied.
  m = decode_pipe_frame(frame_of(R"({"type":"client_ready","init_ms":5.0})"));
  ASSERT_FALSE(m);
  EXPECT_TRUE(is_error_at_some_position(m.error().display().substr(12), "invalid type: floating point `5.0`, expected u32"))
      << m.error().display();
  // 1e2 equals 100 but is written with an exponent, which makes it a floating point number and so
  // not valid for an integer member.
  m = decode_pipe_frame(frame_of(R"({"type":"client_ready","init_ms":1e2})"));
  ASSERT_FALSE(m);
  EXPECT_TRUE(m.error().display().find("floating point") != std::string::npos) << m.error().display();
}

}  // namespace
}  // namespace korvane_proto::dto
