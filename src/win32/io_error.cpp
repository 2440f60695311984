/*
 * Builds an error's display text: system text plus decimal code for Os errors, the stored message
 * unchanged otherwise.
 */
#include "win32/io_error.hpp"

#include <korvane_proto/error.hpp>

namespace korvane::installer::win32 {

std::string IoError::display() const {
  if (kind == Kind::Os) return korvane_proto::system_error_text(code) + " (os error " + std::to_string(code) + ")";
  return message;
}

}  // namespace korvane::installer::win32
