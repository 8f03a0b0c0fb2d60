#include "csv.h"

#include "text.h"

namespace arcadel {

namespace {

Err csvError(int line, int column, std::string_view what) {
  return errorf("csv: línea %d, columna %d: %s", line, column, what);
}

}  // namespace

Err readCSV(std::string_view text, std::vector<CsvRecord>& records) {
  records.clear();
  if (startsWith(text, "\xEF\xBB\xBF")) text.remove_prefix(3);
  std::vector<CsvRecord> out;
  size_t i = 0, n = text.size();
  int line = 1;
  size_t lineStart = 0;
  auto column = [&](size_t at) { return int(at - lineStart) + 1; };
  auto atLineEnd = [&](size_t at) {
    // A CR right before the end of the text ends the line too.
    return at == n || text[at] == '\n' || (text[at] == '\r' && (at + 1 == n || text[at + 1] == '\n'));
  };
  auto skipLineEnd = [&](size_t& at) {
    if (at < n && text[at] == '\r') at++;
    if (at < n && text[at] == '\n') at++;
    line++;
    lineStart = at;
  };

  while (i < n) {
    if (atLineEnd(i)) {  // an empty line
      skipLineEnd(i);
      continue;
    }
    CsvRecord record;
    for (;;) {
      std::string field;
      if (i < n && text[i] == '"') {
        int startLine = line, startColumn = column(i);
        i++;
        for (;;) {
          if (i == n) return csvError(startLine, startColumn, "campo entre comillas sin cerrar");
          char c = text[i];
          if (c == '"') {
            if (i + 1 < n && text[i + 1] == '"') {
              field += '"';
              i += 2;
              continue;
            }
            i++;
            break;
          }
          if (c == '\r' && i + 1 < n && text[i + 1] == '\n') {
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
        if (!atLineEnd(i) && text[i] != ',') return csvError(line, column(i), "texto después de la comilla de cierre");
      } else {
        while (!atLineEnd(i) && text[i] != ',') {
          if (text[i] == '"') return csvError(line, column(i), "comilla en un campo sin comillas");
          field += text[i++];
        }
      }
      record.push_back(std::move(field));
      if (i < n && text[i] == ',') {
        i++;
        continue;
      }
      break;
    }
    out.push_back(std::move(record));
    if (i < n) skipLineEnd(i);
  }
  records = std::move(out);
  return {};
}

}  // namespace arcadel
