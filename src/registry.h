// The few registry operations the program needs: listing the values of a key
// in the 64-bit or the 32-bit view, and creating, filling and deleting a key.
// On Linux a folder of small JSON files stands in for the registry (README).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "error.h"

namespace arcadel {

enum class RegHive { CurrentUser, LocalMachine };
// Which view of a 64-bit Windows registry to use (32-bit programs see
// HKLM\SOFTWARE through WOW6432Node).
enum class RegView { Bits64, Bits32 };

struct RegValue {
  std::string name;
  bool isDword = false;
  std::string text;  // a string value's data
  uint32_t dword = 0;
};

// The system's code for a key that does not exist (ERROR_FILE_NOT_FOUND).
constexpr long regKeyMissing = 2;

// The values of a key, in the order the registry enumerates them; values of
// other types than strings and 32-bit numbers come with empty data. A key that
// cannot be opened is an error; a failure while enumerating ends the list.
Err regValues(RegHive hive, const std::string& key, RegView view, std::vector<RegValue>& values);

// A key open for setting values; closed when it goes out of scope.
class RegKey {
 public:
  RegKey() = default;
  ~RegKey();
  RegKey(const RegKey&) = delete;
  RegKey& operator=(const RegKey&) = delete;

  // Used by the platform code only.
  void* handle_ = nullptr;
  std::string path_;
};

// Creates the key, or opens it when it exists, with the right to set values.
Err regCreateKey(RegHive hive, const std::string& key, RegKey& k);
Err regSetString(RegKey& k, const std::string& name, const std::string& value);
Err regSetDword(RegKey& k, const std::string& name, uint32_t value);
// Deletes a key that has no subkeys; a missing key fails with the code regKeyMissing.
Err regDeleteKey(RegHive hive, const std::string& key);

}  // namespace arcadel
