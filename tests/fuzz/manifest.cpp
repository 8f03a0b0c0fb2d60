// The list of contents of an archive, as the read-back, the restore test and
// the recovery read it: whatever it holds, a list that is taken is written
// again to the same list, and holding it against entries never fails loudly.
#include "archive_manifest.h"
#include "fuzz_util.h"

using namespace arcadel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  ArchiveManifest m;
  if (parseManifest(text, m)) return 0;
  ArchiveManifest again;
  fuzz::check(!parseManifest(manifestJson(m), again), "a list written again is refused");
  fuzz::check(manifestJson(again) == manifestJson(m), "a list written again reads differently");
  std::vector<EntryRead> read;
  for (const ManifestEntry& e : m.entries) read.push_back({e.name, e.size, e.sha256});
  fuzz::check(!matchManifest(m, read), "a list does not match its own entries");
  if (!read.empty()) {
    read.pop_back();
    fuzz::check(bool(matchManifest(m, read)), "an entry missing goes unnoticed");
  }
  return 0;
}
