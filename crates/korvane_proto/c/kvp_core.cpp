// SPDX-License-Identifier: Apache-2.0
// The C interface: the library, errors, validators, service records, machine
// identity and data protection.
#include <cstdlib>
#include <string>

#include <korvane_proto/dto/json_reader.hpp>
#include <korvane_proto/dto/json_writer.hpp>
#include <korvane_proto/dto/launch_ticket.hpp>
#include <korvane_proto/dto/pipe.hpp>
#include <korvane_proto/dto/release.hpp>
#include <korvane_proto/dto/service.hpp>
#include <korvane_proto/dto/validate.hpp>
#include <korvane_proto/vault/accounts.hpp>
#include <korvane_proto/version.hpp>
#include <korvane_proto/win_sec/dpapi.hpp>
#include <korvane_proto/win_sec/machine.hpp>

#include "kvp_support.hpp"

using namespace korvane_proto;
using namespace korvane_proto::c_api;

extern "C" {

uint32_t kvp_abi_version(void) { return KVP_ABI_VERSION; }

const char* kvp_version_string(void) { return KORVANE_PROTO_VERSION; }

void kvp_wipe(void* data, size_t size) {
  if (data != nullptr && size != 0) crypto::secure_wipe(data, size);
}

void kvp_free(void* block) { std::free(block); }

kvp_error* kvp_error_new(void) { return new (std::nothrow) kvp_error(); }

void kvp_error_free(kvp_error* err) {
  if (err == nullptr) return;
  crypto::wipe_string(err->message);  // a message may quote a document
  delete err;
}

kvp_status kvp_error_status(const kvp_error* err) { return err == nullptr ? KVP_E_INVALID_ARGUMENT : err->status; }

const char* kvp_error_message(const kvp_error* err) { return err == nullptr ? "" : err->message.c_str(); }

// ---- Validators ---------------------------------------------------------------

kvp_status kvp_validate(int check, const char* text, size_t text_len, int* result, kvp_error* err) {
  return guarded(err, [&] {
    KVP_TEXT_ARG(t, text, text_len);
    KVP_REQUIRE(result);
    bool yes = false;
    switch (check) {
      case KVP_CHECK_CAPE_ID: yes = dto::validate_cape_id(t); break;
      case KVP_CHECK_COSMETIC_3D_ID: yes = dto::validate_cosmetic_3d_id(t); break;
      case KVP_CHECK_ASSETS_ID: yes = dto::validate_assets_id(t); break;
      case KVP_CHECK_ASSET_PATH: yes = dto::validate_asset_path(t); break;
      case KVP_CHECK_OFFLINE_USERNAME: yes = dto::validate_offline_username(t); break;
      case KVP_CHECK_RESERVED_NAME: yes = dto::is_windows_reserved_name(t); break;
      case KVP_CHECK_SESSION_SERVER_URL: yes = dto::is_allowed_session_server_url(t); break;
      default:
        return fail(err, KVP_E_INVALID_ARGUMENT,
                    "invalid argument: unknown check " + std::to_string(check));
    }
    *result = yes ? 1 : 0;
    return ok(err);
  });
}

kvp_status kvp_normalize_server_host(const char* text, size_t text_len, char* out, size_t out_size, size_t* out_len,
                                     kvp_error* err) {
  return guarded(err, [&] {
    KVP_TEXT_ARG(t, text, text_len);
    auto host = dto::normalize_server_host(t);
    if (!host) return fail(err, host.error());
    return put_text(*host, out, out_size, out_len, err);
  });
}

kvp_status kvp_default_session_server_url(char* out, size_t out_size, size_t* out_len, kvp_error* err) {
  return guarded(err, [&] { return put_text(dto::default_session_server_url(), out, out_size, out_len, err); });
}

}  // extern "C"

// ---- Service records ----------------------------------------------------------

namespace {

using RecordRoundTrip = std::expected<crypto::SecretString, ProtoError> (*)(std::string_view json);

template <class T>
std::expected<crypto::SecretString, ProtoError> round_trip(std::string_view json) {
  auto value = dto::from_json<T>(json);
  if (!value) return std::unexpected(ProtoError(std::move(value).error()));
  auto text = dto::to_json_secret(*value);
  if (!text) return std::unexpected(ProtoError(std::move(text).error()));
  return std::move(*text);
}

struct RecordEntry {
  std::string_view name;
  RecordRoundTrip run;
};

// The records a launcher, a game client or a service exchanges. The device
// vault's own record is left out: it holds the device key.
constexpr RecordEntry kRecords[] = {
    {"SignedEnvelope", round_trip<dto::SignedEnvelope>},
    {"ChannelHead", round_trip<dto::ChannelHead>},
    {"ArtifactManifest", round_trip<dto::ArtifactManifest>},
    {"AssetsIndex", round_trip<dto::AssetsIndex>},
    {"LaunchTicketPayload", round_trip<dto::LaunchTicketPayload>},
    {"LaunchTicketReq", round_trip<dto::LaunchTicketReq>},
    {"LaunchTicketRes", round_trip<dto::LaunchTicketRes>},
    {"LaunchRedeemReq", round_trip<dto::LaunchRedeemReq>},
    {"LaunchRedeemRes", round_trip<dto::LaunchRedeemRes>},
    {"KillSwitchInfo", round_trip<dto::KillSwitchInfo>},
    {"ErrorEnvelope", round_trip<dto::ErrorEnvelope>},
    {"ErrorDetail", round_trip<dto::ErrorDetail>},
    {"HeartbeatReq", round_trip<dto::HeartbeatReq>},
    {"HeartbeatRes", round_trip<dto::HeartbeatRes>},
    {"SessionEndReq", round_trip<dto::SessionEndReq>},
    {"SessionCrashReq", round_trip<dto::SessionCrashReq>},
    {"DeviceRegisterReq", round_trip<dto::DeviceRegisterReq>},
    {"DeviceRegisterRes", round_trip<dto::DeviceRegisterRes>},
    {"BootstrapRes", round_trip<dto::BootstrapRes>},
    {"RemoteConfigDto", round_trip<dto::RemoteConfigDto>},
    {"NewsItemDto", round_trip<dto::NewsItemDto>},
    {"UpdateResolveRes", round_trip<dto::UpdateResolveRes>},
    {"ArtifactUpdateInfo", round_trip<dto::ArtifactUpdateInfo>},
    {"TelemetryEvent", round_trip<dto::TelemetryEvent>},
    {"TelemetryEventsReq", round_trip<dto::TelemetryEventsReq>},
    {"CrashReportReq", round_trip<dto::CrashReportReq>},
    {"CrashReportRes", round_trip<dto::CrashReportRes>},
    {"CosmeticsStateReq", round_trip<dto::CosmeticsStateReq>},
    {"CosmeticsStateRes", round_trip<dto::CosmeticsStateRes>},
    {"CosmeticsPeersReq", round_trip<dto::CosmeticsPeersReq>},
    {"CosmeticsPeerEntry", round_trip<dto::CosmeticsPeerEntry>},
    {"CosmeticsPeersRes", round_trip<dto::CosmeticsPeersRes>},
    {"CosmeticsProfileRes", round_trip<dto::CosmeticsProfileRes>},
    {"PipeMessage", round_trip<dto::PipeMessage>},
    {"ClientHello", round_trip<dto::ClientHello>},
    {"LaunchGrant", round_trip<dto::LaunchGrant>},
    {"AccountGrant", round_trip<dto::AccountGrant>},
    {"LaunchConfig", round_trip<dto::LaunchConfig>},
    {"ClientAck", round_trip<dto::ClientAck>},
    {"ClientReady", round_trip<dto::ClientReady>},
    {"StoredAccount", round_trip<vault::StoredAccount>},
    {"AccountsVaultData", round_trip<vault::AccountsVaultData>},
};

}  // namespace

extern "C" {

kvp_status kvp_record_json(const char* type_name, size_t type_name_len, const char* json, size_t json_len, char* out,
                           size_t out_size, size_t* out_len, kvp_error* err) {
  return guarded(err, [&] {
    KVP_TEXT_ARG(name, type_name, type_name_len);
    KVP_TEXT_ARG(text, json, json_len);
    for (const RecordEntry& e : kRecords) {
      if (e.name != name) continue;
      auto result = e.run(text);
      if (!result) return fail(err, result.error());
      return put_text(result->view(), out, out_size, out_len, err);
    }
    return fail(err, KVP_E_INVALID_ARGUMENT, "invalid argument: unknown record " + std::string(name));
  });
}

// ---- Machine identity ---------------------------------------------------------

kvp_status kvp_machine_data_dir(char* out, size_t out_size, size_t* out_len, kvp_error* err) {
  return guarded(err, [&] {
    return put_text(utf8_of(win_sec::korvane_data_dir()), out, out_size, out_len, err);
  });
}

kvp_status kvp_machine_os_version(char* out, size_t out_size, size_t* out_len, kvp_error* err) {
  return guarded(err, [&] { return put_text(win_sec::detect_os_version(), out, out_size, out_len, err); });
}

kvp_status kvp_machine_guid(char* out, size_t out_size, size_t* out_len, kvp_error* err) {
  return guarded(err, [&] {
    const auto guid = win_sec::read_machine_guid();
    if (!guid) {
      if (out_len != nullptr) *out_len = 0;
      return fail(err, KVP_E_NOT_FOUND, "machine id unavailable");
    }
    return put_text(*guid, out, out_size, out_len, err);
  });
}

kvp_status kvp_machine_fp(const char* fallback, size_t fallback_len, char out[KVP_FP_TEXT_SIZE], kvp_error* err) {
  return guarded(err, [&] {
    KVP_TEXT_ARG(t, fallback, fallback_len);
    KVP_REQUIRE(out);
    return put_fixed_text(win_sec::compute_machine_fp_hash(t), out, err);
  });
}

kvp_status kvp_machine_fp_from_raw(const char* raw, size_t raw_len, char out[KVP_FP_TEXT_SIZE], kvp_error* err) {
  return guarded(err, [&] {
    KVP_TEXT_ARG(t, raw, raw_len);
    KVP_REQUIRE(out);
    return put_fixed_text(win_sec::compute_machine_fp_hash_from_raw(t), out, err);
  });
}

// ---- Data protection ----------------------------------------------------------

kvp_status kvp_protect(const uint8_t* plaintext, size_t plaintext_len, const uint8_t* entropy, size_t entropy_len,
                       uint8_t** blob, size_t* blob_len, kvp_error* err) {
  return guarded(err, [&] {
    KVP_BYTES_ARG(plain, plaintext, plaintext_len);
    KVP_BYTES_ARG(ent, entropy, entropy_len);
    KVP_REQUIRE(blob);
    KVP_REQUIRE(blob_len);
    *blob = nullptr;
    *blob_len = 0;
    auto sealed = win_sec::dpapi_protect(plain, ent);
    if (!sealed) return fail(err, sealed.error());
    // malloc, so that kvp_free is free for any block, of any size.
    auto* copy = static_cast<std::uint8_t*>(std::malloc(sealed->empty() ? 1 : sealed->size()));
    if (copy == nullptr) return fail(err, KVP_E_NO_MEMORY, "out of memory");
    if (!sealed->empty()) std::memcpy(copy, sealed->data(), sealed->size());
    *blob = copy;
    *blob_len = sealed->size();
    return ok(err);
  });
}

kvp_status kvp_unprotect(const uint8_t* blob, size_t blob_len, const uint8_t* entropy, size_t entropy_len,
                         uint8_t* out, size_t out_size, size_t* out_len, kvp_error* err) {
  return guarded(err, [&] {
    KVP_BYTES_ARG(sealed, blob, blob_len);
    KVP_BYTES_ARG(ent, entropy, entropy_len);
    KVP_REQUIRE(out_len);
    auto plain = win_sec::dpapi_unprotect(sealed, ent);
    if (!plain) {
      *out_len = 0;
      return fail(err, plain.error());
    }
    return put_bytes(plain->span(), out, out_size, out_len, err);
  });
}

}  // extern "C"
