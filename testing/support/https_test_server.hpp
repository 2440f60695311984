// SPDX-License-Identifier: Apache-2.0
// Test support: a real HTTPS server on 127.0.0.1 (testing/https_server/server.py)
// with a throwaway CA, serving a folder and misbehaving per path on demand.
//
// Two ways to get one:
//  - own:    the test starts python3 server.py itself (POSIX builds);
//  - attach: a server started outside the test (testing/https_server/start.sh,
//            a CTest fixture) is named by KORVANE_TEST_SERVER_ROOT (its served
//            folder; a Unix path, reached from Wine through the Z: drive) and
//            optionally KORVANE_TEST_SERVER_PORT (else "<root>/_server.port");
//            the Windows build falls back to the root of the CTest fixture
//            korvane_https_server (<build>/testing/https_root).
//            The Windows build, whose tests run under Wine and cannot start
//            python, only attaches. Attached tests share one server and must
//            run one after another (one process under Wine does that).
// Not thread-safe; one instance per test.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvane::testing {

enum class ServerCert {
  Trusted,    // signed by the test CA, for 127.0.0.1 and localhost
  WrongHost,  // signed by the test CA, for wrong-host.invalid only
  Untrusted,  // self-signed, for 127.0.0.1 and localhost
};

struct HttpsServerOptions {
  std::uint16_t port = 0;  // 0: any free port; else exactly this one (e.g. the deployment URL's)
  ServerCert cert = ServerCert::Trusted;
};

class HttpsTestServer {
 public:
  // Why a server with `options` cannot be had here (nothing to attach to, a
  // certificate an attached server does not serve, or a build whose client
  // does not trust the test CA); nullopt when it can. Tests GTEST_SKIP on it.
  [[nodiscard]] static std::optional<std::string> unavailable_reason(const HttpsServerOptions& options = {});

  // Attaches when KORVANE_TEST_SERVER_ROOT is set (the options must then match
  // that server: same port if one is given, trusted certificate), otherwise
  // starts a server of its own (POSIX only). An attached root is emptied of
  // the previous test's files, rules and log. Fails with a readable reason.
  [[nodiscard]] static std::expected<HttpsTestServer, std::string> start(const HttpsServerOptions& options = {});

  HttpsTestServer(HttpsTestServer&&) noexcept;
  HttpsTestServer& operator=(HttpsTestServer&&) noexcept;
  ~HttpsTestServer();  // stops an owned server (hard kill); an attached one keeps running

  [[nodiscard]] const std::filesystem::path& root() const;  // the served folder
  [[nodiscard]] std::uint16_t port() const;
  [[nodiscard]] std::string base_url() const;               // "https://127.0.0.1:{port}"
  [[nodiscard]] std::string url(std::string_view path) const;  // base_url() + path ("/x")

  // Writes a file below root() (`path` relative, may contain folders).
  void put_file(std::string_view path, std::string_view content) const;
  // Replaces the misbehaviour rules (JSON text, see server.py); read on the next request.
  void set_rules(std::string_view json) const;
  // Request targets received so far, oldest first.
  [[nodiscard]] std::vector<std::string> requests() const;
  void clear_requests() const;

  // The test PKI folder: ca.pem and the certificates the server uses.
  [[nodiscard]] static std::filesystem::path ca_dir();

  struct State;

 private:
  explicit HttpsTestServer(std::unique_ptr<State> s);
  std::unique_ptr<State> state_;
};

}  // namespace korvane::testing
