// SPDX-License-Identifier: Apache-2.0
#include "support/https_test_server_backend.hpp"

namespace korvane::testing::https_server_backend {

bool can_start_own() { return true; }

std::expected<std::unique_ptr<HttpsTestServer::State>, std::string> start_own(std::uint16_t port,
                                                                              const std::string& cert_name) {
  auto state = std::make_unique<HttpsTestServer::State>();
  state->owned_dir = std::make_unique<TempDir>();
  state->root = state->owned_dir->path() / "root";
  std::filesystem::create_directories(state->root);
  const auto port_file = state->owned_dir->path() / "port";
  const auto ca = HttpsTestServer::ca_dir();

  auto child = ChildProcess::start(KORVANE_TEST_PYTHON3,
                                   {KORVANE_TEST_SERVER_SCRIPT, "--root", state->root.string(), "--cert",
                                    (ca / (cert_name + ".pem")).string(), "--key",
                                    (ca / (cert_name + ".key")).string(), "--port", std::to_string(port),
                                    "--port-file", port_file.string()});
  if (!child) return std::unexpected("cannot start the HTTPS test server: " + child.error());
  state->child.emplace(std::move(*child));

  // The server writes the file (atomically) once it listens.
  const bool up = eventually([&] { return std::filesystem::exists(port_file) || !state->child->running(); },
                             std::chrono::seconds(20));
  // The wait above also ends when the child exits, so a failed start is reported without waiting
  // the full 20 seconds. Only the file proves success.
  if (!up || !std::filesystem::exists(port_file)) {
    return std::unexpected(std::string("the HTTPS test server did not come up") +
                           (port != 0 ? " (port " + std::to_string(port) + " in use?)" : ""));
  }
  const auto text = read_file(port_file);
  try {
    // With port 0 only this file tells which port was bound. stoul ignores a trailing newline, so
    // "8443\n" gives 8443; text without a leading number throws.
    state->port = static_cast<std::uint16_t>(std::stoul(text));
  } catch (...) {
    return std::unexpected("unreadable port file: " + text);
  }
  return state;
}

std::optional<std::string> default_attach_root() { return std::nullopt; }


}  // namespace korvane::testing::https_server_backend
