// SPDX-License-Identifier: Apache-2.0
#include "publisher.hpp"

#include <sodium.h>

#include <algorithm>
#include <charconv>

#include <korvane_proto/crypto/base64.hpp>
#include <korvane_proto/crypto/hex.hpp>
#include <korvane_proto/crypto/secret.hpp>
#include <korvane_proto/dto/json_reader.hpp>
#include <korvane_proto/result.hpp>

#include "publisher_internal.hpp"

namespace korvane::publisher::internal {

// The span is a view, not a copy, so the text behind s must outlive it; a temporary passed in
// lasts only to the end of the calling expression.
std::span<const std::uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Resources start with a slash. It is dropped because joining a path with an absolute one discards
// the left side: "/v1/x" under "/srv/t" must give "/srv/t/v1/x", not "/v1/x".
fs::path in_tree(const fs::path& tree, std::string_view resource) { return tree / resource.substr(1); }

// The builds whose manifests the tree holds ("{n}.json"), newest first.
std::vector<std::int32_t> list_builds(const fs::path& tree) {
  std::vector<std::int32_t> out;
  std::error_code ec;
  // A missing folder sets ec in the constructor, so the loop does not run and the tree simply has
  // no builds.
  for (fs::directory_iterator it(in_tree(tree, "/manifests/launcher/release"), ec), end; !ec && it != end;
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.ends_with(".json")) continue;
    const std::string digits = name.substr(0, name.size() - 5);
    std::int32_t n = 0;
    auto [p, err] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    // Only the plain decimal form of a positive 32-bit number counts: "12.json" gives 12, while
    // "012.json", "12a.json", "0.json" and "3000000000.json" are skipped. For ".json" from_chars
    // already fails, so front() is not reached on an empty string.
    if (err != std::errc{} || p != digits.data() + digits.size() || n < 1 || digits.front() == '0') continue;
    out.push_back(n);
  }
  // Sorting through reverse iterators gives descending order. prune relies on it, as it keeps
  // builds by position: with 9, 7, 5 and a keep of 2, the first two stay.
  std::sort(out.rbegin(), out.rend());
  return out;
}

// Keys given in trust replace the pinned ones and are not merged with them. If the pinned keys
// fail to load the result is an empty list, not an error; publish loads them itself to report that
// failure.
std::vector<crypto::RuntimePubKey> trusted_keys(const Trust& trust) {
  if (!trust.keys.empty()) return trust.keys;
  auto pinned = channel::load_pinned_keys();
  return pinned ? std::move(*pinned) : std::vector<crypto::RuntimePubKey>{};
}

// The expiry second itself is already too late: a head with expires_at 1000 holds at 999 and is
// expired at 1000.
bool head_expired(std::int64_t expires_at, std::int64_t now) { return now >= expires_at; }

// Three outcomes matter to callers: no value means the tree has no head yet, a value is the
// decoded head, and an error means a head is there but its build is unknown.
std::expected<std::optional<CurrentHead>, std::string> read_current_head(const fs::path& tree) {
  const fs::path path = in_tree(tree, channel::kChannelPath);
  std::error_code ec;
  // The link itself is examined, not its target, so a dangling link counts as a head that cannot
  // be read rather than as a first publish.
  if (fs::symlink_status(path, ec).type() == fs::file_type::not_found) return std::nullopt;
  auto unreadable = [&](const std::string& why) {
    // prune cuts this text at ", so this publish" and adds its own ending, so a change to those
    // words must be made there too.
    return std::unexpected("the current channel head " + path.string() + " cannot be read (" + why +
                           "), so this publish cannot be told from a downgrade; give --allow-downgrade to publish "
                           "over it");
  };
  auto doc = read_whole_file(path, channel::kChannelCap);
  if (!doc) return unreadable(doc.error());
  auto env = dto::from_json<dto::SignedEnvelope>(std::span<const std::uint8_t>(*doc));
  if (!env) return unreadable(env.error().display());
  auto payload = crypto::base64_decode(env->payload_b64);
  if (!payload) return unreadable(payload.error().display());
  auto head = dto::from_json<dto::ChannelHead>(std::span<const std::uint8_t>(*payload));
  if (!head) return unreadable(head.error().display());
  // The payload is parsed a second time as plain JSON so that plan_head can carry members it does
  // not manage into the next head. With exceptions off, a parse failure gives a discarded value,
  // which is not an object.
  auto members = nlohmann::ordered_json::parse(payload->begin(), payload->end(), nullptr, false);
  if (!members.is_object()) return unreadable("its payload is not a JSON object");
  return CurrentHead{env->kid, std::move(*head), std::move(members)};
}

std::string joined(const std::vector<std::string>& items, std::string_view none) {
  std::string out;
  for (const auto& k : items) out += (out.empty() ? "" : ",") + k;
  return out.empty() ? std::string(none) : out;
}

// The pointer refers into the caller's keys and is valid only as long as they are; if two keys
// share an id, the first is returned.
const crypto::RuntimePubKey* find_key(std::span<const crypto::RuntimePubKey> keys, std::string_view kid) {
  auto it = std::find_if(keys.begin(), keys.end(), [&](const auto& k) { return k.kid() == kid; });
  return it == keys.end() ? nullptr : &*it;
}

std::string json_line(const nlohmann::ordered_json& j) {
  // Paths and messages may carry bytes that are not UTF-8; they are replaced, not fatal.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace korvane::publisher::internal

namespace korvane::publisher {
using namespace internal;

// An id that no key in check.keys carries passes here without comparison; publish refuses unknown
// ids before it opens a signer.
std::expected<crypto::Ed25519SigningKey, std::string> load_signing_key(const fs::path& path, std::string_view option,
                                                                       const KeyCheck& check) {
  auto read = read_secret_file(path);
  if (!read) {
    // A system error stays the file's own; a refusal names the option too.
    if (read.error().starts_with("io error: ")) return std::unexpected(read.error());
    return std::unexpected(std::string(option) + " " + read.error());
  }
  const SecretFile& file = *read;
  if (file.problem) return std::unexpected(std::string(option) + " " + path.string() + ": " + *file.problem);
  // The library's decoding error is not passed on: it can quote a byte of the file.
  auto key = crypto::Ed25519SigningKey::from_seed_text(
      std::string_view(reinterpret_cast<const char*>(file.bytes.data()), file.bytes.size()));
  if (!key)
    return std::unexpected(std::string(option) + " " + path.string() +
                           ": not an Ed25519 seed (64 hex digits or 43 Base64 characters)");
  // A seed that is not the key the installer trusts for its key id would only
  // show later as "invalid signature".
  if (const crypto::RuntimePubKey* trusted = find_key(check.keys, check.kid);
      trusted && trusted->pubkey() != key->public_key()) {
    // The seed may belong to another trusted id, so that id is looked up for the message: the seed
    // of key B given for key A ends in "it is the key of B".
    const auto own = std::find_if(check.keys.begin(), check.keys.end(),
                                  [&](const auto& k) { return k.pubkey() == key->public_key(); });
    return std::unexpected(std::string(option) + " " + path.string() + ": its public key " +
                           crypto::hex_encode(key->public_key()) + " is not the key trusted for " +
                           std::string(check.kid_option) + " " + check.kid + " (" + crypto::hex_encode(trusted->pubkey()) +
                           "); " +
                           (own == check.keys.end() ? std::string("no trusted key id has it")
                                                    : "it is the key of " + own->kid()));
  }
  return std::move(*key);
}

std::expected<KeygenResult, std::string> keygen(const fs::path& seed_out, const fs::path& pub_out) {
  std::error_code ec;
  for (const auto& p : {seed_out, pub_out}) {
    // Both paths are tested before a key is made. A path whose status cannot be read does not
    // report not_found either, so it is refused as well.
    if (fs::symlink_status(p, ec).type() != fs::file_type::not_found)
      return std::unexpected(p.string() + " already exists; refusing to overwrite it");
  }
  // libsodium must be initialised before randombytes_buf; it returns 1 when that was already done,
  // so only a negative result is a failure.
  if (sodium_init() < 0) return std::unexpected(std::string("the random source is not available"));
  crypto::SecretBytes seed(crypto::kEd25519SeedSize);
  randombytes_buf(seed.data(), seed.size());
  auto key = crypto::Ed25519SigningKey::from_seed(seed.span());
  if (!key) return std::unexpected(key.error().display());

  crypto::SecretString seed_text = crypto::hex_encode_secret(seed.span());
  seed_text.storage().push_back('\n');
  const std::string pub_hex = crypto::hex_encode(key->public_key());
  // The seed goes first, as hex digits and a line feed; if this fails, pub_out has not been
  // touched.
  KV_TRY_VOID(create_private_file(seed_out, seed_text.bytes()));
  if (auto r = create_public_file(pub_out, as_bytes(pub_hex + "\n")); !r) {
    fs::remove(seed_out, ec);  // no seed without its public half
    return std::unexpected(r.error());
  }
  return KeygenResult{pub_hex};
}

std::expected<KeygenResult, std::string> keygen_token(std::string_view uri, const signer::TokenSettings& token,
                                                     const fs::path& pub_out) {
  std::error_code ec;
  if (fs::symlink_status(pub_out, ec).type() != fs::file_type::not_found)
    return std::unexpected(pub_out.string() + " already exists; refusing to overwrite it");
  // The public key file is written from inside the call, so generate_token_key itself receives a
  // write failure through the callback's result.
  auto key = signer::generate_token_key(uri, token, [&](const crypto::Ed25519PublicKey& pk) {
    return create_public_file(pub_out, as_bytes(crypto::hex_encode(pk) + "\n"));
  });
  if (!key) return std::unexpected("--pkcs11: " + key.error());
  return KeygenResult{crypto::hex_encode(*key)};
}

}  // namespace korvane::publisher
