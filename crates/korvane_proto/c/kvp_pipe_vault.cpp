// SPDX-License-Identifier: Apache-2.0
// The C interface: pipe frames, the device vault and the accounts record.
#include <filesystem>

#include <korvane_proto/dto/json_reader.hpp>
#include <korvane_proto/dto/json_writer.hpp>
#include <korvane_proto/dto/pipe.hpp>
#include <korvane_proto/text/utf8.hpp>
#include <korvane_proto/vault/accounts.hpp>
#include <korvane_proto/vault/device_vault.hpp>

#include "kvp_support.hpp"

using namespace korvane_proto;
using namespace korvane_proto::c_api;

static_assert(KVP_FRAME_HEADER_SIZE == dto::kPipeHeaderSize && KVP_MAX_FRAME_PAYLOAD == dto::kMaxPipePayload);

struct kvp_device_vault {
  std::filesystem::path path;
  vault::DeviceVaultData data;
};

struct kvp_accounts {
  vault::AccountsVaultData data;
};

namespace {

std::filesystem::path path_of(std::string_view utf8) {
  return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

}  // namespace

extern "C" {

// ---- Pipe frames --------------------------------------------------------------

kvp_status kvp_frame_encode(const char* message_json, size_t message_json_len, uint8_t* frame, size_t out_size,
                            size_t* out_len, kvp_error* err) {
  return guarded(err, [&] {
    KVP_TEXT_ARG(json, message_json, message_json_len);
    KVP_REQUIRE(out_len);
    auto message = dto::from_json<dto::PipeMessage>(json);
    if (!message) return fail(err, ProtoError(std::move(message).error()));
    auto encoded = dto::encode_pipe_frame(*message);
    if (!encoded) return fail(err, encoded.error());
    return put_bytes(encoded->span(), frame, out_size, out_len, err);
  });
}

kvp_status kvp_frame_decode(const uint8_t* frame, size_t frame_len, char* message_json, size_t out_size,
                            size_t* out_len, kvp_error* err) {
  return guarded(err, [&] {
    KVP_BYTES_ARG(bytes, frame, frame_len);
    KVP_REQUIRE(out_len);
    auto message = dto::decode_pipe_frame(bytes);
    if (!message) return fail(err, message.error());
    return put_json(*message, message_json, out_size, out_len, err);
  });
}

kvp_status kvp_frame_payload_length(const uint8_t header[KVP_FRAME_HEADER_SIZE], size_t* payload_len,
                                    kvp_error* err) {
  return guarded(err, [&] {
    KVP_REQUIRE(header);
    KVP_REQUIRE(payload_len);
    auto n = dto::pipe_payload_length(std::span<const std::uint8_t, dto::kPipeHeaderSize>(header, dto::kPipeHeaderSize));
    if (!n) return fail(err, n.error());
    *payload_len = *n;
    return ok(err);
  });
}

// ---- Device vault -------------------------------------------------------------

kvp_status kvp_device_vault_default_path(char* out, size_t out_size, size_t* out_len, kvp_error* err) {
  return guarded(err, [&] { return put_text(utf8_of(vault::device_vault::default_path()), out, out_size, out_len, err); });
}

kvp_status kvp_device_vault_open(const char* path, size_t path_len, int create, kvp_device_vault** out,
                                 kvp_error* err) {
  return guarded(err, [&] {
    KVP_REQUIRE(out);
    *out = nullptr;
    std::filesystem::path where;
    if (path == nullptr) {
      where = vault::device_vault::default_path();
    } else {
      const std::string_view utf8(path, path_len);
      // The conversion to the platform's path form would throw on it.
      if (!korvane_proto::text::is_valid_utf8(utf8))
        return fail(err, KVP_E_INVALID_ARGUMENT, "invalid argument: path is not valid UTF-8");
      where = path_of(utf8);
    }
    if (create != 0) {
      auto data = vault::device_vault::load_or_create(where);
      if (!data) return fail(err, data.error());
      *out = new kvp_device_vault{std::move(where), std::move(*data)};
      return ok(err);
    }
    auto data = vault::device_vault::load(where);
    if (!data) return fail(err, data.error());
    if (!*data) return fail(err, KVP_E_NOT_FOUND, "no vault at " + utf8_of(where));
    *out = new kvp_device_vault{std::move(where), std::move(**data)};
    return ok(err);
  });
}

void kvp_device_vault_free(kvp_device_vault* vault) { delete vault; }  // the seed wipes itself

kvp_status kvp_device_vault_install_id(const kvp_device_vault* vault, char* out, size_t out_size, size_t* out_len,
                                       kvp_error* err) {
  return guarded(err, [&] {
    KVP_REQUIRE(vault);
    return put_text(vault->data.install_id, out, out_size, out_len, err);
  });
}

kvp_status kvp_device_vault_device_id(const kvp_device_vault* vault, char* out, size_t out_size, size_t* out_len,
                                      kvp_error* err) {
  return guarded(err, [&] {
    KVP_REQUIRE(vault);
    if (!vault->data.device_id) {
      if (out_len != nullptr) *out_len = 0;
      return fail(err, KVP_E_NOT_FOUND, "no device id");
    }
    return put_text(*vault->data.device_id, out, out_size, out_len, err);
  });
}

kvp_status kvp_device_vault_set_device_id(kvp_device_vault* vault, const char* device_id, size_t device_id_len,
                                          kvp_error* err) {
  return guarded(err, [&] {
    KVP_REQUIRE(vault);
    KVP_TEXT_ARG(id, device_id, device_id_len);
    vault->data.device_id = std::string(id);
    return ok(err);
  });
}

kvp_status kvp_device_vault_save(const kvp_device_vault* vault, kvp_error* err) {
  return guarded(err, [&] {
    KVP_REQUIRE(vault);
    auto saved = vault::device_vault::save(vault->path, vault->data);
    if (!saved) return fail(err, saved.error());
    return ok(err);
  });
}

kvp_status kvp_device_vault_public_key(const kvp_device_vault* vault, uint8_t public_key[KVP_PUBLIC_KEY_SIZE],
                                       kvp_error* err) {
  return guarded(err, [&] {
    KVP_REQUIRE(vault);
    KVP_REQUIRE(public_key);
    const auto pk = vault->data.pubkey_bytes();
    std::memcpy(public_key, pk.data(), pk.size());
    return ok(err);
  });
}

kvp_status kvp_device_vault_seed(const kvp_device_vault* vault, uint8_t seed[KVP_SEED_SIZE], kvp_error* err) {
  return guarded(err, [&] {
    KVP_REQUIRE(vault);
    KVP_REQUIRE(seed);
    std::memcpy(seed, vault->data.device_privkey.bytes().data(), KVP_SEED_SIZE);
    return ok(err);
  });
}

kvp_status kvp_device_vault_machine_fp(const kvp_device_vault* vault, char out[KVP_FP_TEXT_SIZE], kvp_error* err) {
  return guarded(err, [&] {
    KVP_REQUIRE(vault);
    KVP_REQUIRE(out);
    return put_fixed_text(vault->data.machine_fp_hash(), out, err);
  });
}

kvp_status kvp_device_vault_sign_request(const kvp_device_vault* vault, const kvp_device_request* request,
                                         const uint8_t* body, size_t body_len, char signature[KVP_SIGNATURE_TEXT_SIZE],
                                         kvp_error* err) {
  return guarded(err, [&] {
    KVP_REQUIRE(vault);
    // The vault's seed never leaves the library on this path.
    return kvp_device_request_sign(vault->data.device_privkey.bytes().data(), request, body, body_len, signature,
                                   err);
  });
}

// ---- Accounts -----------------------------------------------------------------

kvp_status kvp_accounts_from_json(const char* json, size_t json_len, kvp_accounts** out, kvp_error* err) {
  return guarded(err, [&] {
    KVP_REQUIRE(out);
    *out = nullptr;
    KVP_TEXT_ARG(text, json, json_len);
    if (text.empty()) {
      *out = new kvp_accounts();
      return ok(err);
    }
    auto data = dto::from_json<vault::AccountsVaultData>(text);
    if (!data) return fail(err, ProtoError(std::move(data).error()));
    *out = new kvp_accounts{std::move(*data)};
    return ok(err);
  });
}

void kvp_accounts_free(kvp_accounts* accounts) { delete accounts; }  // the tokens wipe themselves

kvp_status kvp_accounts_to_json(const kvp_accounts* accounts, char* out, size_t out_size, size_t* out_len,
                                kvp_error* err) {
  return guarded(err, [&] {
    KVP_REQUIRE(accounts);
    return put_json(accounts->data, out, out_size, out_len, err);
  });
}

size_t kvp_accounts_count(const kvp_accounts* accounts) {
  return accounts == nullptr ? 0 : accounts->data.accounts.size();
}

kvp_status kvp_accounts_upsert(kvp_accounts* accounts, const char* account_json, size_t account_json_len,
                               size_t* index, kvp_error* err) {
  return guarded(err, [&] {
    KVP_REQUIRE(accounts);
    KVP_TEXT_ARG(text, account_json, account_json_len);
    auto account = dto::from_json<vault::StoredAccount>(text);
    if (!account) return fail(err, ProtoError(std::move(account).error()));
    const std::size_t at = accounts->data.upsert_microsoft(std::move(*account));
    if (index != nullptr) *index = at;
    return ok(err);
  });
}

kvp_status kvp_accounts_remove(kvp_accounts* accounts, size_t index, kvp_error* err) {
  return guarded(err, [&] {
    KVP_REQUIRE(accounts);
    if (!accounts->data.remove_at(index))
      return fail(err, KVP_E_NOT_FOUND, "no account at index " + std::to_string(index));
    return ok(err);
  });
}

kvp_status kvp_accounts_select(kvp_accounts* accounts, size_t index, kvp_error* err) {
  return guarded(err, [&] {
    KVP_REQUIRE(accounts);
    if (index >= accounts->data.accounts.size())
      return fail(err, KVP_E_NOT_FOUND, "no account at index " + std::to_string(index));
    accounts->data.selected = index;
    return ok(err);
  });
}

kvp_status kvp_accounts_active(const kvp_accounts* accounts, char* out, size_t out_size, size_t* out_len,
                               kvp_error* err) {
  return guarded(err, [&] {
    KVP_REQUIRE(accounts);
    const vault::StoredAccount* active = accounts->data.active_account();
    if (active == nullptr) return fail(err, KVP_E_NOT_FOUND, "no active account");
    return put_json(*active, out, out_size, out_len, err);
  });
}

kvp_status kvp_accounts_grant(const kvp_accounts* accounts, char* out, size_t out_size, size_t* out_len,
                              kvp_error* err) {
  return guarded(err, [&] {
    KVP_REQUIRE(accounts);
    const vault::StoredAccount* active = accounts->data.active_account();
    if (active == nullptr) return fail(err, KVP_E_NOT_FOUND, "no active account");
    return put_json(active->to_account_grant(), out, out_size, out_len, err);
  });
}

}  // extern "C"
