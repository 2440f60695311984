// SPDX-License-Identifier: Apache-2.0
// The error value of the library's JSON reader.
#pragma once

#include <string>

namespace korvane_proto::dto {

// A failed read of a JSON document. `message` is the whole text, position
// included, for example "missing field `kid` at line 1 column 42".
struct JsonError {
  std::string message;

  [[nodiscard]] const std::string& display() const { return message; }
  friend bool operator==(const JsonError&, const JsonError&) = default;
};

}  // namespace korvane_proto::dto
