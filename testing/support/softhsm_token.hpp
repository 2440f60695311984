// SPDX-License-Identifier: Apache-2.0
// Test support: a SoftHSM token of the test's own in a temporary folder
// (SOFTHSM2_CONF), for the PKCS#11 signing tests. POSIX only.
#pragma once

#include <sys/stat.h>

#include <cstdlib>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "support/process.hpp"

namespace korvane::testing {

class SoftHsmToken {
 public:
  static constexpr const char* kModule = "/usr/lib/softhsm/libsofthsm2.so";
  static constexpr const char* kUtil = "/usr/bin/softhsm2-util";
  static constexpr const char* kPkcs11Tool = "/usr/bin/pkcs11-tool";
  static constexpr const char* kPin = "worker-7931";

  // An initialised token labelled `label` under `dir`, its user PIN kPin in
  // the owner-only file pin_file(). SOFTHSM2_CONF is set for this process
  // too, so the signer can be called in process. Missing SoftHSM or OpenSC
  // is a failure (their packages are part of the build's dependencies).
  [[nodiscard]] static std::expected<SoftHsmToken, std::string> make(const std::filesystem::path& dir,
                                                                     std::string label = "korvane-ci") {
    for (const char* p : {kModule, kUtil, kPkcs11Tool})
      if (!std::filesystem::exists(p)) return std::unexpected(std::string(p) + " is missing (SoftHSM2 / OpenSC)");
    SoftHsmToken t(dir, std::move(label));
    std::filesystem::create_directories(dir / "tokens");
    write_file(t.conf_, "directories.tokendir = " + (dir / "tokens").string() +
                            "\nobjectstore.backend = file\nlog.level = ERROR\n");
    write_file(t.pin_file(), std::string(kPin) + "\n");
    ::chmod(t.pin_file().c_str(), 0600);
    ::setenv("SOFTHSM2_CONF", t.conf_.c_str(), 1);
    auto r = t.run(kUtil, {"--init-token", "--free", "--label", t.label_, "--pin", kPin, "--so-pin", "so-4471"});
    if (r.exit_code != 0) return std::unexpected("softhsm2-util --init-token failed: " + r.err + r.out);
    return t;
  }

  [[nodiscard]] const std::string& label() const { return label_; }
  [[nodiscard]] std::filesystem::path pin_file() const { return dir_ / "user.pin"; }
  // "pkcs11:token={label};object={object}"
  [[nodiscard]] std::string uri(std::string_view object) const {
    return "pkcs11:token=" + label_ + ";object=" + std::string(object);
  }
  // The options that reach this token: module and PIN file.
  [[nodiscard]] std::vector<std::string> token_args() const {
    return {"--pkcs11-module", kModule, "--pin-file", pin_file().string()};
  }
  // Child processes see this token (and only it).
  [[nodiscard]] ProcessOptions options() const {
    ProcessOptions o;
    o.env["SOFTHSM2_CONF"] = conf_.string();
    o.env["KORVANE_PKCS11_MODULE"] = std::nullopt;
    return o;
  }
  [[nodiscard]] ProcessResult run(const std::filesystem::path& exe, const std::vector<std::string>& args) const {
    auto r = run_process(exe, args, options());
    return r ? *r : ProcessResult{-1, "", r.error()};
  }
  // pkcs11-tool on this token, logged in.
  [[nodiscard]] ProcessResult pkcs11_tool(std::vector<std::string> args) const {
    args.insert(args.begin(), {"--module", kModule, "--token-label", label_, "--login", "--pin", kPin});
    return run(kPkcs11Tool, args);
  }
  // The Ed25519 key of a 32-byte seed (64 hex digits) imported under
  // `object` (PKCS#8, through openssl and softhsm2-util).
  [[nodiscard]] ProcessResult import_seed(std::string_view seed_hex, std::string_view object) const {
    const std::string hex = "302e020100300506032b657004220420" + std::string(seed_hex);
    std::string der;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
      der.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    const auto der_file = dir_ / (std::string(object) + ".der");
    const auto pem_file = dir_ / (std::string(object) + ".pem");
    write_file(der_file, der);
    auto r = run("/usr/bin/openssl", {"pkey", "-inform", "DER", "-in", der_file.string(), "-out", pem_file.string()});
    std::filesystem::remove(der_file);
    if (r.exit_code != 0) return r;
    return run(kUtil, {"--import", pem_file.string(), "--token", label_, "--label", std::string(object), "--id", "0a0b",
                       "--pin", kPin});
  }

 private:
  SoftHsmToken(std::filesystem::path dir, std::string label)
      : dir_(std::move(dir)), conf_(dir_ / "softhsm2.conf"), label_(std::move(label)) {}
  std::filesystem::path dir_;
  std::filesystem::path conf_;
  std::string label_;
};

}  // namespace korvane::testing
