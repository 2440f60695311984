// SPDX-License-Identifier: Apache-2.0
// A test served by the HTTPS test server on the deployment's port, with a
// folder of its own to install into. Skipped where the build is not the demo
// deployment or no server can run. Header-only, as demo_deployment.hpp.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>

#include "support/demo_deployment.hpp"
#include "support/https_test_server.hpp"
#include "support/process.hpp"

namespace korvane::testing {

// Public members: case tables take the fixture by reference.
class DemoServerTest : public ::testing::Test {
 public:
  TempDir tmp;
  std::filesystem::path target = tmp / "install";
  std::optional<HttpsTestServer> server;

  void SetUp() override {
    if (!pins_fixture_root_launcher())
      GTEST_SKIP() << "not the demo deployment: the pinned root-launcher digest differs";
    HttpsServerOptions o{.port = deployment_port()};
    if (auto why = HttpsTestServer::unavailable_reason(o)) GTEST_SKIP() << *why;
    auto s = HttpsTestServer::start(o);
    ASSERT_TRUE(s) << s.error();
    server.emplace(std::move(*s));
  }
};

}  // namespace korvane::testing
