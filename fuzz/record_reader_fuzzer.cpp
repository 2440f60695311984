// SPDX-License-Identifier: Apache-2.0
// The strict record reader over every record of the release channel and the
// web services. Input: one byte choosing the record type (kRecordNames in
// record_types.hpp), then the JSON document. Beyond no crash: a value that
// reads writes back to compact JSON that reads to the same value and writes
// the same text.
#include "fuzz_support.hpp"
#include "record_types.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view text = korvane_fuzz::as_text(data + 1, size - 1);
  korvane_fuzz::read_record_by_index(data[0], text);
  return 0;
}
