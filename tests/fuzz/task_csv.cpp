// The task scheduler's CSV listing ("schtasks /Query /FO CSV /V"): the CSV
// reader, which must give the same records back from its records written as
// the scheduler writes them, every field in quotes as it is (but for CR LF,
// which reads as LF inside quotes, and a field with a quote right before a
// line break, which no such writing can hold), the reader that leaves bad
// records out, and the selection of backup-like tasks from it, one line each.
#include <string>
#include <vector>

#include "csv.h"
#include "detect.h"
#include "fuzz_util.h"

using namespace arcadel;

static std::string quoted(const std::vector<CsvRecord>& records) {
  std::string out;
  for (const CsvRecord& r : records) {
    for (size_t i = 0; i < r.size(); i++) {
      if (i) out += ',';
      out += '"' + r[i] + '"';
    }
    out += "\r\n";
  }
  return out;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::vector<CsvRecord> records;
  if (!readCSV(text, records)) {
    bool writable = true;
    for (const CsvRecord& r : records) {
      fuzz::check(!r.empty(), "a record without fields");
      for (const std::string& f : r)
        if (f.find("\"\n") != std::string::npos || f.find("\"\r\n") != std::string::npos) writable = false;
    }
    std::vector<CsvRecord> again;
    if (writable) {
      fuzz::check(!readCSV(quoted(records), again), "records written again do not read");
      // Inside quotes a CR LF reads as LF: a field may hold CR LF (from CR CR LF), and
      // that one pair becomes LF on the second reading.
      for (CsvRecord& r : records)
        for (std::string& f : r)
          for (size_t at = 0; (at = f.find("\r\n", at)) != std::string::npos; at++) f.replace(at, 2, "\n");
      fuzz::check(again == records, "records change when written and read again");
    }
  }
  std::vector<CsvRecord> strict, lenient;
  Err strictErr = readCSV(text, strict);
  int skipped = readCSVSkippingBad(text, lenient);
  if (!strictErr) fuzz::check(skipped == 0 && lenient == strict, "skipping bad records changes a listing that reads");
  if (strictErr) fuzz::check(skipped > 0, "a listing that does not read has no bad record");
  std::vector<std::string> lines = backupTasksIn(text);
  if (strictErr)
    fuzz::check(!lines.empty() && lines.back().rfind("(no se pud", 0) == 0, "records that do not read go unmentioned");
  for (const std::string& l : lines) fuzz::check(l.find_first_of("\r\n") == std::string::npos, "a task line breaks");
  return 0;
}
