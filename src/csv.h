// Comma-separated values as Windows tools print them ("schtasks /FO CSV"):
// fields in double quotes may hold commas, doubled quotes and line breaks;
// records may differ in length.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "error.h"

namespace arcadel {

using CsvRecord = std::vector<std::string>;

// Reads every record of text. Lines end with LF, CR LF or, at the very end,
// CR (a CR LF inside a quoted field becomes LF); empty lines are skipped; a
// UTF-8 byte order mark at the start is ignored. A quote inside an unquoted
// field, text after a closing quote or a quoted field that never ends is an
// error, and then no record is given.
Err readCSV(std::string_view text, std::vector<CsvRecord>& records);

// Reads the records of text as readCSV does, but a malformed record is only
// left out: reading goes on at the line after the one where the fault was
// found (after the opening quote's line for a quoted field that never ends).
// Gives the number of records left out.
int readCSVSkippingBad(std::string_view text, std::vector<CsvRecord>& records);

}  // namespace arcadel
