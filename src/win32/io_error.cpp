#include "win32/io_error.hpp"

namespace korvane::installer::win32 {

std::string IoError::display() const {
  if (kind == Kind::Os) return system_error_message(code) + " (os error " + std::to_string(code) + ")";
  return message;
}

}  // namespace korvane::installer::win32
