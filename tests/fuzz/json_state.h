// The three state files share one reader: parse, read the record, and check
// that the record written back reads as the same record.
#pragma once

#include <string>

#include "fuzz_util.h"
#include "json.h"

namespace arcadel::fuzz {

// read: reads the record from a parsed document and renders it as the program
// writes it, false when the document holds no such record.
template <class Read>
void roundTrip(const uint8_t* data, size_t size, Read read) {
  JsonReader r;
  if (parseJson(std::string(reinterpret_cast<const char*>(data), size), r)) return;
  std::string first;
  if (!read(r, first)) return;
  JsonReader again;
  if (parseJson(first, again)) finding("a written record does not parse");
  std::string second;
  if (!read(again, second)) finding("a written record does not read back");
  if (first != second) finding("a record changes when written and read again");
}

}  // namespace arcadel::fuzz
