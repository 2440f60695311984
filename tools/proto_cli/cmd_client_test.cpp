// SPDX-License-Identifier: Apache-2.0
// The client-protocol subcommands, through the real executable.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <korvane_proto/deployment.hpp>

#include "proto_cli_test_support.hpp"
#include "support/process.hpp"

namespace korvane::proto_cli {
namespace {

using korvane::testing::ProcessResult;
using korvane::testing::TempDir;
using test::run_tool;

// A refusal: exit 1, nothing on stdout, exactly `line` on stderr.
void expect_refused(const ProcessResult& r, const std::string& line) {
  // A mismatch prints the tool's stderr, so a failing run shows the tool's own reason next to the
  // status.
  EXPECT_EQ(r.exit_code, 1) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, line + "\n");
}

// A usage error is told apart from a refusal by its status: 2 for a malformed command line, 1 for
// well-formed input that the tool turns down. The message has to carry the usage hint on the same
// line.
void expect_usage_error(const ProcessResult& r) {
  EXPECT_EQ(r.exit_code, 2) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("; usage: korvane-proto "), std::string::npos) << r.err;
  // The first newline must also be the last character, which makes the message one complete line.
  // For an empty stderr both sides would be npos, since size() - 1 wraps round, so it is the check
  // above that catches silence.
  EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
}

// Builds the expected pipe frame independently of the tool: a 4-byte little-endian byte count,
// then the JSON text. "{}" gives 02 00 00 00 followed by the two characters.
std::string frame_of(std::string_view json) {
  const auto n = static_cast<std::uint32_t>(json.size());
  // The braces list four characters, so zero bytes stay in the string; building it from a C string
  // would stop at the first zero.
  std::string out = {static_cast<char>(n & 0xFF), static_cast<char>((n >> 8) & 0xFF), static_cast<char>((n >> 16) & 0xFF),
                     static_cast<char>(n >> 24)};
  out += json;
  return out;
}

// The verdict is given twice, as the exit status and as a word on stdout. A false verdict is still
// an answer, so unlike a refusal it leaves stderr empty.
TEST(ProtoCliClient, ValidateAnswersTrueOrFalse) {
  const std::string official(korvane_proto::deployment::kSessionServerUrl);
  // The rows sit close to the borders of the rules: Com7 is refused whatever its case while LPT10
  // passes, and trailing slashes on the official URL pass while an explicit port does not. For
  // reserved-name, true means that the name is reserved, so con.txt gives true. The literal with
  // \xa9 is split in two because the following e would otherwise be read as another hex digit.
  const struct {
    std::string kind;
    std::string text;
    bool ok;
  } cases[] = {
      {"cape-id", "red_cape_01", true},
      {"cape-id", "Red_cape", false},
      {"cosmetic-3d-id", "hat-v2_blue", true},
      {"assets-id", "Com7", false},
      {"assets-id", "LPT10", true},
      {"asset-path", "textures/block/stone.png", true},
      {"asset-path", "donn\xc3\xa9" "es/\xc3\xa9t\xc3\xa9.ogg", true},
      {"asset-path", "aux/file", false},
      {"asset-path", "", false},
      {"offline-username", "Steve_01", true},
      {"offline-username", "St", false},
      {"reserved-name", "con.txt", true},
      {"reserved-name", "CONIN$", false},
      {"session-server-url", official + "//", true},
      {"session-server-url", official + ":443", false},
  };
  for (const auto& c : cases) {
    const auto r = run_tool({"validate", c.kind, c.text});
    EXPECT_EQ(r.exit_code, c.ok ? 0 : 1) << c.kind << " " << c.text;
    EXPECT_EQ(r.out, c.ok ? "true\n" : "false\n") << c.kind << " " << c.text;
    EXPECT_EQ(r.err, "");
  }
  // A text that looks like an option goes after "--".
  const auto r = run_tool({"validate", "asset-path", "--", "--x"});
  // "--x" is itself an acceptable asset path, so the answer true shows that the text reached the
  // validator and was not taken for an option.
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "true\n");
}

TEST(ProtoCliClient, UsageErrors) {
  // These cover missing and surplus arguments, an unknown kind, an unknown option and an unknown
  // record name. The files named here are not created by the test, so status 2 also shows that the
  // command line is judged before a file is opened; a read error would give 1.
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"validate", "cape-id"},
           {"validate", "colour", "red"},
           {"validate", "cape-id", "a", "b"},
           {"validate", "--strict", "cape-id", "a"},
           {"normalize-host"},
           {"normalize-host", "a", "b"},
           {"defaults", "x"},
           {"frame"},
           {"frame", "encode", "a", "b"},
           {"frame", "decode", "a", "b"},
           {"record"},
           {"record", "NoSuchRecord", "x.json"},
           {"record", "ClientHello", "a", "b"},
       }) {
    // Labels a failure with the first one or two words of the command. The size checks come before
    // the indexing, so a one-word case such as "frame" does not read past its end.
    SCOPED_TRACE(args.empty() ? "" : args[0] + (args.size() > 1 ? " " + args[1] : ""));
    expect_usage_error(run_tool(args));
  }
}

TEST(ProtoCliClient, NormalizeHost) {
  // One input exercises several steps together: outer blanks are trimmed, letters lowered, and
  // both the trailing dot and the port 25565 dropped.
  auto r = run_tool({"normalize-host", "  Play.Example.NET.:25565 "});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "play.example.net\n");
  // Another port is kept, and the brackets stay so that the colons of the address are not confused
  // with the one before the port.
  r = run_tool({"normalize-host", "[::1]:19132"});
  EXPECT_EQ(r.out, "[::1]:19132\n");
  // Only ASCII letters are lowered: C becomes c, but the two bytes of the accented capital stay as
  // they are. The port text is kept as written, leading zeros included.
  r = run_tool({"normalize-host", "Caf\xc3\x89.example:0080"});
  EXPECT_EQ(r.out, "caf\xc3\x89.example:0080\n");
  // A malformed port and an inner blank are refusals with status 1, not usage errors, because the
  // argument count is right.
  expect_refused(run_tool({"normalize-host", "host:80a"}), "no result");
  expect_refused(run_tool({"normalize-host", "a b"}), "no result");
}

TEST(ProtoCliClient, DefaultsAreFiveLines) {
  const auto r = run_tool({"defaults"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // The URLs come from the deployment constants, so the test follows a change of address, while
  // the key names, their order, the channel and the account kind are pinned as literals.
  EXPECT_EQ(r.out, "dl_base_url=" + std::string(korvane_proto::deployment::kDownloadBaseUrl) +
                       "\napi_base_url=" + std::string(korvane_proto::deployment::kApiBaseUrl) +
                       "\ndefault_channel=release\ndefault_account_kind=offline\ndefault_session_server_url=" +
                       std::string(korvane_proto::deployment::kSessionServerUrl) + "\n");
  EXPECT_EQ(r.err, "");
}

TEST(ProtoCliClient, FrameEncodeAndDecode) {
  TempDir dir;
  // The canonical form that encode must produce from the untidy file below. Keys take a fixed
  // order, white space and the unknown "note" go, and api_url and machine_fp_hash, absent from the
  // input, appear as empty strings. Optional settings without a value, such as vsync, are left
  // out.
  const std::string compact =
      R"({"type":"launch_grant","echo_nonce":"cn","ticket":"T.S","ticket_nonce":"tn",)"
      R"("account":{"kind":"microsoft","username":"Steve","uuid":"u","access_token":"at","msa_refresh_token":"rt"},)"
      R"("launch_config":{"assets_dir":"a","session_server_url":"s","fps_limit":60,"api_url":"","machine_fp_hash":"",)"
      R"("language":"en"}})";
  // Another key order, white space and an unknown key.
  korvane::testing::write_file(dir / "grant.json",
                               "{\n  \"launch_config\": {\"language\": \"en\", \"fps_limit\": 60, \"assets_dir\": \"a\", "
                               "\"session_server_url\": \"s\"},\n  \"type\": \"launch_grant\", \"note\": [1],\n"
                               "  \"account\": {\"username\": \"Steve\", \"kind\": \"microsoft\", \"uuid\": \"u\", "
                               "\"access_token\": \"at\", \"msa_refresh_token\": \"rt\"},\n"
                               "  \"echo_nonce\": \"cn\", \"ticket\": \"T.S\", \"ticket_nonce\": \"tn\"\n}\n");
  auto r = run_tool({"frame", "encode", (dir / "grant.json").string()});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // The output is the frame alone, without a closing newline; an extra byte would make the length
  // in the header wrong.
  EXPECT_EQ(r.out, frame_of(compact));
  EXPECT_EQ(r.err, "");

  // The tool's own output becomes the input of decode, so this must come before r is reused.
  // Decode prints text for a reader and therefore ends with a newline.
  korvane::testing::write_file(dir / "grant.frame", r.out);
  r = run_tool({"frame", "decode", (dir / "grant.frame").string()});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, compact + "\n");

  // Inputs with zero bytes are built with an explicit length. The header 01 40 00 00 means 0x4001
  // = 16385 and has no body, so the size limit is reported ahead of the length mismatch. For
  // encode, 41 characters before the error text, 16342 letters and 2 closing characters also make
  // 16385.
  const struct {
    std::string input;
    const char* command;
    std::string line;
  } refusals[] = {
      {std::string(4, '\0'), "decode", "invalid format: zero-length pipe frame"},
      {"abc", "decode", "invalid format: pipe frame shorter than 4-byte header"},
      {frame_of("{}") + "x", "decode", "invalid format: pipe frame length mismatch: header=2, body=3"},
      {std::string("\x01\x40\x00\x00", 4), "decode", "pipe frame too large: 16385"},
      {R"({"type":"client_ack","ok":false,"error":")" + std::string(16342, 'e') + "\"}", "encode",
       "pipe frame too large: 16385"},
  };
  for (const auto& c : refusals) {
    korvane::testing::write_file(dir / "in", c.input);
    expect_refused(run_tool({"frame", c.command, (dir / "in").string()}), c.line);
  }

  // Reading errors are the reader's message; a control character in it stays on the line.
  korvane::testing::write_file(dir / "bad.json", R"({"type":"client_hello\n"})");
  r = run_tool({"frame", "encode", (dir / "bad.json").string()});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(r.err.starts_with(
      "json error: unknown variant `client_hello\\u000a`, expected one of `client_hello`, `launch_grant`, "
      "`client_ack`, `client_ready` at line "))
      << r.err;
  EXPECT_EQ(r.err.find('\n'), r.err.size() - 1);

  // The frame itself is well formed, so decoding gets past the header checks and the failure comes
  // from the JSON record inside.
  korvane::testing::write_file(dir / "bad.frame", frame_of(R"({"type":"client_ready"})"));
  r = run_tool({"frame", "decode", (dir / "bad.frame").string()});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_TRUE(r.err.starts_with("json error: missing field `init_ms` at line ")) << r.err;

  r = run_tool({"frame", "decode", (dir / "no-such-file").string()});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  // Only the prefix is compared, because the rest of the text depends on the system.
  EXPECT_TRUE(r.err.starts_with("io error: ")) << r.err;
}

TEST(ProtoCliClient, RecordShowsTheDiagnosticFormOrOk) {
  TempDir dir;
  // Records holding secrets print a diagnostic form with these replaced by [REDACTED], even when
  // the value is empty, as the ticket of LaunchTicketRes shows. Absent optional fields print None
  // and absent texts print "". The other records here print only ok, which says that the document
  // was read.
  const struct {
    std::string name;
    std::string doc;
    std::string out;
  } cases[] = {
      {"LaunchRedeemRes",
       R"({"client_session_id":"cs","heartbeat_token":"hb-secret","heartbeat_interval_sec":30,"server_time":5})",
       R"(LaunchRedeemRes { client_session_id: "cs", heartbeat_token: "[REDACTED]", heartbeat_interval_sec: 30, )"
       R"(kill_switch: None, server_time: 5 })"},
      {"LaunchTicketRes", R"({"ticket":"","jti":"j","nonce":"","expires_at":1,"server_time":2})",
       R"(LaunchTicketRes { ticket: "[REDACTED]", jti: "j", nonce: "[REDACTED]", expires_at: 1, server_time: 2 })"},
      {"AccountGrant", R"({"kind":"microsoft","username":"S","uuid":"u","access_token":"at","msa_refresh_token":"rt"})",
       R"(Microsoft { username: "S", uuid: "u", access_token: "[REDACTED]", msa_refresh_token: "[REDACTED]" })"},
      {"LaunchGrant",
       R"({"echo_nonce":"e","ticket":"T","ticket_nonce":"N","account":{"kind":"offline","username":"A"},)"
       R"("launch_config":{"assets_dir":"a","session_server_url":"s","vsync":false}})",
       R"(LaunchGrant { echo_nonce: "e", ticket: "[REDACTED]", ticket_nonce: "[REDACTED]", account: Offline { )"
       R"(username: "A" }, launch_config: LaunchConfig { assets_dir: "a", session_server_url: "s", )"
       R"(resolution_width: None, resolution_height: None, fullscreen: None, vsync: Some(false), fps_limit: None, )"
       R"(target_server: None, api_url: "", machine_fp_hash: "", language: "" } })"},
      {"ChannelHead", R"({"schema_version":1,"channel":"release","issued_at":1,"expires_at":2})", "ok"},
      {"PipeMessage", R"({"type":"client_ready","init_ms":1})", "ok"},
      {"HeartbeatReq", R"({"client_session_id":"c","heartbeat_token":"h","client_time":1})", "ok"},
      {"CosmeticsPeersRes", "{}", "ok"},
  };
  // The same file is overwritten for each row, so the record name on the command line is what
  // selects the reader.
  for (const auto& c : cases) {
    korvane::testing::write_file(dir / "doc.json", c.doc);
    const auto r = run_tool({"record", c.name, (dir / "doc.json").string()});
    EXPECT_EQ(r.exit_code, 0) << c.name << ": " << r.err;
    EXPECT_EQ(r.out, c.out + "\n") << c.name;
  }

  korvane::testing::write_file(dir / "doc.json", R"({"schema_version":1,"kid":"k","payload_b64":"p"})");
  // A required field left out is an error that names the field, whereas an absent kill_switch
  // above is simply None.
  auto r = run_tool({"record", "SignedEnvelope", (dir / "doc.json").string()});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(r.err.starts_with("json error: missing field `sig_b64` at line ")) << r.err;

  korvane::testing::write_file(dir / "doc.json", "[]");
  r = run_tool({"record", "KillSwitchInfo", (dir / "doc.json").string()});
  EXPECT_EQ(r.exit_code, 1);
  // A document of the wrong shape is refused with the name of the expected record. The position
  // after "at line" is left open.
  EXPECT_TRUE(r.err.starts_with("json error: invalid type: sequence, expected struct KillSwitchInfo at line ")) << r.err;
}

}  // namespace
}  // namespace korvane::proto_cli
