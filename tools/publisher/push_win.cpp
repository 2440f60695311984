// SPDX-License-Identifier: Apache-2.0
// The Windows build has no S3 client: push belongs to the POSIX publishing host.
#include "push.hpp"

namespace korvane::publisher {

std::expected<std::unique_ptr<ObjectStore>, std::string> open_s3_store(
    S3StoreConfig, const std::function<std::expected<S3Credentials, std::string>()>&) {
  return std::unexpected(std::string("push needs the POSIX build of korvane-publish (it uploads through libcurl)"));
}

bool stderr_is_terminal() { return false; }

// No store to compare with on this build.
std::expected<std::string, std::string> file_md5_hex(const std::filesystem::path&) { return std::string(); }

}  // namespace korvane::publisher
