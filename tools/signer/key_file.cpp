// SPDX-License-Identifier: Apache-2.0
#include "key_file.hpp"

#include <cstdio>

namespace korvane::signer {

// Turns facts gathered elsewhere into a refusal text or nullopt, without touching the file. The
// tests run in the order kind, mode, owner, and the first to fail decides the text; an absent mode
// or owner skips its test.
std::optional<std::string> key_file_problem(const KeyFileFacts& facts, std::string_view path) {
  if (!facts.not_regular.empty()) return "not a regular file (" + facts.not_regular + ")";
  // 0640 & 077 leaves 040, so it is refused; 0600 leaves 0 and passes.
  if (facts.mode && (*facts.mode & 077) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(*facts.mode & 07777));
    return "its group or others may access it (mode " + std::string(mode) + "); make it owner-only with chmod 600 " +
           std::string(path);
  }
  if (facts.owner && facts.user && *facts.owner != *facts.user)
    return "it belongs to user " + std::to_string(*facts.owner) + ", not to the user running this tool (" +
           std::to_string(*facts.user) + ")";
  return std::nullopt;
}

}  // namespace korvane::signer
