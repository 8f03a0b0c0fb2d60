/*
 * Parses comma-separated text into records, with quoted fields that may hold commas, quotes and
 * line breaks. CsvReader walks the text with one position, i: more skips empty lines, then record
 * collects fields up to the line end. readCSV stops at the first fault, while readCSVSkippingBad
 * drops the faulty record and resumes through skipFaultLine. Line and column are tracked along the
 * way for the fault messages.
 */
#include "csv.h"

#include "text.h"

namespace arcadel {

namespace {

// Reads records one at a time; after a fault, the position of the fault.
struct CsvReader {
  // A view, so the caller's text must outlive the reader.
  std::string_view text;
  size_t i = 0;
  int line = 1;
  size_t lineStart = 0;
  size_t faultAt = 0;

  explicit CsvReader(std::string_view t) : text(t) {
    // A UTF-8 byte order mark would otherwise become part of the first field, or stand before its
    // opening quote.
    if (startsWith(text, "\xEF\xBB\xBF")) text.remove_prefix(3);
  }

  size_t n() const { return text.size(); }
  // Counts bytes from 1, so a character of several bytes advances the column by more than one.
  int column(size_t at) const { return int(at - lineStart) + 1; }
  // A CR right before the end of the text ends the line too.
  bool atLineEnd(size_t at) const {
    // A CR followed by other text is no line end and stays in the field as data.
    return at == n() || text[at] == '\n' || (text[at] == '\r' && (at + 1 == n() || text[at + 1] == '\n'));
  }
  void skipLineEnd() {
    if (i < n() && text[i] == '\r') i++;
    if (i < n() && text[i] == '\n') i++;
    line++;
    lineStart = i;
  }
  Err fault(size_t at, int faultLine, int faultColumn, std::string_view what) {
    faultAt = at;
    return errorf("csv: línea %d, columna %d: %s", faultLine, faultColumn, what);
  }

  // Skips empty lines; false at the end of the text.
  bool more() {
    while (i < n() && atLineEnd(i)) skipLineEnd();
    return i < n();
  }

  Err quotedField(std::string& field) {
    // The opening quote's place is remembered because an unclosed field is noticed only at the end
    // of the text, possibly many lines later.
    int startLine = line, startColumn = column(i);
    size_t start = i++;
    for (;;) {
      if (i == n()) return fault(start, startLine, startColumn, "campo entre comillas sin cerrar");
      char c = text[i];
      if (c == '"') {
        // A doubled quote stands for one: "a""b" reads as a"b.
        if (i + 1 < n() && text[i + 1] == '"') {
          field += '"';
          i += 2;
          continue;
        }
        i++;
        break;
      }
      if (c == '\r' && i + 1 < n() && text[i + 1] == '\n') {
        // A CR LF inside quotes is stored as a single LF, and still counts as a line for the
        // positions.
        field += '\n';
        i += 2;
        line++;
        lineStart = i;
        continue;
      }
      if (c == '\n') {
        line++;
        lineStart = i + 1;
      }
      field += c;
      i++;
    }
    // Only a comma or a line end may follow the closing quote; even a space is a fault.
    if (!atLineEnd(i) && text[i] != ',') return fault(i, line, column(i), "texto después de la comilla de cierre");
    return {};
  }

  Err record(CsvRecord& out) {
    for (;;) {
      std::string field;
      if (i < n() && text[i] == '"') {
        if (Err e = quotedField(field)) return e;
      } else {
        while (!atLineEnd(i) && text[i] != ',') {
          if (text[i] == '"') return fault(i, line, column(i), "comilla en un campo sin comillas");
          field += text[i++];
        }
      }
      // Runs for empty fields too, so "a," gives two fields, the second one empty.
      out.push_back(std::move(field));
      if (i < n() && text[i] == ',') {
        i++;
        continue;
      }
      break;
    }
    if (i < n()) skipLineEnd();
    return {};
  }

  // Goes on at the line after the fault's.
  void skipFaultLine() {
    // Searches from the fault, not from i: after an unclosed quote i is at the end of the text,
    // and the remaining lines would be lost.
    size_t end = text.find('\n', faultAt);
    i = end == std::string_view::npos ? n() : end + 1;
    line++;
    lineStart = i;
  }
};

}  // namespace

Err readCSV(std::string_view text, std::vector<CsvRecord>& records) {
  records.clear();
  CsvReader r(text);
  std::vector<CsvRecord> out;
  while (r.more()) {
    CsvRecord record;
    // Returns with records empty, since finished records are still in out.
    if (Err e = r.record(record)) return e;
    out.push_back(std::move(record));
  }
  records = std::move(out);
  return {};
}

int readCSVSkippingBad(std::string_view text, std::vector<CsvRecord>& records) {
  records.clear();
  CsvReader r(text);
  int skipped = 0;
  while (r.more()) {
    CsvRecord record;
    if (r.record(record)) {
      // Counts faults, not lines: the later lines of a broken record are read as records of their
      // own and may fail again.
      skipped++;
      r.skipFaultLine();
      continue;
    }
    records.push_back(std::move(record));
  }
  return skipped;
}

}  // namespace arcadel
