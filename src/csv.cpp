#include "csv.h"

#include "text.h"

namespace arcadel {

namespace {

// Reads records one at a time, and knows where the last one began.
struct CsvReader {
  std::string_view text;
  size_t i = 0;
  int line = 1;
  size_t lineStart = 0;
  size_t recordStart = 0;
  int recordLine = 1;
  size_t headerFields = 0;  // the first record's, once read

  explicit CsvReader(std::string_view t) : text(t) {
    // A UTF-8 byte order mark would otherwise become part of the first field, or stand before its
    // opening quote.
    if (startsWith(text, "\xEF\xBB\xBF")) text.remove_prefix(3);
  }

  size_t n() const { return text.size(); }
  int column(size_t at) const { return int(at - lineStart) + 1; }
  // A CR right before the end of the text ends the line too.
  bool atLineEnd(size_t at) const {
    return at == n() || text[at] == '\n' || (text[at] == '\r' && (at + 1 == n() || text[at + 1] == '\n'));
  }
  void skipLineEnd() {
    if (i < n() && text[i] == '\r') i++;
    if (i < n() && text[i] == '\n') i++;
    line++;
    lineStart = i;
  }
  Err fault(int atLine, int atColumn, std::string_view what) {
    return errorf("csv: línea %d, columna %d: %s", atLine, atColumn, what);
  }

  // Skips empty lines; false at the end of the text.
  bool more() {
    while (i < n() && atLineEnd(i)) skipLineEnd();
    return i < n();
  }

  // A quoted field, from its opening quote; spans is set when it runs past
  // the end of the line on which it opened.
  Err quotedField(std::string& field, bool& spans) {
    int startLine = line, startColumn = column(i);
    i++;
    spans = false;
    for (;;) {
      if (i == n()) return fault(startLine, startColumn, "campo entre comillas sin cerrar");
      char c = text[i];
      // The scheduler doubles no quote: only one before a comma or a line end closes the field.
      if (c == '"' && (i + 1 == n() || text[i + 1] == ',' || atLineEnd(i + 1))) {
        i++;
        return {};
      }
      if (c == '\r' && i + 1 < n() && text[i + 1] == '\n') {
        field += '\n';
        i += 2;
        line++;
        lineStart = i;
        spans = true;
        continue;
      }
      if (c == '\n') {
        line++;
        lineStart = i + 1;
        spans = true;
      }
      field += c;
      i++;
    }
  }

  Err record(CsvRecord& out) {
    recordStart = i;
    recordLine = line;
    // The first field that ran past its line: without its closing quote, it took the next lines in.
    int spanLine = 0, spanColumn = 0;
    for (;;) {
      std::string field;
      if (i < n() && text[i] == '"') {
        int startLine = line, startColumn = column(i);
        bool spans;
        if (Err e = quotedField(field, spans)) return e;
        if (spans && spanLine == 0) spanLine = startLine, spanColumn = startColumn;
      } else {
        while (!atLineEnd(i) && text[i] != ',') field += text[i++];
      }
      out.push_back(std::move(field));
      if (i < n() && text[i] == ',') {
        i++;
        continue;
      }
      break;
    }
    if (spanLine > 0 && headerFields > 0 && out.size() > headerFields)
      return fault(spanLine, spanColumn, "campo entre comillas sin cerrar");
    if (i < n()) skipLineEnd();
    if (headerFields == 0) headerFields = out.size();
    return {};
  }

  // After a bad record, goes on at the line after its first: the fields before
  // the one that did not close all stand on it.
  void skipBadRecord() {
    size_t end = text.find('\n', recordStart);
    i = end == std::string_view::npos ? n() : end + 1;
    line = recordLine + 1;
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
      skipped++;
      r.skipBadRecord();
      continue;
    }
    records.push_back(std::move(record));
  }
  return skipped;
}

}  // namespace arcadel
