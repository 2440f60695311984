// SPDX-License-Identifier: Apache-2.0
// Backend seam of HttpsTestServer: what differs between the POSIX build (which
// starts its own server) and the Windows build under Wine (which only attaches).
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "support/https_test_server.hpp"
#include "support/process.hpp"

namespace korvane::testing {

struct HttpsTestServer::State {
  std::unique_ptr<TempDir> owned_dir;   // own mode: holds root/ and the port file
  std::optional<ChildProcess> child;    // own mode: the python server (killed first)
  std::filesystem::path root;
  std::uint16_t port = 0;
};

namespace https_server_backend {

// Whether this build can start python3 server.py itself.
[[nodiscard]] bool can_start_own();
// Starts server.py with `cert_name` ("server", "wronghost", "untrusted") on `port`.
[[nodiscard]] std::expected<std::unique_ptr<HttpsTestServer::State>, std::string> start_own(
    std::uint16_t port, const std::string& cert_name);
// The served folder to attach to when KORVANE_TEST_SERVER_ROOT is not set
// (a host path), or nullopt when such a build starts its own servers.
[[nodiscard]] std::optional<std::string> default_attach_root();

}  // namespace https_server_backend
}  // namespace korvane::testing
