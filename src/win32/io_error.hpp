// The installer's I/O error value: what every platform service of the
// installer returns on failure.
#pragma once

#include <cstdint>
#include <string>

namespace korvane::installer::win32 {

struct IoError {
  enum class Kind {
    Os,            // `code` is the platform's error code (GetLastError / errno)
    InvalidInput,  // `message` says what was wrong with the input
    Other,         // `message` is the whole text
  };

  Kind kind = Kind::Other;
  std::uint32_t code = 0;
  std::string message;

  [[nodiscard]] static IoError os(std::uint32_t code) { return {Kind::Os, code, {}}; }
  [[nodiscard]] static IoError invalid_input(std::string m) { return {Kind::InvalidInput, 0, std::move(m)}; }
  [[nodiscard]] static IoError other(std::string m) { return {Kind::Other, 0, std::move(m)}; }
  // The error of the calling thread's last failed platform call.
  [[nodiscard]] static IoError last_os_error();

  // "{system message} (os error {code})" for an OS code, the message otherwise.
  [[nodiscard]] std::string display() const;
};

}  // namespace korvane::installer::win32
