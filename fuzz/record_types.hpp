// SPDX-License-Identifier: Apache-2.0
// The records the record reader target reads, by index; the seed maker
// (make_seeds.cpp) uses the same table to label its seeds.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <tuple>

#include <korvane_proto/dto/json_reader.hpp>
#include <korvane_proto/dto/launch_ticket.hpp>
#include <korvane_proto/dto/release.hpp>
#include <korvane_proto/dto/service.hpp>

#include "fuzz_support.hpp"

namespace korvane_fuzz {

namespace dto = korvane_proto::dto;

// Index 0 is any JSON document, read and skipped whole.
using RecordTypes = std::tuple<
    dto::SignedEnvelope, dto::ChannelTarget, dto::ChannelHead, dto::BinaryEntry, dto::AssetsIndexRef,
    dto::ArtifactManifest, dto::AssetFileEntry, dto::AssetsIndex, dto::LaunchTicketPayload, dto::KillSwitchInfo,
    dto::LaunchTicketRes, dto::LaunchRedeemReq, dto::LaunchRedeemRes, dto::ErrorEnvelope, dto::LaunchTicketReq,
    dto::HeartbeatReq, dto::HeartbeatRes, dto::SessionEndReq, dto::SessionCrashReq, dto::DeviceRegisterReq,
    dto::DeviceRegisterRes, dto::RemoteConfigDto, dto::NewsItemDto, dto::ArtifactUpdateInfo, dto::UpdateResolveRes,
    dto::BootstrapRes, dto::ErrorDetail, dto::TelemetryEvent, dto::TelemetryEventsReq, dto::CrashReportReq,
    dto::CrashReportRes, dto::CosmeticsStateReq, dto::CosmeticsStateRes, dto::CosmeticsPeersReq,
    dto::CosmeticsPeerEntry, dto::CosmeticsPeersRes, dto::CosmeticsProfileRes>;
inline constexpr std::size_t kRecordCount = std::tuple_size_v<RecordTypes> + 1;

// The index of record type T in the selector byte.
template <class T, std::size_t I = 0>
constexpr std::uint8_t record_index() {
  if constexpr (std::is_same_v<std::tuple_element_t<I, RecordTypes>, T>) return I + 1;
  else return record_index<T, I + 1>();
}

inline void read_any_document(std::string_view text) {
  dto::JsonReader r(text);
  if (r.skip_value()) (void)r.finish();
}

inline void read_record_by_index(std::uint8_t selector, std::string_view text) {
  const std::size_t index = selector % kRecordCount;
  if (index == 0) return read_any_document(text);
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (void)((index == I + 1 ? (check_round_trip<std::tuple_element_t<I, RecordTypes>>(text), true) : false) || ...);
  }(std::make_index_sequence<kRecordCount - 1>{});
}

}  // namespace korvane_fuzz
