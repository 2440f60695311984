// SPDX-License-Identifier: Apache-2.0
// The parts of push shared by its files: the verified plan, what a channel
// head says, and the test build's hooks. Not an interface of the library.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "push.hpp"

namespace korvane::publisher::push_detail {

// A header value we send: printable ASCII on one line.
[[nodiscard]] bool is_header_text(std::string_view s);

// The tree's release as every build of it verifies, and what is sent.
struct VerifiedPlan {
  VerifyResult release;               // the head's build
  std::vector<PlannedObject> objects;  // in upload order, the head last
};

// Hashes the tree (plan_push), verifies every build whose manifest it holds
// under `trust`, and keeps the blobs those builds name. Refuses a build that
// does not verify (naming it) and a tree that changes meanwhile.
[[nodiscard]] std::expected<VerifiedPlan, std::string> verified_plan(const std::filesystem::path& tree,
                                                                     std::string_view short_cache_control,
                                                                     const Trust& trust);

// The blob digests a verified build names: everything its manifest makes the
// installer download, sent with the other blobs before any manifest.
[[nodiscard]] std::vector<std::string> blobs_named(const VerifyResult& build);

// What a channel head says, read without verifying it: the stored head may be
// signed by a retired key, and it only guards against moving the channel back.
struct HeadFacts {
  std::optional<std::int32_t> build;  // the launcher build it names
  std::vector<std::string> revoked;   // its revoked_kids as declared
};
[[nodiscard]] std::expected<HeadFacts, std::string> read_head_facts(std::span<const std::uint8_t> doc);

}  // namespace korvane::publisher::push_detail

// Where a test build of push can be ended or held, to show what a kill or a
// second operator at that moment does. The shipped tool's versions do nothing.
namespace korvane::publisher::push_hooks {
// Before the n-th upload of this run (1-based).
void before_upload(std::size_t n);
enum class Point {
  HeadCheck,  // before the stored head is read again
  HeadWrite,  // before the head is written
  Exit,       // a push done, its store closed
};
void at(Point point);
}  // namespace korvane::publisher::push_hooks
