// SPDX-License-Identifier: Apache-2.0
#include "support/https_test_server_backend.hpp"

namespace korvane::testing::https_server_backend {

// Under Wine the tests cannot start the host's python; a CTest fixture starts
// the server (testing/https_server/start.sh) and the tests attach to it.
bool can_start_own() { return false; }

std::expected<std::unique_ptr<HttpsTestServer::State>, std::string> start_own(std::uint16_t, const std::string&) {
  return std::unexpected(
      "the Windows build cannot start the HTTPS test server; start it with testing/https_server/start.sh "
      "and set KORVANE_TEST_SERVER_ROOT");
}

// Where the CTest fixture (korvane_https_server_start) serves from.
std::optional<std::string> default_attach_root() { return std::string(KORVANE_TEST_SERVER_DEFAULT_ROOT); }


}  // namespace korvane::testing::https_server_backend
