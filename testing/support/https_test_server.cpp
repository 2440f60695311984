// SPDX-License-Identifier: Apache-2.0
#include "support/https_test_server.hpp"

#include <cstdlib>
#include <sstream>

#include "support/https_test_server_backend.hpp"

namespace korvane::testing {
namespace {

constexpr const char* kRootEnv = "KORVANE_TEST_SERVER_ROOT";
constexpr const char* kPortEnv = "KORVANE_TEST_SERVER_PORT";
// start.sh creates it; only a folder carrying it is ever emptied by a test.
constexpr const char* kRootMarker = "_korvane_test_root";

// A variable set to the empty string counts as unset.
std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return std::nullopt;
  return std::string(v);
}

// The name also forms the folder suffix in attached_root_for, so the two have to change together.
const char* cert_name(ServerCert c) {
  switch (c) {
    case ServerCert::WrongHost: return "wronghost";
    case ServerCert::Untrusted: return "untrusted";
    case ServerCert::Trusted: break;
  }
  return "server";
}

// Reading stops at the first line end, so a port file may end in a newline: "8443\n" gives 8443.
// Empty text, "0", "65536" and "80a" are refused. The limit of five digits keeps v at 99999 or
// less, so it cannot overflow.
std::optional<std::uint16_t> parse_port(const std::string& text) {
  std::uint32_t v = 0;
  std::size_t digits = 0;
  for (char c : text) {
    if (c == '\n' || c == '\r') break;
    if (c < '0' || c > '9' || ++digits > 5) return std::nullopt;
    v = v * 10 + static_cast<std::uint32_t>(c - '0');
  }
  if (digits == 0 || v == 0 || v > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(v);
}

// Attached servers with another certificate serve sibling folders,
// "<root>-untrusted" and "<root>-wronghost" (testing/CMakeLists.txt starts them).
std::string attached_root_for(const std::string& host_root, ServerCert cert) {
  return cert == ServerCert::Trusted ? host_root : host_root + "-" + cert_name(cert);
}

// An error while looking counts as no marker.
bool is_test_root(const std::string& host_root) {
  std::error_code ec;
  return std::filesystem::exists(host_path(host_root) / kRootMarker, ec);
}

std::expected<std::unique_ptr<HttpsTestServer::State>, std::string> attach(const std::string& base_root,
                                                                           const HttpsServerOptions& o) {
  const std::string host_root = attached_root_for(base_root, o.cert);
  auto state = std::make_unique<HttpsTestServer::State>();
  state->root = host_path(host_root);
  std::error_code ec;
  // Has to stay ahead of the removal loop below, which would otherwise empty whatever folder the
  // setting names.
  if (!std::filesystem::exists(state->root / kRootMarker, ec)) {
    return std::unexpected(state->root.string() + " is not a test server root (no " + kRootMarker + ")");
  }
  // The port override names the trusted server; the others say theirs in their root.
  const auto port_text = (o.cert == ServerCert::Trusted ? env(kPortEnv) : std::nullopt)
                             .value_or(read_file(state->root / "_server.port"));
  const auto port = parse_port(port_text);
  if (!port) return std::unexpected("no usable port for the attached HTTPS test server: '" + port_text + "'");
  // A running server cannot be moved to another port, so a specific request can only be confirmed
  // or refused; 0 accepts whatever port it has.
  if (o.port != 0 && o.port != *port) {
    return std::unexpected("the attached HTTPS test server listens on " + std::to_string(*port) + ", not " +
                           std::to_string(o.port));
  }
  state->port = *port;
  // The previous test's files go; the server's own "_" files stay.
  for (const auto& e : std::filesystem::directory_iterator(state->root, ec)) {
    // Without the marker or _server.port the next attach to this root would fail.
    if (e.path().filename().string().starts_with("_")) continue;
    std::filesystem::remove_all(e.path(), ec);
  }
  return state;
}

// The root of a server started outside this process, if there is one.
std::optional<std::string> attach_root() {
  // Returned without a look at the marker, so a wrong setting ends in an error from the callers
  // rather than in a quiet switch to the default root.
  if (auto root = env(kRootEnv)) return root;
  if (auto fallback = https_server_backend::default_attach_root()) {
    std::error_code ec;
    if (std::filesystem::exists(host_path(*fallback) / kRootMarker, ec)) return fallback;
  }
  return std::nullopt;
}

}  // namespace

std::filesystem::path HttpsTestServer::ca_dir() { return host_path(KORVANE_TEST_CA_DIR); }

// Makes its choice from the same attach_root as start. nullopt means none of these obstacles was
// found; start can still fail, for instance on a port mismatch.
std::optional<std::string> HttpsTestServer::unavailable_reason(const HttpsServerOptions& options) {
  const auto root = attach_root();
  if (!root && !https_server_backend::can_start_own()) {
    return std::string("no HTTPS test server: start testing/https_server/start.sh and set ") + kRootEnv;
  }
  if (root && !is_test_root(attached_root_for(*root, options.cert))) {
    return std::string("no attached HTTPS test server serves the ") + cert_name(options.cert) + " certificate";
  }
  // Applies to the trusted certificate alone; tests that ask for one of the other two run in such
  // a build as well.
  if (options.cert == ServerCert::Trusted && !KORVANE_TEST_CA_TRUSTED) {
    return std::string(
        "this build does not trust the test CA; configure with "
        "-DKORVANE_EXTRA_CA_FILE=<build>/testing/ca/ca.pem");
  }
  return std::nullopt;
}

std::expected<HttpsTestServer, std::string> HttpsTestServer::start(const HttpsServerOptions& options) {
  const auto root = attach_root();
  auto state = root ? attach(*root, options) : https_server_backend::start_own(options.port, cert_name(options.cert));
  if (!state) return std::unexpected(state.error());
  HttpsTestServer server(std::move(*state));
  // Both files begin with "_" and so outlive the sweep in attach; resetting them keeps the
  // previous test's rules and requests out of this one. Clearing also creates the log, without
  // which requests() would throw.
  server.set_rules("{}");
  server.clear_requests();
  return server;
}

HttpsTestServer::HttpsTestServer(std::unique_ptr<State> s) : state_(std::move(s)) {}
// A moved-from server holds no state, and its accessors must not be called.
HttpsTestServer::HttpsTestServer(HttpsTestServer&&) noexcept = default;
HttpsTestServer& HttpsTestServer::operator=(HttpsTestServer&&) noexcept = default;
HttpsTestServer::~HttpsTestServer() = default;

const std::filesystem::path& HttpsTestServer::root() const { return state_->root; }
std::uint16_t HttpsTestServer::port() const { return state_->port; }
std::string HttpsTestServer::base_url() const { return "https://127.0.0.1:" + std::to_string(state_->port); }
// The path is appended as it is, so it needs its leading slash: "/a.txt", not "a.txt".
std::string HttpsTestServer::url(std::string_view path) const { return base_url() + std::string(path); }

void HttpsTestServer::put_file(std::string_view path, std::string_view content) const {
  // relative_path drops the leading slash, because joining an absolute path would replace the
  // root: "/a/b.txt" lands in a/b.txt below it.
  write_file(state_->root / std::filesystem::path(std::string(path)).relative_path(), content);
}

void HttpsTestServer::set_rules(std::string_view json) const {
  // Replace, never rewrite in place: the server reads the file on every request.
  const auto tmp = state_->root / "_rules.json.tmp";
  // Written in the same folder, so the rename stays within one file system.
  write_file(tmp, json);
  std::error_code ec;
  std::filesystem::rename(tmp, state_->root / "_rules.json", ec);
}

std::vector<std::string> HttpsTestServer::requests() const {
  std::vector<std::string> out;
  std::istringstream in(read_file(state_->root / "_requests.log"));
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) out.push_back(line);
  }
  return out;
}

void HttpsTestServer::clear_requests() const { write_file(state_->root / "_requests.log", ""); }

}  // namespace korvane::testing
