// Comma-separated values as the task scheduler writes them ("schtasks /FO
// CSV"): every field between double quotes as it is, a quote inside a field
// not doubled ("\Copia "nocturna"", ""C:\Program Files\x.exe" /todo"), fields
// separated by commas, records ending with a line break; a field may hold line
// breaks (a task's comment), and records may differ in length.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "error.h"

namespace arcadel {

using CsvRecord = std::vector<std::string>;

// Reads every record of text. A quoted field ends at the first quote that is
// followed by a comma, a line end or the end of the text; any other quote is
// part of it. A field without quotes runs to the next comma or line end. Lines
// end with LF, CR LF or, at the very end, CR (a CR LF inside a quoted field
// becomes LF); empty lines are skipped; a UTF-8 byte order mark at the start is
// ignored. The scheduler's records all have as many fields as its first one,
// the header: a quoted field that runs past the end of its line is believed
// only when its record then has no more fields than the header (else the
// field's closing quote is missing and it swallowed the next record), and a
// quoted field that never ends is an error. After an error no record is given.
Err readCSV(std::string_view text, std::vector<CsvRecord>& records);

// Reads the records of text as readCSV does, but a malformed record is only
// left out: reading goes on at the line after the record's first line (the
// next record, when a field's closing quote was missing). Gives the number of
// records left out.
int readCSVSkippingBad(std::string_view text, std::vector<CsvRecord>& records);

}  // namespace arcadel
