// SPDX-License-Identifier: Apache-2.0
// The S3 client of push: libcurl, each request signed by libcurl's own
// Signature Version 4 (CURLOPT_AWS_SIGV4), one connection reused throughout.
// The session token is only ever in wiping containers of ours, the header
// lines handed to libcurl included; libcurl's own copies (its request buffer,
// the signature's canonical headers) are beyond reach.
#include <curl/curl.h>
#include <malloc.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>

#include <korvane_proto/crypto/hex.hpp>
#include <korvane_proto/crypto/secret.hpp>
#include <korvane_proto/crypto/sha256.hpp>

#include <korvane_proto/result.hpp>

#include "push.hpp"

namespace korvane::publisher {
namespace {

// The digest of no bytes: the signed payload hash of a request without a body.
constexpr const char* kEmptySha256 = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
// Default for Response::keep. Body bytes past the cap are dropped but still counted in body_size.
constexpr std::size_t kErrorBodyCap = 65536;

// Header names are case-insensitive, so they are folded before they become map keys. The unsigned
// char cast keeps negative char values out of std::tolower, which is undefined for them.
std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Unreserved characters and "/" stay; everything else is %XX, as S3's
// canonical URI expects.
std::string encode_key(std::string_view key) {
  // Upper-case digits, because the signature is computed over the encoded path and "%2b" would
  // sign differently from "%2B".
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : key) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~' || c == '/') {
      out.push_back(static_cast<char>(c));
    } else {
      // High four bits first: '+' is 0x2B, so the digits are kHex[2] and kHex[11], giving "%2B". A
      // multi-byte character is encoded byte by byte.
      out += {'%', kHex[c >> 4], kHex[c & 15]};
    }
  }
  return out;
}

// A plain text search, not an XML parser: it takes what lies between the first "<name>" and the
// next "</name>", and returns an empty string when either tag is missing.
// "<Code>AccessDenied</Code>" with "Code" gives "AccessDenied".
std::string xml_element(std::string_view body, std::string_view name) {
  const std::string open = "<" + std::string(name) + ">", close = "</" + std::string(name) + ">";
  const auto b = body.find(open);
  if (b == std::string_view::npos) return {};
  const auto e = body.find(close, b + open.size());
  if (e == std::string_view::npos) return {};
  std::string v(body.substr(b + open.size(), e - b - open.size()));
  // The value goes into an operator message of one line, so line breaks are removed and the length
  // is held to 200.
  v.erase(std::remove_if(v.begin(), v.end(), [](char c) { return c == '\n' || c == '\r'; }), v.end());
  return v.substr(0, 200);
}

// What an S3 error code means to the operator.
std::string_view hint(std::string_view code) {
  // Codes are matched exactly. An unlisted one gives an empty view, and refusal() then leaves out
  // the parentheses.
  if (code == "SignatureDoesNotMatch") return "the secret access key does not match the access key id";
  if (code == "InvalidAccessKeyId") return "the store does not know this access key id";
  if (code == "AccessDenied") return "these credentials may not do this here";
  if (code == "NoSuchBucket") return "there is no such bucket";
  if (code == "RequestTimeTooSkewed") return "this computer's clock is too far off";
  if (code == "ExpiredToken" || code == "InvalidToken") return "the session token is not valid (any more)";
  return {};
}

// What one request brings back. on_header and on_body fill it while curl_easy_perform runs, so it
// must outlive that call; use a fresh one per request, because body and body_size only grow.
struct Response {
  long status = 0;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;                            // error documents, or a small object, capped
  std::uint64_t keep = kErrorBodyCap;          // the cap
  // Borrowed: read_back owns the context and finishes the digest.
  EVP_MD_CTX* hash = nullptr;                  // read_back: the body goes here instead
  // Counts every byte received, kept or not; get() finds an oversized object by it and read_back()
  // reports it as the size.
  std::uint64_t body_size = 0;
};

// libcurl passes one header line per call, without a terminating NUL. Returning anything but size
// * n would abort the transfer.
std::size_t on_header(char* data, std::size_t size, std::size_t n, void* user) {
  auto* r = static_cast<Response*>(user);
  const std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) {  // a new response (after 100 Continue)
    r->headers.clear();
    const auto sp = line.find(' ');
    // The status is needed before the transfer ends, because on_body chooses by it between hashing
    // and keeping. "HTTP/1.1 200 OK" gives the three characters after the first space, "200".
    r->status =
        sp == std::string_view::npos ? 0 : std::strtol(std::string(line.substr(sp + 1, 3)).c_str(), nullptr, 10);
  }
  const auto colon = line.find(':');
  if (colon != std::string_view::npos) {
    std::string_view v = line.substr(colon + 1);
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == '\r' || v.back() == '\n' || v.back() == ' ')) v.remove_suffix(1);
    // A header that comes twice keeps its last value.
    r->headers[lower(std::string(line.substr(0, colon)))] = std::string(v);
  }
  return size * n;
}

// Called once per piece of the body, in order. Returning 0 for a non-empty piece, as after a
// failed digest update, makes libcurl stop with a write error.
std::size_t on_body(char* data, std::size_t size, std::size_t n, void* user) {
  auto* r = static_cast<Response*>(user);
  r->body_size += size * n;
  // A successful read-back is hashed, not kept; an error document is kept.
  if (r->hash != nullptr && r->status >= 200 && r->status <= 299)
    return EVP_DigestUpdate(r->hash, data, size * n) == 1 ? size * n : 0;
  // Only the room left is filled: with a cap of 65536 and 65000 bytes held, a piece of 1000 adds
  // 536. The full count is still returned, so the transfer runs to its end.
  if (r->body.size() < r->keep)
    r->body.append(data, static_cast<std::size_t>(std::min<std::uint64_t>(size * n, r->keep - r->body.size())));
  return size * n;
}

// A view of the caller's bytes and how far on_read has got; both the bytes and this object must
// last until the request returns.
struct Upload {
  std::span<const std::uint8_t> body;
  std::size_t offset = 0;
};

// Hands over the next bytes, at most one buffer full. Once offset reaches the body's size it
// returns 0, which libcurl takes as the end of the upload.
std::size_t on_read(char* into, std::size_t size, std::size_t n, void* user) {
  auto* u = static_cast<Upload*>(user);
  const std::size_t k = std::min(size * n, u->body.size() - u->offset);
  std::memcpy(into, u->body.data() + u->offset, k);
  u->offset += k;
  return k;
}

// libcurl's memory functions: every block is wiped before it is freed (the
// first user of libcurl in the process sets them).
void wiping_free(void* p) {
  if (p == nullptr) return;
  korvane_proto::crypto::secure_wipe(p, ::malloc_usable_size(p));
  std::free(p);
}

void* wiping_realloc(void* p, std::size_t n) {
  if (p == nullptr) return std::malloc(n);
  if (n == 0) {
    wiping_free(p);
    return nullptr;
  }
  void* q = std::malloc(n);
  if (q == nullptr) return nullptr;
  std::memcpy(q, p, std::min(n, ::malloc_usable_size(p)));
  wiping_free(p);
  return q;
}

char* wiping_strdup(const char* s) {
  const std::size_t n = std::strlen(s) + 1;
  auto* c = static_cast<char*>(std::malloc(n));
  if (c != nullptr) std::memcpy(c, s, n);
  return c;
}

struct CurlDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};

// The header lines of one request, each a NUL-terminated wiping string, linked
// for libcurl in place: curl_slist_append would copy every line (the token's
// too) into memory that is freed without being wiped.
class HeaderList {
 public:
  void add(std::string_view name_and_value, std::string_view more = {}) {
    korvane_proto::crypto::SecretString line;
    line.storage().reserve(name_and_value.size() + more.size());
    line.storage().append(name_and_value).append(more);
    lines_.push_back(std::move(line));
  }
  // Valid until the next add and while the list lives.
  curl_slist* link() {
    nodes_.assign(lines_.size(), curl_slist{});
    for (std::size_t i = 0; i < lines_.size(); ++i) {
      nodes_[i].data = lines_[i].storage().data();
      nodes_[i].next = i + 1 < lines_.size() ? &nodes_[i + 1] : nullptr;
    }
    return nodes_.empty() ? nullptr : nodes_.data();
  }

 private:
  std::vector<korvane_proto::crypto::SecretString> lines_;
  std::vector<curl_slist> nodes_;
};

// Ends a transfer under way once a stop is asked for (not the head's write).
int on_progress(void* abortable, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return abortable != nullptr && push_stop_requested() ? 1 : 0;
}

std::string unquoted_etag(std::string etag) {
  if (etag.size() >= 2 && etag.front() == '"' && etag.back() == '"') etag = etag.substr(1, etag.size() - 2);
  return lower(std::move(etag));
}

class S3Store : public ObjectStore {
 public:
  explicit S3Store(S3StoreConfig c) : c_(std::move(c)) {
    // libcurl reads this as provider prefixes, region and service: region "eu-west-1" gives
    // "aws:amz:eu-west-1:s3".
    sigv4_ = "aws:amz:" + c_.region + ":s3";
    if (c_.endpoint.empty()) {
      // AWS itself: virtual-hosted style, unless a dotted name would not match the certificate.
      const std::string host = "s3." + c_.region + ".amazonaws.com";
      base_ = c_.location.bucket.find('.') == std::string::npos ? "https://" + c_.location.bucket + "." + host + "/"
                                                                 : "https://" + host + "/" + c_.location.bucket + "/";
    } else {
      base_ = c_.endpoint + "/" + c_.location.bucket + "/";
    }
  }

  std::expected<void, std::string> init() {
    // libcurl's own copies of what it sends (the request, the signature's
    // canonical headers, the key it signs with) are wiped when it frees them.
    if (curl_global_init_mem(CURL_GLOBAL_DEFAULT, std::malloc, wiping_free, wiping_realloc, wiping_strdup,
                             std::calloc) != CURLE_OK)
      return std::unexpected(std::string("libcurl cannot start"));
    h_.reset(curl_easy_init());
    if (!h_) return std::unexpected(std::string("libcurl cannot start"));
    return {};
  }

  std::expected<std::optional<StoredObject>, std::string> head(const std::string& key) override {
    Response r;
    KV_TRY_VOID(request("HEAD", key, nullptr, nullptr, r));
    if (r.status == 404) return std::nullopt;
    if (r.status < 200 || r.status > 299) {
      // A HEAD answer has no error document: ask again for one, to say why.
      Response why;
      if (request("GET", key, nullptr, nullptr, why) && (why.status < 200 || why.status > 299)) {
        // Without the right to list the bucket, S3 answers a missing object
        // with AccessDenied: it is sent, and its PUT says whether that may be.
        if (why.status == 403 && xml_element(why.body, "Code") == "AccessDenied") return std::nullopt;
        return std::unexpected(refusal("HEAD", key, why));
      }
      return std::unexpected(refusal("HEAD", key, r));
    }
    StoredObject o;
    o.size = std::strtoull(r.headers["content-length"].c_str(), nullptr, 10);
    o.sha256 = r.headers["x-amz-meta-sha256"];
    o.cache_control = r.headers["cache-control"];
    o.content_type = r.headers["content-type"];
    o.etag = unquoted_etag(r.headers["etag"]);
    return o;
  }

  std::expected<bool, std::string> put(const std::string& key, const PlannedObject& object,
                                       std::span<const std::uint8_t> body, const PutCondition& condition) override {
    Upload u{body};
    Response r;
    std::vector<std::string> headers = {
        "x-amz-content-sha256: " + object.sha256, "x-amz-meta-sha256: " + object.sha256,
        "Cache-Control: " + object.cache_control, "Content-Type: " + object.content_type};
    // The ETag unquoted: Ceph's gateway compares the header's bytes with the
    // bare digest, and AWS and MinIO take it either way.
    if (condition.active)
      headers.push_back(condition.if_match.empty() ? "If-None-Match: *" : "If-Match: " + condition.if_match);
    // No "Expect:" line to save the 100-continue round trip: libcurl would sign
    // the removed header, and the store refuses that signature.
    // The head's write is never abandoned half-way: it is small, and a stop
    // must be able to say whether the head was written.
    KV_TRY_VOID(request("PUT", key, &u, &headers, r, object.kind != ObjectKind::Head));
    // 409: AWS's answer to a conditional write that meets another one.
    if (condition.active && (r.status == 412 || r.status == 409)) return false;
    if (r.status < 200 || r.status > 299) return std::unexpected(refusal("PUT", key, r));
    return true;
  }

  std::expected<std::optional<StoredDocument>, std::string> get(const std::string& key,
                                                                std::uint64_t max_bytes) override {
    Response r;
    r.keep = max_bytes + 1;
    KV_TRY_VOID(request("GET", key, nullptr, nullptr, r));
    if (r.status == 404) return std::nullopt;
    // Without the right to list the bucket, a missing object reads as AccessDenied.
    if (r.status == 403 && xml_element(r.body, "Code") == "AccessDenied") return std::nullopt;
    if (r.status < 200 || r.status > 299) return std::unexpected(refusal("GET", key, r));
    if (r.body_size > max_bytes)
      return std::unexpected(where(key) + ": larger than " + std::to_string(max_bytes) + " bytes");
    return StoredDocument{std::vector<std::uint8_t>(r.body.begin(), r.body.end()), unquoted_etag(r.headers["etag"])};
  }

  // Hashes the object as it streams in, so memory use does not grow with its size. Unlike in
  // get(), a 404 is an error here.
  std::expected<std::pair<std::uint64_t, std::string>, std::string> read_back(const std::string& key) override {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1)
      return std::unexpected(std::string("SHA-256 is not available"));
    Response r;
    r.hash = ctx.get();
    KV_TRY_VOID(request("GET", key, nullptr, nullptr, r));
    // Tested before the digest is finished: with an error status on_body keeps the document and
    // leaves the hash untouched, so the digest would be that of no bytes.
    if (r.status < 200 || r.status > 299) return std::unexpected(refusal("GET", key, r));
    unsigned char digest[32];
    unsigned int len = 0;
    if (EVP_DigestFinal_ex(ctx.get(), digest, &len) != 1 || len != 32)
      return std::unexpected(std::string("SHA-256 failed"));
    return std::pair{r.body_size, korvane_proto::crypto::hex_encode(std::span<const std::uint8_t>(digest, 32))};
  }

 private:
  // "s3://bucket/prefix: path" of an object key.
  std::string where(const std::string& key) const {
    // Relies on keys made by S3Location::key: with prefix "release", "release/v1/x" loses 7 + 1
    // characters and leaves "v1/x".
    return c_.location.text() + ": " + key.substr(c_.location.prefix.empty() ? 0 : c_.location.prefix.size() + 1);
  }

  std::string refusal(std::string_view method, const std::string& key, const Response& r) const {
    const std::string code = xml_element(r.body, "Code");
    std::string m = where(key) + ": " + std::string(method) + " refused by the store: HTTP " + std::to_string(r.status);
    if (!code.empty()) m += " " + code;
    if (auto h = hint(code); !h.empty()) m += " (" + std::string(h) + ")";
    return m;
  }

  // One request; `r` gets the status, headers and (for errors) the body.
  std::expected<void, std::string> request(std::string_view method, const std::string& key, Upload* upload,
                                           const std::vector<std::string>* extra, Response& r,
                                           bool abortable = true) {
    CURL* h = h_.get();
    curl_easy_reset(h);
    const std::string url = base_ + encode_key(key);
    HeaderList list;
    if (upload == nullptr) list.add("x-amz-content-sha256: ", kEmptySha256);
    if (extra != nullptr)
      for (const auto& line : *extra) list.add(line);
    if (!c_.credentials.session_token.view().empty())
      list.add("x-amz-security-token: ", c_.credentials.session_token.view());
    char errbuf[CURL_ERROR_SIZE] = {0};
    bool ok = curl_easy_setopt(h, CURLOPT_URL, url.c_str()) == CURLE_OK &&
         curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, c_.allow_http ? "https,http" : "https") == CURLE_OK &&
         curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L) == CURLE_OK &&
         curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
         curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, 30L) == CURLE_OK &&
         curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L) == CURLE_OK &&
         curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, 60L) == CURLE_OK &&
         curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf) == CURLE_OK &&
         curl_easy_setopt(h, CURLOPT_USERAGENT, "korvane-publish") == CURLE_OK &&
         curl_easy_setopt(h, CURLOPT_AWS_SIGV4, sigv4_.c_str()) == CURLE_OK &&
         curl_easy_setopt(h, CURLOPT_USERNAME, c_.credentials.access_key_id.view().data()) == CURLE_OK &&
         curl_easy_setopt(h, CURLOPT_PASSWORD, c_.credentials.secret_access_key.view().data()) == CURLE_OK &&
         curl_easy_setopt(h, CURLOPT_HTTPHEADER, list.link()) == CURLE_OK &&
         curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L) == CURLE_OK &&
         curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress) == CURLE_OK &&
         curl_easy_setopt(h, CURLOPT_XFERINFODATA, abortable ? this : nullptr) == CURLE_OK &&
         curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header) == CURLE_OK &&
         curl_easy_setopt(h, CURLOPT_HEADERDATA, &r) == CURLE_OK &&
         curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body) == CURLE_OK &&
         curl_easy_setopt(h, CURLOPT_WRITEDATA, &r) == CURLE_OK;
    if (ok && !c_.ca_bundle.empty()) ok = curl_easy_setopt(h, CURLOPT_CAINFO, c_.ca_bundle.c_str()) == CURLE_OK;
    if (ok && method == "HEAD") ok = curl_easy_setopt(h, CURLOPT_NOBODY, 1L) == CURLE_OK;
    if (ok && upload != nullptr) {
      // A known length, never chunked: gateways refuse an upload without one (411).
      ok = curl_easy_setopt(h, CURLOPT_UPLOAD, 1L) == CURLE_OK &&
           curl_easy_setopt(h, CURLOPT_READFUNCTION, on_read) == CURLE_OK &&
           curl_easy_setopt(h, CURLOPT_READDATA, upload) == CURLE_OK &&
           curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(upload->body.size())) == CURLE_OK;
    }
    if (!ok) return std::unexpected(std::string("this libcurl lacks an option push needs (Signature Version 4?)"));
    const CURLcode rc = curl_easy_perform(h);
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &r.status);
    // Nothing secret stays in the handle between requests.
    curl_easy_setopt(h, CURLOPT_PASSWORD, "");
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
    if (rc != CURLE_OK)
      return std::unexpected(where(key) + ": " + std::string(method) + " failed: " +
                             (errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl_easy_strerror(rc))) +
                             " (" + c_.endpoint + ")");
    return {};
  }

  // Holds the credentials as long as the store lives, since request() sets them anew after each
  // reset.
  S3StoreConfig c_;
  std::string sigv4_;
  std::string base_;
  std::unique_ptr<CURL, CurlDeleter> h_;
};

}  // namespace

std::expected<std::unique_ptr<ObjectStore>, std::string> open_s3_store(
    S3StoreConfig config, const std::function<std::expected<S3Credentials, std::string>()>& credentials) {
  const bool http = config.endpoint.starts_with("http://");
  if (http && !config.allow_http)
    return std::unexpected("the endpoint " + config.endpoint + " is plain http: requests and answers would cross "
                           "the network unprotected; give --allow-http-endpoint to use it all the same");
  KV_TRY(config.credentials, credentials());
  if (http && !config.credentials.session_token.empty())
    return std::unexpected("the endpoint " + config.endpoint + " is plain http, and a session token (" +
                           config.credentials.source + ") is never sent over http; use an https endpoint");
  auto store = std::make_unique<S3Store>(std::move(config));
  KV_TRY_VOID(store->init());
  return std::unique_ptr<ObjectStore>(std::move(store));
}

// isatty gives 0 for a pipe, a file or a closed descriptor, so all of these count as no terminal.
bool stderr_is_terminal() { return ::isatty(STDERR_FILENO) == 1; }

std::expected<std::string, std::string> file_md5_hex(const std::filesystem::path& file) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // No MD5 (a FIPS-only libcrypto): the stored copy is read back instead.
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_md5(), nullptr) != 1) return std::string();
  std::unique_ptr<std::FILE, decltype(&std::fclose)> f(std::fopen(file.c_str(), "rb"), std::fclose);
  if (!f) return std::unexpected(file.string() + ": " + std::strerror(errno));
  std::vector<unsigned char> buf(1u << 16);
  std::size_t n = 0;
  while ((n = std::fread(buf.data(), 1, buf.size(), f.get())) > 0)
    if (EVP_DigestUpdate(ctx.get(), buf.data(), n) != 1) return std::unexpected(std::string("MD5 failed"));
  if (std::ferror(f.get()) != 0) return std::unexpected(file.string() + ": read error");
  unsigned char digest[16];
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx.get(), digest, &len) != 1 || len != 16) return std::unexpected(std::string("MD5 failed"));
  return korvane_proto::crypto::hex_encode(std::span<const std::uint8_t>(digest, 16));
}

}  // namespace korvane::publisher
