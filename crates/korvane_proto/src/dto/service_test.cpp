// SPDX-License-Identifier: Apache-2.0
#include <korvane_proto/dto/service.hpp>

#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <korvane_proto/deployment.hpp>
#include <korvane_proto/result.hpp>

namespace korvane_proto::dto {
namespace {

// `message` is `text` followed by the reader's position suffix.
::testing::AssertionResult is_error_at_some_position(const std::string& message, const std::string& text) {
  // Static, so the pattern is compiled once and not again for each table row.
  static const std::regex kSuffix(" at line [0-9]+ column [0-9]+$");
  // The prefix test has to come first: substr throws when the start lies beyond the end of the
  // message. regex_match must then consume the whole remainder, so extra words between the
  // expected text and the position make the check fail.
  if (message.starts_with(text) && std::regex_match(message.substr(text.size()), kSuffix))
    return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "got \"" << message << "\", expected \"" << text << " at line L column C\"";
}

void expect_base_url_form(const std::string& url) {
  // ASSERT leaves this helper at once, which keeps substr(8) from running on a text shorter than
  // the 8 characters of the scheme. It does not stop the calling test.
  ASSERT_TRUE(url.starts_with("https://")) << url;
  const std::string rest = url.substr(8);
  EXPECT_FALSE(rest.empty()) << url;
  EXPECT_EQ(rest.find('/'), std::string::npos) << url;
}

template <class T>
std::expected<void, JsonError> read_only(std::string_view doc) {
  // Drops the value and keeps just success or the error. That gives each record type the same
  // function signature, so the instances fit into one column of a table.
  auto r = from_json<T>(doc);
  if (!r) return std::unexpected(std::move(r).error());
  return {};
}

TEST(ServiceDefaults, ValuesAndForm) {
  EXPECT_EQ(dl_base_url(), deployment::kDownloadBaseUrl);
  EXPECT_EQ(api_base_url(), deployment::kApiBaseUrl);
  expect_base_url_form(dl_base_url());
  expect_base_url_form(api_base_url());

  std::string channel = default_channel();
  std::string kind = default_account_kind();
  EXPECT_EQ(channel, "release");
  EXPECT_EQ(kind, "offline");
  // Fresh texts: changing one leaves later results alone.
  channel += "-x";
  kind[0] = 'X';
  EXPECT_EQ(default_channel(), "release");
  EXPECT_EQ(default_account_kind(), "offline");
}

TEST(ErrorEnvelope, TimestampSkew) {
  // Zero is the telling input: it must be stored and written as a real time and not be mistaken
  // for an absent one.
  const ErrorEnvelope e = ErrorEnvelope::timestamp_skew(0);
  EXPECT_EQ(e.code, "TIMESTAMP_SKEW");
  EXPECT_EQ(e.message, "Client clock skew exceeds allowed window");
  ASSERT_TRUE(e.server_time.has_value());
  EXPECT_EQ(*e.server_time, 0);
  EXPECT_FALSE(e.retry_after_sec.has_value());
  // Comparing an optional with a plain value is true only when the optional holds one, so this
  // checks presence and value together, at the lowest i64.
  EXPECT_EQ(ErrorEnvelope::timestamp_skew(INT64_MIN).server_time, INT64_MIN);

  auto json = to_json(e);
  ASSERT_TRUE(json);
  // The absent retry_after_sec is left out of the JSON altogether, not written as null.
  EXPECT_EQ(*json, R"({"code":"TIMESTAMP_SKEW","message":"Client clock skew exceeds allowed window","server_time":0})");
  auto back = from_json<ErrorEnvelope>(*json);
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(*back, e);

  // A service body with the code only.
  back = from_json<ErrorEnvelope>(R"({"code":"RATE_LIMITED","retry_after_sec":30,"detail":[1]})");
  // An unknown member such as detail is skipped, and a missing message becomes the empty text. The
  // default covers absence only: a null message is an error, as the table in
  // ReadingErrorsOfTheFixedRecords shows.
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(back->message, "");
  EXPECT_FALSE(back->server_time);
  EXPECT_EQ(back->retry_after_sec, 30);
}

TEST(ServiceDiagnostics, SecretsAreRedactedEvenWhenEmpty) {
  // Both tokens are still empty at this point. The marker is printed all the same, so the
  // diagnostic text does not reveal whether a token was set.
  LaunchTicketRes res;
  res.jti = "jti-1";
  res.expires_at = 1700000300;
  res.server_time = -1;
  EXPECT_EQ(res.debug_string(),
            R"(LaunchTicketRes { ticket: "[REDACTED]", jti: "jti-1", nonce: "[REDACTED]", expires_at: 1700000300, server_time: -1 })");
  res.ticket = crypto::ProtectedToken("eyJraWQiOiJsdC0yMDI2MTIifQ.c2ln");
  res.nonce = crypto::ProtectedToken("n-secret");
  // Searching for a fragment of each token catches a partial leak as well as a full one.
  EXPECT_EQ(res.debug_string().find("eyJ"), std::string::npos);
  EXPECT_EQ(res.debug_string().find("n-secret"), std::string::npos);

  auto req = from_json<LaunchRedeemReq>(
      R"({"ticket":"T.S","nonce":"N","client_version":"1.2.0","client_build":12,"client_sha256":"ab",)"
      R"("machine_fp_hash":"fp","mc_username":"Steve","mc_uuid":"u-1","account_kind":"offline",)"
      R"("os_version":"Windows 11 \"Pro\"","resolution":"1920x1080"})");
  ASSERT_TRUE(req) << req.error().message;
  // Shows that the ticket was really read, so the marker expected below hides a value and does not
  // stand for an empty one.
  EXPECT_EQ(req->ticket.expose(), "T.S");
  // Reading turns the escaped quotes around Pro into bare ones and debug_string escapes them
  // again, which is why this part of the text looks just like the input.
  EXPECT_EQ(req->debug_string(),
            R"(LaunchRedeemReq { ticket: "[REDACTED]", nonce: "[REDACTED]", client_version: "1.2.0", client_build: 12, )"
            R"(client_sha256: "ab", machine_fp_hash: "fp", mc_username: "Steve", mc_uuid: "u-1", account_kind: "offline", )"
            R"(os_version: "Windows 11 \"Pro\"", resolution: "1920x1080" })");
}

TEST(ServiceDiagnostics, RedeemResShowsTheKillSwitchOrItsAbsence) {
  // An empty heartbeat_token is accepted on reading and prints as the marker, while the kill
  // switch left out of the document prints as None.
  auto res = from_json<LaunchRedeemRes>(
      R"({"client_session_id":"cs-1","heartbeat_token":"","heartbeat_interval_sec":30,"server_time":5})");
  ASSERT_TRUE(res) << res.error().message;
  EXPECT_EQ(res->debug_string(),
            R"(LaunchRedeemRes { client_session_id: "cs-1", heartbeat_token: "[REDACTED]", heartbeat_interval_sec: 30, )"
            R"(kill_switch: None, server_time: 5 })");

  // The members arrive in another order than they are printed, so the output order comes from
  // debug_string and not from the document. The two numbers are the largest u64 and the smallest
  // i64, which must print without rounding or a change of sign.
  res = from_json<LaunchRedeemRes>(
      R"({"kill_switch":{"active":true,"scope":"client","reason_ru":"Техработы","reason_en":"Maintenance\n\"now\"",)"
      R"("min_affected_build":3,"max_affected_build":null},"client_session_id":"cs-2","heartbeat_token":"hb-secret",)"
      R"("heartbeat_interval_sec":18446744073709551615,"server_time":-9223372036854775808})");
  ASSERT_TRUE(res) << res.error().message;
  EXPECT_EQ(res->heartbeat_token.expose(), "hb-secret");
  // Present optionals are wrapped in Some, also inside the nested record, and the null upper bound
  // reads as None. Line breaks and quotes are escaped, whereas the Cyrillic text is printed as it
  // is.
  EXPECT_EQ(res->debug_string(),
            R"(LaunchRedeemRes { client_session_id: "cs-2", heartbeat_token: "[REDACTED]", )"
            R"(heartbeat_interval_sec: 18446744073709551615, kill_switch: Some(KillSwitchInfo { active: true, )"
            R"(scope: "client", reason_ru: "Техработы", reason_en: "Maintenance\n\"now\"", min_affected_build: Some(3), )"
            R"(max_affected_build: None }), server_time: -9223372036854775808 })");

  // A kill switch written back leaves its absent bounds out.
  auto json = to_json(*res->kill_switch);
  ASSERT_TRUE(json);
  EXPECT_EQ(*json,
            R"({"active":true,"scope":"client","reason_ru":"Техработы","reason_en":"Maintenance\n\"now\"",)"
            R"("min_affected_build":3})");
}

TEST(ServiceRecords, ReadingErrorsOfTheFixedRecords) {
  // These fragments carry no braces, so each case can add members before or after closing the
  // object. The first two stop short of server_time, which makes it the missing field when nothing
  // is appended; the third is enough for a KillSwitchInfo, whose bounds are optional.
  const std::string ticket_res = R"("ticket":"t","jti":"j","nonce":"n","expires_at":1)";
  const std::string redeem_res = R"("client_session_id":"c","heartbeat_token":"h","heartbeat_interval_sec":1)";
  const std::string kill = R"("active":false,"scope":"s","reason_ru":"r","reason_en":"e")";
  // Some rows fix which error wins. The second active is no boolean, yet the duplicate is
  // reported, because the key is checked before its value. 2147483648 is one more than the largest
  // i32, so it counts as an invalid value and not as an invalid type.
  const struct {
    std::expected<void, JsonError> (*read)(std::string_view);
    std::string doc;
    std::string message;
  } cases[] = {
      {read_only<LaunchTicketRes>, "{" + ticket_res + "}", "missing field `server_time`"},
      {read_only<LaunchTicketRes>, "{" + ticket_res + R"(,"server_time":1,"nonce":"m"})", "duplicate field `nonce`"},
      {read_only<LaunchTicketRes>, "{" + ticket_res + R"(,"server_time":1.5})", "invalid type: floating point `1.5`, expected i64"},
      {read_only<LaunchTicketRes>, R"({"ticket":null})", "invalid type: null, expected a string"},
      {read_only<LaunchTicketRes>, "[]",
       "invalid type: sequence, expected struct LaunchTicketRes"},
      {read_only<LaunchRedeemRes>, "{" + redeem_res + R"(,"server_time":1,"kill_switch":5})", "invalid type: integer `5`, expected struct KillSwitchInfo"},
      {read_only<LaunchRedeemRes>, "{" + redeem_res + R"(,"server_time":1,"kill_switch":{"active":true}})", "missing field `scope`"},
      {read_only<LaunchRedeemRes>, R"({"client_session_id":"c","heartbeat_token":"h","heartbeat_interval_sec":-1,"server_time":1})",
       "invalid value: integer `-1`, expected u64"},
      {read_only<KillSwitchInfo>, "{" + kill + R"(,"min_affected_build":2147483648})", "invalid value: integer `2147483648`, expected i32"},
      {read_only<KillSwitchInfo>, "{" + kill + R"(,"active":"yes"})", "duplicate field `active`"},
      {read_only<LaunchRedeemReq>, R"({"ticket":"t","nonce":"n"})", "missing field `client_version`"},
      {read_only<ErrorEnvelope>, R"({"message":"m"})", "missing field `code`"},
      {read_only<ErrorEnvelope>, R"({"code":"C","message":null})", "invalid type: null, expected a string"},
  };
  for (const auto& c : cases) {
    auto r = c.read(c.doc);
    // Ends the whole test on an unexpected success, since the next line may read error() only from
    // a failed result.
    ASSERT_FALSE(r) << c.doc;
    EXPECT_TRUE(is_error_at_some_position(r.error().message, c.message)) << c.doc;
  }
}

// Every record fixed by name: its type text, what it needs at least, and
// that what is written reads back to the same text.
template <class T>
std::expected<bool, JsonError> writes_back_stably(std::string_view doc) {
  // The two written texts are compared with each other, not with the input, because writing may
  // add defaults: a HeartbeatReq read without uptime_sec is written with "uptime_sec":0. This also
  // spares T an equality operator.
  KV_TRY(T value, from_json<T>(doc));
  KV_TRY(std::string written, to_json(value));
  KV_TRY(T again, from_json<T>(written));
  KV_TRY(std::string rewritten, to_json(again));
  return written == rewritten;
}

// One row of the table below. The first three members are filled by KV_NAMED in exactly this
// order, so moving them means changing the macro as well.
struct NamedRecord {
  // Also the name expected after "expected struct" in type errors, so it has to match what the
  // reader prints for the record.
  std::string name;
  std::expected<bool, JsonError> (*writes_back_stably)(std::string_view);
  std::expected<void, JsonError> (*read)(std::string_view);
  std::string minimal;        // the required members only
  std::string first_missing;  // what `{}` lacks first ("" when nothing is required)
};

// Expands to three initialisers. KV_NAMED(HeartbeatRes) gives the text "HeartbeatRes" and pointers
// to the two helpers instantiated for that type, so name and functions cannot drift apart.
#define KV_NAMED(T) #T, writes_back_stably<T>, read_only<T>

// To add a record, give the smallest document it accepts and the field reported for an empty
// object. When several required fields are missing, the reader names one of them: LaunchTicketReq
// lacks seven for {} and reports device_id. An empty list can satisfy a required member, as events
// does in TelemetryEventsReq.
const NamedRecord kNamedRecords[] = {
    {KV_NAMED(LaunchTicketReq),
     R"({"device_id":"d","channel":"release","launcher_build":3,"client_version":"1.0","client_build":7,"client_sha256":"ab","machine_fp_hash":"fp"})",
     "device_id"},
    {KV_NAMED(HeartbeatReq), R"({"client_session_id":"c","heartbeat_token":"h","client_time":1})", "client_session_id"},
    {KV_NAMED(HeartbeatRes), R"({"server_time":1})", "server_time"},
    {KV_NAMED(SessionEndReq), R"({"client_session_id":"c","heartbeat_token":"h","ended_at":2})", "client_session_id"},
    {KV_NAMED(SessionCrashReq), R"({"client_session_id":"c","heartbeat_token":"h","crashed_at":2})",
     "client_session_id"},
    {KV_NAMED(DeviceRegisterReq), R"({"install_id":"i","device_pubkey":"00","machine_fp_hash":"fp"})", "install_id"},
    {KV_NAMED(DeviceRegisterRes), R"({"device_id":"d","server_time":1})", "device_id"},
    {KV_NAMED(BootstrapRes), R"({"server_time":1})", "server_time"},
    {KV_NAMED(RemoteConfigDto), R"({})", ""},
    {KV_NAMED(NewsItemDto), R"({"id":"n1","title":"t","published_at":5})", "id"},
    {KV_NAMED(UpdateResolveRes), R"({"channel":"release","server_time":1})", "channel"},
    {KV_NAMED(ArtifactUpdateInfo),
     R"({"artifact":"client","build_number":9,"version":"1.9","manifest_url":"https://x/m.json","manifest_sha256":"cd"})",
     "artifact"},
    {KV_NAMED(ErrorDetail), R"({"field":"client_build","code":"OUT_OF_RANGE"})", "field"},
    {KV_NAMED(TelemetryEvent), R"({"name":"launch","occurred_at":1})", "name"},
    {KV_NAMED(TelemetryEventsReq), R"({"device_id":"d","events":[]})", "device_id"},
    {KV_NAMED(CrashReportReq), R"({"client_version":"1.0","client_build":7,"occurred_at":3})", "client_version"},
    {KV_NAMED(CrashReportRes), R"({"crash_id":"c1"})", "crash_id"},
    {KV_NAMED(CosmeticsStateReq), R"({"mc_uuid":"u"})", "mc_uuid"},
    {KV_NAMED(CosmeticsStateRes), R"({"mc_uuid":"u"})", "mc_uuid"},
    {KV_NAMED(CosmeticsPeersReq), R"({"mc_uuids":["a","b"]})", "mc_uuids"},
    {KV_NAMED(CosmeticsPeerEntry), R"({"mc_uuid":"u"})", "mc_uuid"},
    {KV_NAMED(CosmeticsPeersRes), R"({})", ""},
    {KV_NAMED(CosmeticsProfileRes), R"({"mc_uuid":"u"})", "mc_uuid"},
};

TEST(ServiceRecords, RecordsFixedByNameReadAndWrite) {
  for (const auto& rec : kNamedRecords) {
    // Adds the record's name to failures inside this pass, which would otherwise all point at the
    // same lines.
    SCOPED_TRACE(rec.name);
    auto stable = rec.writes_back_stably(rec.minimal);
    // Two outcomes are kept apart: an error means that a read or write failed, while a false value
    // means both writes worked but differed. The error must be ruled out before the value is used.
    ASSERT_TRUE(stable) << stable.error().message;
    EXPECT_TRUE(*stable);

    auto r = rec.read("[]");
    ASSERT_FALSE(r);
    EXPECT_TRUE(is_error_at_some_position(r.error().message, "invalid type: sequence, expected struct " + rec.name));

    r = rec.read("{}");
    // An empty first_missing turns the expectation round: with nothing required, as in
    // RemoteConfigDto, {} has to be read successfully.
    if (rec.first_missing.empty()) {
      EXPECT_TRUE(r) << r.error().message;
    } else {
      ASSERT_FALSE(r);
      EXPECT_TRUE(is_error_at_some_position(r.error().message, "missing field `" + rec.first_missing + "`"));
    }
  }
}

TEST(ServiceRecords, NestedRecordsAndSecrets) {
  // One document for several rules at once: records nested two levels deep, null for an optional
  // text and an optional record, and an unknown member holding an object, which must be skipped as
  // a whole.
  auto boot = from_json<BootstrapRes>(
      R"({"server_time":10,"config":{"heartbeat_interval_sec":30,"telemetry_enabled":false,"feature_flags":["a"]},)"
      R"("news":[{"id":"n","title":"Hello","published_at":1,"pinned":true,"image_url":null}],)"
      R"("update":{"channel":"beta","server_time":9,"client":{"artifact":"client","build_number":42,"version":"1.4","manifest_url":"u",)"
      R"("manifest_sha256":"AB","mandatory":true}},"kill_switch":null,"future_member":{"x":[1,2]}})");
  ASSERT_TRUE(boot) << boot.error().message;
  ASSERT_TRUE(boot->config);
  EXPECT_EQ(boot->config->heartbeat_interval_sec, 30u);
  EXPECT_EQ(boot->config->telemetry_enabled, false);
  EXPECT_FALSE(boot->config->crash_reports_enabled);
  // Guards the index access below; an empty list would make news[0] undefined behaviour.
  ASSERT_EQ(boot->news.size(), 1u);
  EXPECT_TRUE(boot->news[0].pinned);
  EXPECT_FALSE(boot->news[0].image_url);
  ASSERT_TRUE(boot->update && boot->update->client);
  // The update names a client but no launcher, so one stays absent while the other is filled, and
  // the client's missing min_required_build becomes 0.
  EXPECT_FALSE(boot->update->launcher);
  EXPECT_EQ(boot->update->client->build_number, 42);
  EXPECT_TRUE(boot->update->client->mandatory);
  EXPECT_EQ(boot->update->client->min_required_build, 0);
  EXPECT_FALSE(boot->kill_switch);

  auto hb = from_json<HeartbeatReq>(R"({"client_session_id":"c","heartbeat_token":"hb-1","client_time":1,"fps":144})");
  ASSERT_TRUE(hb) << hb.error().message;
  EXPECT_EQ(hb->heartbeat_token.expose(), "hb-1");
  EXPECT_EQ(hb->fps, 144u);
  auto json = to_json(*hb);
  ASSERT_TRUE(json);
  // to_json writes the token in clear, since the service needs the real value; masking belongs to
  // debug_string alone. The unset uptime_sec is written as 0 because it has a default and is not
  // optional.
  EXPECT_EQ(*json, R"({"client_session_id":"c","heartbeat_token":"hb-1","client_time":1,"uptime_sec":0,"fps":144})");

  // The first event is complete and the second lacks its time. One bad element fails the whole
  // request, so no shortened list is returned.
  auto events = from_json<TelemetryEventsReq>(R"({"device_id":"d","events":[{"name":"x","occurred_at":1},{"name":"y"}]})");
  ASSERT_FALSE(events);
  EXPECT_TRUE(is_error_at_some_position(events.error().message, "missing field `occurred_at`"));
}

}  // namespace
}  // namespace korvane_proto::dto
