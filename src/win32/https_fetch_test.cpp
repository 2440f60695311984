// SPDX-License-Identifier: Apache-2.0
// URL splitting and https_get_bytes against a real HTTPS server on 127.0.0.1.
// Portable: the Windows build runs these under Wine against the same server.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <iostream>

#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/https_test_server.hpp"
#include "support/process.hpp"
#include "win32/https_fetch.hpp"

namespace korvane::installer::win32 {
namespace {

using ::testing::Contains;
using ::testing::Not;
using korvane::testing::HttpsServerOptions;
using korvane::testing::HttpsTestServer;
using korvane::testing::ServerCert;

// Checks how https URLs are split and how https_get_bytes treats statuses, size caps, redirects,
// broken replies and certificates. One table of SplitCase rows drives both the splitter test and
// the test that the fetch refuses the same URLs. The remaining network tests use a fixture that
// starts a server in SetUp; they give it files or rules first, then fetch, then look at the result
// and sometimes at the requests it recorded. A row expects either parts or an error text, and
// parts decides which one is compared.
struct SplitCase {
  std::string url;
  std::optional<HttpsUrlParts> parts;  // nullopt: refused with `error`
  std::string error;
};

// The rows pin the port rule: digits after the last colon are the port, so "a:b:8" gives host
// "a:b" and port 8, while "host:12a" stays whole as a host with port 443. A colon with nothing
// after it is an invalid port, and a leading colon as in ":123" belongs to the host.
// 184467440737095516160 is ten times 2^64, so a parser that wrapped at 64 bits would see the valid
// port 0. The table is a function static, so the returned reference stays valid between tests.
const std::vector<SplitCase>& split_cases() {
  static const std::vector<SplitCase> cases = {
      {"https://example.com", HttpsUrlParts{"example.com", 443, "/"}, ""},
      {"https://example.com/a/b?q=1&r=2#frag", HttpsUrlParts{"example.com", 443, "/a/b?q=1&r=2#frag"}, ""},
      {"https://example.com:8443/x", HttpsUrlParts{"example.com", 8443, "/x"}, ""},
      {"https://example.com:0/x", HttpsUrlParts{"example.com", 0, "/x"}, ""},
      {"https://example.com:65535", HttpsUrlParts{"example.com", 65535, "/"}, ""},
      {"https://example.com:/x", std::nullopt, "Invalid port"},
      {"https://example.com:", std::nullopt, "Invalid port"},
      {"https://example.com:65536/x", std::nullopt, "Invalid port"},
      {"https://example.com:184467440737095516160/", std::nullopt, "Invalid port"},
      {"https://", std::nullopt, "Empty host"},
      {"https:///x", std::nullopt, "Empty host"},
      {"https://[::1]", HttpsUrlParts{"[::1]", 443, "/"}, ""},
      {"https://[::1]/p", HttpsUrlParts{"[::1]", 443, "/p"}, ""},
      {"https://[::1]:8443/p", HttpsUrlParts{"[::1]", 8443, "/p"}, ""},
      {"https://:123/x", HttpsUrlParts{":123", 443, "/x"}, ""},
      {"https://a:b:8/x", HttpsUrlParts{"a:b", 8, "/x"}, ""},
      {"https://host:12a/", HttpsUrlParts{"host:12a", 443, "/"}, ""},
      {"https://user@host:1/x", HttpsUrlParts{"user@host", 1, "/x"}, ""},
      {"https://host?q=1#f", HttpsUrlParts{"host?q=1#f", 443, "/"}, ""},
      {"HTTPS://example.com/", std::nullopt, "URL must use https://"},
      {"Https://example.com/", std::nullopt, "URL must use https://"},
      {"http://example.com/", std::nullopt, "URL must use https://"},
      {"https:/", std::nullopt, "URL must use https://"},
      {"", std::nullopt, "URL must use https://"},
      {" https://example.com/", std::nullopt, "URL must use https://"},
  };
  return cases;
}

TEST(SplitHttpsUrl, TableOfCases) {
  for (const auto& c : split_cases()) {
    SCOPED_TRACE(c.url);
    const auto r = split_https_url(c.url);
    if (c.parts) {
      ASSERT_TRUE(r) << r.error().display();
      EXPECT_EQ(*r, *c.parts);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind, IoError::Kind::InvalidInput);
      EXPECT_EQ(r.error().display(), c.error);
    }
  }
}

// The fetch refuses the same URLs with the same errors, before any connection.
TEST(HttpsGetBytes, RefusesBadUrlsLikeTheSplitter) {
  for (const auto& c : split_cases()) {
    // Rows that split correctly are left out, since fetching them would contact outside hosts.
    if (c.parts) continue;
    SCOPED_TRACE(c.url);
    const auto r = https_get_bytes(c.url, 1024);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, IoError::Kind::InvalidInput);
    EXPECT_EQ(r.error().display(), c.error);
  }
}

TEST(HttpsGetBytes, ConnectionRefusedIsAnError) {
  // Port 1 on loopback has no listener on a test machine.
  const auto r = https_get_bytes("https://127.0.0.1:1/x", 1024);
  ASSERT_FALSE(r);
  // InvalidInput is the kind for a refused URL, so any other kind shows that the URL was accepted
  // and the failure came later.
  EXPECT_NE(r.error().kind, IoError::Kind::InvalidInput);
  EXPECT_FALSE(r.error().display().empty());
}

// Built from the iterator range, so zero bytes inside the body are kept and do not end the string.
std::string bytes_text(const std::vector<std::uint8_t>& v) { return std::string(v.begin(), v.end()); }

// Compares big bodies without printing them whole on a mismatch.
::testing::AssertionResult same_bytes(const std::string& got, const std::string& want) {
  if (got == want) return ::testing::AssertionSuccess();
  // If one string is a prefix of the other, the loop stops at the shorter length, and that is the
  // offset reported.
  std::size_t i = 0;
  while (i < got.size() && i < want.size() && got[i] == want[i]) ++i;
  return ::testing::AssertionFailure() << "got " << got.size() << " bytes, want " << want.size()
                                       << "; first difference at offset " << i;
}

// What server.py serves for {"body_size": n}.
std::string generated(std::size_t n) {
  std::string s(n, '\0');
  // The pattern repeats after 251 bytes, which does not divide a 32768-byte read: offset 32768
  // holds 138, not 0. A lost or doubled read therefore shifts the bytes and shows up in
  // same_bytes.
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i % 251);
  return s;
}

class HttpsFetch : public ::testing::Test {
 protected:
  // Must return void, because ASSERT_TRUE and GTEST_SKIP leave with a plain return. That return
  // ends only this method, but GoogleTest does not run the test body after a skip or fatal failure
  // in SetUp, so server() is not reached with server_ empty.
  void start(const HttpsServerOptions& options = {}) {
    if (auto why = HttpsTestServer::unavailable_reason(options)) GTEST_SKIP() << *why;
    auto s = HttpsTestServer::start(options);
    ASSERT_TRUE(s) << s.error();
    server_.emplace(std::move(*s));
  }
  void SetUp() override { start(); }
  HttpsTestServer& server() { return *server_; }

  // Empty until start() succeeds. GoogleTest builds a new fixture object for each test, so files,
  // rules and recorded requests do not carry over.
  std::optional<HttpsTestServer> server_;
};

TEST_F(HttpsFetch, ReturnsTheWholeBody) {
  std::string content;
  for (int i = 0; i < 256 * 300; ++i) content.push_back(static_cast<char>(i % 256));  // several reads, every byte value
  server().put_file("files/blob.bin", content);
  const auto r = https_get_bytes(server().url("/files/blob.bin"), 1 << 20);
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_TRUE(same_bytes(bytes_text(*r), content));
  EXPECT_THAT(server().requests(), Contains("/files/blob.bin"));

  // Digested as it arrives, inline or on a second thread (over several of
  // its steps): the digest of exactly the returned body.
  std::string large;
  for (int i = 0; i < 1500000; ++i) large.push_back(static_cast<char>(i * 7 % 251));
  server().put_file("files/large.bin", large);
  for (SecondThread form : {SecondThread::Never, SecondThread::Always, SecondThread::Auto}) {
    set_second_thread_policy(form);
    for (const char* path : {"/files/blob.bin", "/files/large.bin"}) {
      SCOPED_TRACE(::testing::Message() << path << ", form " << static_cast<int>(form));
      TrailingDigest digest(0);
      const auto d = https_get_bytes(server().url(path), 1 << 21, digest);
      ASSERT_TRUE(d) << d.error().display();
      EXPECT_TRUE(same_bytes(bytes_text(*d), path == std::string_view("/files/blob.bin") ? content : large));
      EXPECT_EQ(digest.finish(), korvane_proto::crypto::sha256_bytes(*d));
    }
  }
  set_second_thread_policy(SecondThread::Auto);
}

TEST_F(HttpsFetch, SendsQueryAndFragmentUnchanged) {
  if (korvane::testing::running_under_wine())
    GTEST_SKIP() << "Wine's WinHTTP escapes '#' in the object path as %23 (Windows sends it unchanged)";
  server().put_file("q.txt", "query");
  const auto r = https_get_bytes(server().url("/q.txt?a=1&b=%2F#frag"), 1024);
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(bytes_text(*r), "query");
  // Compares the whole list, so an extra request would fail the test as well as a changed path.
  EXPECT_EQ(server().requests(), std::vector<std::string>{"/q.txt?a=1&b=%2F#frag"});
}

TEST_F(HttpsFetch, AnySuccessStatusReturnsItsBody) {
  server().set_rules(R"({"/empty": {"status": 200},
                         "/nocontent": {"status": 204},
                         "/partial": {"status": 206, "body": "part"},
                         "/created": {"status": 201, "body": "made"}})");
  // The first two rows expect success with an empty body, which must not be reported as an error.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/empty", ""}, {"/nocontent", ""}, {"/partial", "part"}, {"/created", "made"}};
  for (const auto& [path, body] : cases) {
    SCOPED_TRACE(path);
    const auto r = https_get_bytes(server().url(path), 1024);
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(bytes_text(*r), body);
  }
}

TEST_F(HttpsFetch, OtherStatusesFailNamingStatusAndUrl) {
  // The big body of the 404 must not matter: the status is judged first.
  server().set_rules(R"({"/missing": {"status": 404, "body_size": 100000},
                         "/cached": {"status": 304},
                         "/broken": {"status": 500, "body": "oops"}})");
  // "/nothing-here" has neither a rule nor a file, so it covers the server's own 404. The
  // std::string loop variable makes the comparisons below compare text, not pointers.
  for (const std::string path : {"/missing", "/cached", "/broken", "/nothing-here"}) {
    SCOPED_TRACE(path);
    const auto url = server().url(path);
    // With a cap of 10, the 100000-byte body of "/missing" would give the size error if the cap
    // were applied before the status.
    const auto r = https_get_bytes(url, 10);
    ASSERT_FALSE(r);
    const std::string status = path == "/cached" ? "304" : path == "/broken" ? "500" : "404";
    EXPECT_EQ(r.error().display(), "HTTP " + status + " downloading " + url);
  }
}

TEST_F(HttpsFetch, SizeCapAllowsExactlyMaxBytes) {
  const std::size_t n = 100000;  // spans many reads
  server().set_rules(R"({"/big": {"body_size": 100000}, "/one": {"body": "x"}, "/none": {"status": 200}})");
  const auto url = server().url("/big");

  const auto exact = https_get_bytes(url, n);
  ASSERT_TRUE(exact) << exact.error().display();
  EXPECT_TRUE(same_bytes(bytes_text(*exact), generated(n)));

  // One byte under the body size: 100000 bytes against a cap of 99999 must fail, and the message
  // names the cap, not the size received.
  const auto over = https_get_bytes(url, n - 1);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().display(), "Response exceeded max size (99999 bytes) for " + url);

  // Zero is a real cap and does not mean unlimited: a single byte already exceeds it.
  const auto zero_cap = https_get_bytes(server().url("/one"), 0);
  ASSERT_FALSE(zero_cap);
  EXPECT_EQ(zero_cap.error().display(), "Response exceeded max size (0 bytes) for " + server().url("/one"));

  // An empty body still fits a cap of zero, so this call succeeds.
  const auto empty = https_get_bytes(server().url("/none"), 0);
  ASSERT_TRUE(empty) << empty.error().display();
  EXPECT_TRUE(empty->empty());
}

TEST_F(HttpsFetch, FollowsRedirectsWithinHttps) {
  server().put_file("new.txt", "moved here");
  server().set_rules(R"({"/r301": {"redirect": "/new.txt", "code": 301},
                         "/r302": {"redirect": ")" + server().url("/new.txt") + R"("},
                         "/r303": {"redirect": "/new.txt", "code": 303},
                         "/r307": {"redirect": "/r308", "code": 307},
                         "/r308": {"redirect": "https://localhost:)" + std::to_string(server().port()) +
                         R"(/new.txt", "code": 308}})");
  std::vector<std::string> paths = {"/r301", "/r302"};
  const bool wine = korvane::testing::running_under_wine();
  if (wine)
    std::cout << "[   NOTE   ] /r303 and /r307 (to a 308) not checked: Wine's WinHTTP follows neither 303 nor 308\n";
  else
    paths.insert(paths.end(), {"/r303", "/r307"});
  for (const std::string& path : paths) {
    SCOPED_TRACE(path);
    TrailingDigest digest(0);
    const auto r = https_get_bytes(server().url(path), 1024, digest);
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(bytes_text(*r), "moved here");
    // Only the final response's body is digested, not a redirect's.
    EXPECT_EQ(digest.finish(), korvane_proto::crypto::sha256_bytes(*r));
  }
  if (!wine) {
    EXPECT_THAT(server().requests(), Contains("/r308"));
  }
}

TEST_F(HttpsFetch, RedirectToHttpIsNotFollowed) {
  if (korvane::testing::running_under_wine())
    GTEST_SKIP() << "Wine's WinHTTP fails an https-to-http redirect with 12156 instead of returning the 302";
  server().put_file("new.txt", "moved here");
  server().set_rules(R"({"/old": {"redirect": "http://127.0.0.1:)" + std::to_string(server().port()) +
                     R"(/new.txt"}})");
  const auto url = server().url("/old");
  const auto r = https_get_bytes(url, 1024);
  ASSERT_FALSE(r);
  // The 302 itself becomes the result and fails as a non-success status, with the URL first asked
  // for in the message and not the redirect target.
  EXPECT_EQ(r.error().display(), "HTTP 302 downloading " + url);
  EXPECT_THAT(server().requests(), Not(Contains("/new.txt")));
}

TEST_F(HttpsFetch, RedirectLoopEnds) {
  server().set_rules(R"({"/loop": {"redirect": "/loop"}})");
  const auto r = https_get_bytes(server().url("/loop"), 1024);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().kind, IoError::Kind::InvalidInput);
  // The exact redirect limit is left open: any count up to 20 passes, the first request included.
  EXPECT_LE(server().requests().size(), 20u);
}

TEST_F(HttpsFetch, DroppedOrTruncatedResponsesFailWithoutBody) {
  // "/short" announces 5000 bytes but has a body of 10. The call must fail and not hand back those
  // 10 bytes as a complete download.
  server().set_rules(R"({"/drop": {"drop": true},
                         "/short": {"body_size": 10, "content_length": 5000}})");
  for (const std::string path : {"/drop", "/short"}) {
    SCOPED_TRACE(path);
    const auto r = https_get_bytes(server().url(path), 1 << 20);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().kind, IoError::Kind::InvalidInput);
    EXPECT_FALSE(r.error().display().empty());
  }
}

TEST_F(HttpsFetch, SlowButSteadyBodyArrives) {
  // The pieces must be joined in order, and a pause between them must not be taken for the end of
  // the body.
  server().set_rules(R"({"/slow": {"body": "trickle", "slow_ms": 150, "chunk": 2, "delay_ms": 300}})");
  const auto r = https_get_bytes(server().url("/slow"), 1024);
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(bytes_text(*r), "trickle");
}

TEST_F(HttpsFetch, HostNameInCertificateWorks) {
  server().put_file("a.txt", "by name");
  // Written out by hand to put a host name in the URL, so the certificate has to match localhost.
  const auto r = https_get_bytes("https://localhost:" + std::to_string(server().port()) + "/a.txt", 1024);
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(bytes_text(*r), "by name");
}

TEST_F(HttpsFetch, IndependentCallsOnSeveralThreads) {
  server().set_rules(R"({"/t": {"body_size": 50000}})");
  // Sized before the threads start and not resized afterwards. Each thread writes only its own
  // slot, so no lock is needed, and a slot left empty marks a failed download.
  std::vector<std::optional<std::string>> got(4);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < got.size(); ++i) {
    // The index is captured by value because the loop goes on changing i while the threads run.
    threads.emplace_back([&, i] {
      // The cap equals the body size of 50000, the largest body it allows. A failure is not
      // asserted here but found after the joins through the empty slot.
      if (auto r = https_get_bytes(server().url("/t"), 50000)) got[i] = bytes_text(*r);
    });
  }
  // Joining first makes the writes to got visible here and ends the threads' use of the server
  // before the test can return.
  for (auto& t : threads) t.join();
  for (const auto& g : got) {
    ASSERT_TRUE(g.has_value());
    EXPECT_TRUE(same_bytes(*g, generated(50000)));
  }
}

class HttpsFetchBadCertificate : public HttpsFetch,
                                 public ::testing::WithParamInterface<ServerCert> {
 protected:
  // Replaces the base SetUp and does not call it, so only the server with the certificate under
  // test is started.
  void SetUp() override { start({.port = 0, .cert = GetParam()}); }
};

TEST_P(HttpsFetchBadCertificate, IsRefusedBeforeAnyRequest) {
  // The file exists, so a client that accepted the certificate would get a body and fail the check
  // below.
  server().put_file("a.txt", "secret");
  const auto r = https_get_bytes(server().url("/a.txt"), 1024);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().kind, IoError::Kind::InvalidInput);
  EXPECT_FALSE(r.error().display().empty());
  // An empty log shows that the connection was given up before a path was sent, not after a reply
  // had come back.
  EXPECT_TRUE(server().requests().empty());
}

INSTANTIATE_TEST_SUITE_P(Certificates, HttpsFetchBadCertificate,
                         ::testing::Values(ServerCert::Untrusted, ServerCert::WrongHost),
                         [](const auto& info) {
                           // Whatever is not Untrusted gets the second name. A third certificate
                           // in the list needs its own branch, since GoogleTest rejects duplicate
                           // parameter names.
                           return info.param == ServerCert::Untrusted ? std::string("SelfSigned")
                                                                      : std::string("WrongHostName");
                         });

}  // namespace
}  // namespace korvane::installer::win32
