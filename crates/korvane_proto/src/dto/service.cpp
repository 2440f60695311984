// SPDX-License-Identifier: Apache-2.0
#include <korvane_proto/dto/service.hpp>

#include <korvane_proto/deployment.hpp>

#include "dto/debug_text.hpp"

namespace korvane_proto::dto {

std::string dl_base_url() { return std::string(deployment::kDownloadBaseUrl); }
std::string api_base_url() { return std::string(deployment::kApiBaseUrl); }
std::string default_channel() { return "release"; }
std::string default_account_kind() { return "offline"; }

// The initialisers are positional, so they must follow the member order of ErrorEnvelope. A
// server_time of 0 is still a present value; only the retry delay is left absent.
ErrorEnvelope ErrorEnvelope::timestamp_skew(std::int64_t server_time) {
  return ErrorEnvelope{"TIMESTAMP_SKEW", "Client clock skew exceeds allowed window", server_time, std::nullopt};
}

std::string KillSwitchInfo::debug_string() const {
  return detail::DebugStruct("KillSwitchInfo")
      .field("active", active)
      .field("scope", scope)
      .field("reason_ru", reason_ru)
      .field("reason_en", reason_en)
      .field("min_affected_build", min_affected_build)
      .field("max_affected_build", max_affected_build)
      .finish();
}

// For ticket and nonce just the name is handed over, so their values cannot reach the text. A new
// secret member needs redacted here too.
std::string LaunchTicketRes::debug_string() const {
  return detail::DebugStruct("LaunchTicketRes")
      .redacted("ticket")
      .field("jti", jti)
      .redacted("nonce")
      .field("expires_at", expires_at)
      .field("server_time", server_time)
      .finish();
}

std::string LaunchRedeemReq::debug_string() const {
  return detail::DebugStruct("LaunchRedeemReq")
      .redacted("ticket")
      .redacted("nonce")
      .field("client_version", client_version)
      .field("client_build", client_build)
      .field("client_sha256", client_sha256)
      .field("machine_fp_hash", machine_fp_hash)
      .field("mc_username", mc_username)
      .field("mc_uuid", mc_uuid)
      .field("account_kind", account_kind)
      .field("os_version", os_version)
      .field("resolution", resolution)
      .finish();
}

// The nested kill switch is passed whole, present or not; an absent one prints as None.
std::string LaunchRedeemRes::debug_string() const {
  return detail::DebugStruct("LaunchRedeemRes")
      .field("client_session_id", client_session_id)
      .redacted("heartbeat_token")
      .field("heartbeat_interval_sec", heartbeat_interval_sec)
      .field("kill_switch", kill_switch)
      .field("server_time", server_time)
      .finish();
}

}  // namespace korvane_proto::dto
