// SPDX-License-Identifier: Apache-2.0
// The signer's platform services: loading a PKCS#11 module at run time,
// where p11-kit's proxy module lives and a PIN prompt without echo (key
// files: key_file.hpp). One *_posix.cpp / *_win.cpp each.
#pragma once

#include <expected>
#include <filesystem>
#include <korvane_proto/crypto/secret.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace korvane::signer::platform {

// A shared library loaded for the lifetime of the object. Move-only.
class Library {
 public:
  // Failure: the loader's message, "{path}: {message}".
  [[nodiscard]] static std::expected<Library, std::string> load(const std::string& path);
  Library(Library&& other) noexcept : handle_(other.handle_) { other.handle_ = nullptr; }
  Library& operator=(Library&&) = delete;
  ~Library();
  // The exported function `name`, or null.
  [[nodiscard]] void* symbol(const char* name) const;

 private:
  explicit Library(void* handle) : handle_(handle) {}
  void* handle_ = nullptr;
};

// p11-kit's proxy module when it is installed; nullopt otherwise.
[[nodiscard]] std::optional<std::string> proxy_module();

// Reads one line from the terminal with echo off, showing `prompt` there.
// Failure: "no terminal to ask for the PIN" (none) or the system's message.
[[nodiscard]] std::expected<korvane_proto::crypto::SecretString, std::string> prompt_without_echo(
    std::string_view prompt);

}  // namespace korvane::signer::platform
