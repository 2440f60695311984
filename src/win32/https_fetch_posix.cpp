// SPDX-License-Identifier: Apache-2.0
// POSIX backend of https_get_bytes on libcurl. It keeps the observable contract
// of the WinHTTP backend: the same URL splitting and refusals before any
// network activity, HTTP/1.1, the same user agent and time-outs, WinHTTP's
// redirect policy (follow within https, never down to http), certificate and
// host-name validation always on, status 200-299 only, the size cap checked
// before each append, and no partial body on failure.
//
// Proxies: WinHTTP runs with automatic proxy discovery; the nearest libcurl
// equivalent is its default, honouring https_proxy / no_proxy from the
// environment, which is therefore left in place.
//
// Trust: the system store (libcurl's CA folder, or its CA bundle read once per
// process) and the extra CA, as WinHTTP consults the system store without
// re-reading it per request.
#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <korvane/installer_deployment.hpp>
#include <korvane_proto/result.hpp>

#include "win32/https_fetch.hpp"

namespace korvane::installer::win32 {
namespace {

using Clock = std::chrono::steady_clock;

// Name resolution, TCP and TLS handshake together: libcurl has one connect
// time-out where WinHTTP has two of the same length.
constexpr long kConnectTimeoutMs = detail::kResolveTimeoutMs;
constexpr auto kSendStall = std::chrono::milliseconds(detail::kSendTimeoutMs);        // no request byte written
constexpr auto kReceiveStall = std::chrono::milliseconds(detail::kReceiveTimeoutMs);  // no response byte read
// WinHTTP's default limit of automatic redirects.
constexpr int kMaxRedirects = 10;

std::once_flag g_curl_once;
CURLcode g_curl_init = CURLE_FAILED_INIT;

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

// Per-transfer state shared with the callbacks.
struct Transfer {
  CURL* handle = nullptr;
  std::uint64_t max_bytes = 0;
  std::vector<std::uint8_t> body;
  TrailingDigest* digest = nullptr;  // fed each appended piece, where it lies in `body`
  bool cap_exceeded = false;
  bool non_success = false;  // status outside 2xx: the body is not wanted
  bool out_of_memory = false;
  // Stall tracking: the connection phase is bounded by curl's connect time-out;
  // after it, the request head must go out without a 30 s pause, and then the
  // response must keep arriving without a 60 s pause (WinHTTP's per-call
  // send and receive time-outs, which also bound progress, not the whole transfer).
  bool connected = false;
  bool request_sent = false;
  Clock::time_point last_out{};
  Clock::time_point last_in{};
  const char* stalled = nullptr;  // set when the progress callback aborted
};

using detail::is_success_status;
bool is_followed_redirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const size_t n = size * count;
  t.last_in = Clock::now();
  long status = 0;
  curl_easy_getinfo(t.handle, CURLINFO_RESPONSE_CODE, &status);
  if (!is_success_status(status)) {
    // Like WinHTTP's caller, a failed status never reads the body.
    t.non_success = true;
    return 0;
  }
  // body.size() never exceeds max_bytes, so the subtraction cannot wrap.
  if (detail::exceeds_cap(t.body.size(), n, t.max_bytes)) {
    t.cap_exceeded = true;
    return 0;
  }
  try {
    if (t.body.empty()) {
      // Sized once from the announced length, never beyond the cap: a body
      // that grows by appending holds old and new buffers at its peak.
      curl_off_t announced = -1;
      if (curl_easy_getinfo(t.handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced) == CURLE_OK && announced > 0)
        t.body.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(static_cast<std::uint64_t>(announced), t.max_bytes)));
    }
    // A body that outgrows what was announced moves: the digest first
    // catches up with the bytes where they are.
    if (t.digest != nullptr && n > t.body.capacity() - t.body.size()) t.digest->settle();
    t.body.insert(t.body.end(), reinterpret_cast<const std::uint8_t*>(data),
                  reinterpret_cast<const std::uint8_t*>(data) + n);
  } catch (const std::bad_alloc&) {
    t.out_of_memory = true;
    return 0;
  }
  // Digested right behind the body as it grows, while the piece is still in
  // cache; only the final 2xx response reaches this point, so redirects add
  // nothing.
  if (t.digest != nullptr) t.digest->append(std::span<const std::uint8_t>(t.body).last(n));
  return n;
}

size_t on_header(char*, size_t size, size_t count, void* user) {
  static_cast<Transfer*>(user)->last_in = Clock::now();
  return size * count;
}

// The debug stream is the one place libcurl reports request bytes leaving.
// Needs CURLOPT_VERBOSE; with this callback installed nothing is printed.
int on_debug(CURL*, curl_infotype type, char*, size_t, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const auto now = Clock::now();
  switch (type) {
    case CURLINFO_HEADER_OUT:
    case CURLINFO_DATA_OUT:
      t.last_out = now;
      if (!t.request_sent) {
        // A GET has no request body: with its head written the wait for the
        // response starts.
        t.request_sent = true;
        t.last_in = now;
      }
      break;
    case CURLINFO_HEADER_IN:
    case CURLINFO_DATA_IN:
      t.last_in = now;
      break;
    default:
      break;
  }
  return 0;
}

// Called at least about once a second, also while nothing moves.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto& t = *static_cast<Transfer*>(user);
  const auto now = Clock::now();
  if (t.request_sent) {
    if (now - t.last_in > kReceiveStall) {
      t.stalled = "Operation timed out: nothing received for 60 s";
      return 1;
    }
    return 0;
  }
  if (!t.connected) {
    curl_off_t app_connect = 0;
    if (curl_easy_getinfo(t.handle, CURLINFO_APPCONNECT_TIME_T, &app_connect) != CURLE_OK || app_connect <= 0) {
      return 0;  // still connecting: CURLOPT_CONNECTTIMEOUT_MS applies
    }
    t.connected = true;
    t.last_out = now;
  }
  if (now - t.last_out > kSendStall) {
    t.stalled = "Operation timed out: nothing sent for 30 s";
    return 1;
  }
  return 0;
}

std::optional<std::string> read_whole_file(const char* path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return s;
}

// Every certificate of a PEM text (anything between them is skipped, as
// OpenSSL's own file loader does).
void append_certificates(const std::string& pem, std::vector<X509*>& out) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (bio == nullptr) return;
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) out.push_back(cert);
  BIO_free(bio);
  ERR_clear_error();  // the end of the text reads as an error
}

// The certificates this process adds to libcurl's CA folder, read on the
// first request and kept for the life of the process: the extra CA, and
// libcurl's default CA bundle when there is no CA folder. A folder is
// OpenSSL's hashed lookup of the same system store the bundle is made from
// (update-ca-certificates writes both); it reads only the certificates a
// chain needs, where the bundle costs a parse of every certificate (about
// 20 ms and 3 MiB).
struct TrustedCertificates {
  TrustedCertificates() = default;
  TrustedCertificates(TrustedCertificates&& o) noexcept : certs(std::move(o.certs)), error(std::move(o.error)) {
    o.certs.clear();
  }
  TrustedCertificates& operator=(TrustedCertificates&&) = delete;
  ~TrustedCertificates() {
    for (X509* cert : certs) X509_free(cert);
  }
  std::vector<X509*> certs;      // owned
  std::optional<IoError> error;  // the extra CA file could not be read
};

TrustedCertificates load_trusted_certificates(CURL* h) {
  TrustedCertificates t;
  char* folder = nullptr;
  std::error_code ec;
  const bool has_folder = curl_easy_getinfo(h, CURLINFO_CAPATH, &folder) == CURLE_OK && folder != nullptr &&
                          std::filesystem::is_directory(folder, ec);
  char* system_bundle = nullptr;
  if (!has_folder && curl_easy_getinfo(h, CURLINFO_CAINFO, &system_bundle) == CURLE_OK && system_bundle != nullptr) {
    // An unreadable system bundle only narrows what is trusted.
    if (auto sys = read_whole_file(system_bundle)) append_certificates(*sys, t.certs);
  }
  if (!deployment::kExtraCaFile.empty()) {
    const std::string extra_path(deployment::kExtraCaFile);
    auto extra = read_whole_file(extra_path.c_str());
    if (!extra) {
      t.error = IoError::other("Cannot read the extra CA file " + extra_path + ": " + std::strerror(errno));
      return t;
    }
    const std::size_t before = t.certs.size();
    append_certificates(*extra, t.certs);
    if (t.certs.size() == before)
      t.error = IoError::other("Cannot read the extra CA file " + extra_path + ": it holds no PEM certificate");
  }
  return t;
}

// Thread-safe: initialised once, read-only afterwards.
const TrustedCertificates& trusted_certificates(CURL* h) {
  static const TrustedCertificates t = load_trusted_certificates(h);
  return t;
}

// libcurl has set up the connection's OpenSSL store (its CA folder, verify
// flags) by now; the certificates join it without being parsed again.
CURLcode on_ssl_ctx(CURL*, void* ssl_ctx, void* user) {
  const auto& trusted = *static_cast<const TrustedCertificates*>(user);
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
  if (store == nullptr) return CURLE_SSL_CACERT_BADFILE;
  // A certificate already in the store is not an error; nothing else fails
  // short of memory, and then the chain check fails on its own.
  for (X509* cert : trusted.certs) (void)X509_STORE_add_cert(store, cert);
  ERR_clear_error();
  return CURLE_OK;
}

// Whether the context libcurl hands to on_ssl_ctx is OpenSSL's (and so the
// one this file is compiled against), not that of another TLS library.
bool curl_uses_openssl() {
  const curl_version_info_data* v = curl_version_info(CURLVERSION_NOW);
  return v != nullptr && v->ssl_version != nullptr && std::strncmp(v->ssl_version, "OpenSSL/", 8) == 0;
}

// The trust of one request: libcurl's CA folder plus the certificates read
// once per process; libcurl itself would parse its CA bundle per connection.
std::expected<void, IoError> use_process_trust(CURL* h) {
  const TrustedCertificates& trusted = trusted_certificates(h);
  if (trusted.error) return std::unexpected(*trusted.error);
  if (curl_easy_setopt(h, CURLOPT_CAINFO, static_cast<const char*>(nullptr)) != CURLE_OK ||
      curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, on_ssl_ctx) != CURLE_OK ||
      curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, const_cast<TrustedCertificates*>(&trusted)) != CURLE_OK) {
    return std::unexpected(IoError::other("libcurl refused a required download option"));
  }
  return {};
}

// Another TLS library under libcurl: it takes one CA file (CURLOPT_CAINFO), so
// naming the extra CA there would drop the system bundle. The system bundle
// libcurl would have loaded and the extra CA go into one in-memory bundle per
// request. The system CA folder (CURLOPT_CAPATH) stays in effect beside it.
std::expected<void, IoError> add_extra_ca(CURL* h, std::string_view extra_file) {
  const std::string extra_path(extra_file);
  auto extra = read_whole_file(extra_path.c_str());
  if (!extra) {
    return std::unexpected(
        IoError::other("Cannot read the extra CA file " + extra_path + ": " + std::strerror(errno)));
  }
  std::string bundle;
  char* system_bundle = nullptr;
  if (curl_easy_getinfo(h, CURLINFO_CAINFO, &system_bundle) == CURLE_OK && system_bundle != nullptr) {
    // An unreadable system bundle only narrows what is trusted.
    if (auto sys = read_whole_file(system_bundle)) bundle = std::move(*sys);
  }
  bundle += "\n";
  bundle += *extra;
  curl_blob blob{bundle.data(), bundle.size(), CURL_BLOB_COPY};
  if (curl_easy_setopt(h, CURLOPT_CAINFO_BLOB, &blob) != CURLE_OK) {
    return std::unexpected(IoError::other("This libcurl cannot take an extra CA bundle (CURLOPT_CAINFO_BLOB)"));
  }
  return {};
}

std::string curl_failure_text(CURLcode code, const char* errbuf) {
  std::string text = curl_easy_strerror(code);
  std::string detail(errbuf);
  while (!detail.empty() && (detail.back() == '\n' || detail.back() == '\r')) detail.pop_back();
  for (char& c : detail) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  if (!detail.empty()) text += ": " + detail;
  return text;
}

struct Response {
  long status = 0;
  std::optional<std::string> location;  // absolute, when the response redirects
  std::vector<std::uint8_t> body;       // only for 2xx
};

// One request to exactly the split host, port and path, without following redirects.
std::expected<Response, IoError> fetch_once(const HttpsUrlParts& parts, std::uint64_t max_bytes,
                                            std::string_view original_url,
                                            TrailingDigest* digest) {
  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  std::unique_ptr<CURLU, UrlDeleter> target(curl_url());
  if (!easy || !target) return std::unexpected(IoError::other("Out of memory starting a download"));
  CURL* h = easy.get();

  // The host and port go to libcurl as parts, never re-parsed from text, and
  // the path is sent unchanged as the request target (query and fragment kept,
  // no dot-segment removal or re-encoding).
  const std::string port_text = std::to_string(parts.port);
  if (curl_url_set(target.get(), CURLUPART_SCHEME, "https", 0) != CURLUE_OK ||
      curl_url_set(target.get(), CURLUPART_HOST, parts.host.c_str(), 0) != CURLUE_OK ||
      curl_url_set(target.get(), CURLUPART_PORT, port_text.c_str(), 0) != CURLUE_OK ||
      curl_url_set(target.get(), CURLUPART_PATH, "/", 0) != CURLUE_OK) {
    return std::unexpected(IoError::other("Could not connect to " + parts.host + " port " + port_text +
                                          ": host name or port not usable"));
  }

  Transfer t;
  // Before t.body goes: the digest stops reading it.
  const SettleOnExit settle{digest};
  t.handle = h;
  t.max_bytes = max_bytes;
  t.digest = digest;
  char errbuf[CURL_ERROR_SIZE] = {};

  bool ok = curl_easy_setopt(h, CURLOPT_CURLU, target.get()) == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_REQUEST_TARGET, parts.path.c_str()) == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https") == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1)) == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_USERAGENT, std::string(detail::kUserAgent).c_str()) == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L) == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L) == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L) == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs) == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf) == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body) == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_WRITEDATA, &t) == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header) == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_HEADERDATA, &t) == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_DEBUGFUNCTION, on_debug) == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_DEBUGDATA, &t) == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_VERBOSE, 1L) == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress) == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t) == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L) == CURLE_OK;
  if (!ok) return std::unexpected(IoError::other("libcurl refused a required download option"));
  static const bool openssl = curl_uses_openssl();
  if (openssl) {
    KV_TRY_VOID(use_process_trust(h));
  } else if (!deployment::kExtraCaFile.empty()) {
    KV_TRY_VOID(add_extra_ca(h, deployment::kExtraCaFile));
  }

  const CURLcode rc = curl_easy_perform(h);

  Response r;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &r.status);
  if (t.cap_exceeded) return std::unexpected(detail::size_cap_error(max_bytes, original_url));
  if (t.out_of_memory) return std::unexpected(IoError::other("Out of memory downloading " + std::string(original_url)));
  if (t.stalled != nullptr) return std::unexpected(IoError::other(t.stalled));
  if (rc != CURLE_OK && !t.non_success) return std::unexpected(IoError::other(curl_failure_text(rc, errbuf)));

  char* location = nullptr;
  if (curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &location) == CURLE_OK && location != nullptr) {
    r.location = std::string(location);
  }
  if (is_success_status(r.status)) r.body = std::move(t.body);
  return r;
}

}  // namespace

namespace detail {

std::expected<std::vector<std::uint8_t>, IoError> get_bytes(std::string_view url, std::uint64_t max_bytes,
                                                            TrailingDigest* digest) {
  KV_TRY(HttpsUrlParts parts, split_https_url(url));

  std::call_once(g_curl_once, [] { g_curl_init = curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (g_curl_init != CURLE_OK) {
    return std::unexpected(IoError::other(std::string("libcurl initialisation failed: ") +
                                          curl_easy_strerror(g_curl_init)));
  }

  for (int redirects = 0;; ++redirects) {
    KV_TRY(Response r, fetch_once(parts, max_bytes, url, digest));
    if (is_followed_redirect(r.status) && r.location) {
      // Only https targets are followed; a redirect anywhere else is not
      // taken and its status is the result, as WinHTTP's default policy does.
      if (auto next = split_https_url(*r.location)) {
        if (redirects == kMaxRedirects) {
          return std::unexpected(IoError::other("Too many redirects (more than " + std::to_string(kMaxRedirects) +
                                                ") for " + std::string(url)));
        }
        parts = std::move(*next);
        continue;
      }
    }
    if (!is_success_status(r.status)) return std::unexpected(detail::status_error(r.status, url));
    return std::move(r.body);
  }
}

}  // namespace detail

}  // namespace korvane::installer::win32
