// SPDX-License-Identifier: Apache-2.0
// The libcurl backend's failure texts: one line that names the cause.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "support/https_test_server.hpp"
#include "win32/https_fetch.hpp"

namespace korvane::installer::win32 {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using korvane::testing::HttpsServerOptions;
using korvane::testing::HttpsTestServer;
using korvane::testing::ServerCert;

// Provokes failed downloads and checks that the error has kind Other and a one-line text holding
// an expected phrase. Both tests hand their result to expect_cause, one for a refused connection,
// the other for a table of server setups. The helper asserts failure first, because error() may
// only be read when no value is held.
void expect_cause(const std::expected<std::vector<std::uint8_t>, IoError>& r, const std::string& cause) {
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, IoError::Kind::Other);
  EXPECT_THAT(r.error().display(), HasSubstr(cause));
  EXPECT_THAT(r.error().display(), Not(HasSubstr("\n")));
}

TEST(HttpsGetBytesPosix, RefusedConnectionNamesTheCause) {
  expect_cause(https_get_bytes("https://127.0.0.1:1/x", 1024), "Couldn't connect to server");
}

struct CauseCase {
  ServerCert cert;
  std::string rules;
  std::string cause;
};

TEST(HttpsGetBytesPosix, ServerFailuresNameTheCause) {
  // The first two rows break the reply through a rule; the last two have no rules and depend on
  // the certificate alone.
  const std::vector<CauseCase> cases = {
      {ServerCert::Trusted, R"({"/x": {"drop": true}})", "Server returned nothing"},
      {ServerCert::Trusted, R"({"/x": {"body_size": 10, "content_length": 5000}})", "transfer closed"},
      {ServerCert::Untrusted, "{}", "certificate"},
      {ServerCert::WrongHost, "{}", "127.0.0.1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cause);
    const HttpsServerOptions options{.port = 0, .cert = c.cert};
    // GTEST_SKIP returns from the test body, so an unavailable setup also skips the rows after it.
    if (auto why = HttpsTestServer::unavailable_reason(options)) GTEST_SKIP() << *why;
    auto server = HttpsTestServer::start(options);
    ASSERT_TRUE(server) << server.error();
    server->put_file("x", "body");
    server->set_rules(c.rules);
    expect_cause(https_get_bytes(server->url("/x"), 1 << 20), c.cause);
  }
}

}  // namespace
}  // namespace korvane::installer::win32
