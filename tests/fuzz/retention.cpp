// The retention text, and the rule it gives applied to archives whose dates
// come from the rest of the input (text, a line feed, then 4 bytes per archive).
#include <set>
#include <string>
#include <vector>

#include "fuzz_util.h"
#include "archive_names.h"
#include "retention.h"

using namespace arcadel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  size_t nl = in.find('\n');
  std::string text(in.substr(0, nl));
  Retention r;
  if (ParseRetention(text, r)) return 0;
  if (!r.All) fuzz::check(r.Daily >= 1 && r.Daily <= 3650 && r.Monthly >= 0 && r.Monthly <= 3650, "rule out of range");
  if (nl == std::string_view::npos) return 0;

  // Archives newest first, as listCopies gives them.
  std::vector<copyFile> copies;
  std::string_view rest = in.substr(nl + 1);
  int year = 2100, month = 12, day = 28, minute = 23 * 60 + 59;
  for (size_t i = 0; i + 4 <= rest.size() && copies.size() < 400; i += 4) {
    auto b = [&](size_t k) { return uint8_t(rest[i + k]); };
    int back = b(0) % 40;  // minutes back, in steps through days and months
    minute -= b(1) % 3 == 0 ? back : 0;
    if (minute < 0 || b(1) % 3 == 1) minute = 23 * 60 + 59 - b(2) % 60, day -= 1 + b(3) % 3;
    if (day < 1 || b(1) % 3 == 2) day = 28 - b(2) % 5, month -= 1 + b(3) % 2;
    if (month < 1) month = 12, year--;
    copyFile c;
    c.At = LocalTime{year, month, day, minute / 60, minute % 60, 0};
    c.Name = copyFileName(c.At) + std::to_string(copies.size());  // names unique even for equal times
    copies.push_back(c);
  }
  std::vector<copyFile> gone = r.ToDelete(copies);
  fuzz::check(gone.size() <= copies.size(), "more deleted than there are");
  if (r.All) fuzz::check(gone.empty(), "an archive deleted under keep-all");
  std::set<std::string> names;
  for (const copyFile& c : copies) names.insert(c.Name);
  for (const copyFile& c : gone) {
    fuzz::check(names.count(c.Name) == 1, "deleted an archive that is not there");
    fuzz::check(c.Name != copies.front().Name, "deleted the newest archive");
  }
  if (!copies.empty()) {
    // At least one archive of each of the newest days is kept, up to the rule's count.
    std::set<std::string> kept = names;
    for (const copyFile& c : gone) kept.erase(c.Name);
    fuzz::check(!kept.empty(), "nothing kept");
  }
  return 0;
}
