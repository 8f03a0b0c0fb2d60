// Command options: "-name" or "--name", values after "=" or as the next
// argument, switches with an optional "=true"/"=false", repeatable options;
// reading stops at the first argument that is not an option or after "--".
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "error.h"
#include "program.h"

namespace arcadel {

// A repeatable text option: every occurrence appends its value.
struct multiFlag {
  std::vector<std::string> values;
  void Set(const std::string& v) { values.push_back(v); }
  // The values joined with ";".
  std::string String() const;
};

struct FlagSet {
  struct Option {
    enum Kind { Text, Integer, Switch, Multi } kind = Text;
    std::string name, usage;
    std::string* text = nullptr;
    int64_t* integer = nullptr;
    bool* flag = nullptr;
    multiFlag* multi = nullptr;
    std::string defText;
    int64_t defInteger = 0;
    bool defFlag = false;
  };

  explicit FlagSet(std::string command) : name(std::move(command)) {}

  void addString(const std::string& name, std::string* target, const std::string& def, const std::string& usage);
  void addInt(const std::string& name, int64_t* target, int64_t def, const std::string& usage);
  void addBool(const std::string& name, bool* target, bool def, const std::string& usage);
  void addMulti(const std::string& name, multiFlag* target, const std::string& usage);

  // Reads args. Returns -1 when the command may go on; otherwise the exit code
  // the process must end with: 2 after a bad option (reason and option list on
  // standard error), 0 after -h/-help (option list alone).
  int parse(const std::vector<std::string>& args);
  // The option list, "Usage of NAME:" first.
  std::string usageText() const;

  std::string name;
  std::vector<Option> options;
  // Where error lines and the option list go.
  Writer errorOut = stderrWriter;
  // The arguments left after the options.
  std::vector<std::string> rest;
};

// For a command that takes no options: -1 when args is empty; otherwise the
// reason on standard error ("-h" and "-help" as for any command), then the
// command's empty option list, and the exit code (2, or 0 for help).
int noArguments(const std::string& command, const std::vector<std::string>& args);

// Integer text in any Go literal form ("0x1F", "0b101", "0o17", "017", "-42",
// "1_000"), 64-bit signed. Error texts "parse error" / "value out of range".
Err parseInt64(const std::string& text, int64_t& value);
// Truth words: 1 t T TRUE true True 0 f F FALSE false False.
Err parseBool(const std::string& text, bool& value);

}  // namespace arcadel
