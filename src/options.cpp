#include "options.h"

#include <algorithm>

#include "program.h"
#include "text.h"

namespace arcadel {

std::string multiFlag::String() const { return join(values, ";"); }

void FlagSet::addString(const std::string& n, std::string* target, const std::string& def, const std::string& usage) {
  *target = def;
  Option o;
  o.kind = Option::Text;
  o.name = n;
  o.usage = usage;
  o.text = target;
  o.defText = def;
  options.push_back(o);
}

void FlagSet::addInt(const std::string& n, int64_t* target, int64_t def, const std::string& usage) {
  *target = def;
  Option o;
  o.kind = Option::Integer;
  o.name = n;
  o.usage = usage;
  o.integer = target;
  o.defInteger = def;
  options.push_back(o);
}

void FlagSet::addBool(const std::string& n, bool* target, bool def, const std::string& usage) {
  *target = def;
  Option o;
  o.kind = Option::Switch;
  o.name = n;
  o.usage = usage;
  o.flag = target;
  o.defFlag = def;
  options.push_back(o);
}

void FlagSet::addMulti(const std::string& n, multiFlag* target, const std::string& usage) {
  Option o;
  o.kind = Option::Multi;
  o.name = n;
  o.usage = usage;
  o.multi = target;
  options.push_back(o);
}

static bool underscoreOK(const std::string& s) {
  // Underscores only between digits (or after a base prefix), as in Go literals.
  char saw = '^';
  size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) i++;
  bool hex = false;
  if (s.size() - i >= 2 && s[i] == '0') {
    char c = char(std::tolower(static_cast<unsigned char>(s[i + 1])));
    if (c == 'x' || c == 'b' || c == 'o') {
      hex = c == 'x';
      i += 2;
      saw = '0';
    }
  }
  for (; i < s.size(); i++) {
    char c = s[i];
    bool digit = (c >= '0' && c <= '9') || (hex && std::isxdigit(static_cast<unsigned char>(c)));
    if (digit) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

Err parseInt64(const std::string& text, int64_t& value) {
  static const Err parseError = newError("parse error");
  static const Err rangeError = newError("value out of range");
  std::string s = text;
  if (s.empty()) return parseError;
  bool neg = false;
  size_t i = 0;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    i = 1;
  }
  int base = 10;
  bool prefixed = false;
  if (s.size() - i >= 1 && s[i] == '0') {
    if (s.size() - i >= 2) {
      char c = char(std::tolower(static_cast<unsigned char>(s[i + 1])));
      if (c == 'x') base = 16, i += 2, prefixed = true;
      else if (c == 'b') base = 2, i += 2, prefixed = true;
      else if (c == 'o') base = 8, i += 2, prefixed = true;
      else base = 8, i += 1;
    }
  }
  if (i >= s.size() && prefixed) return parseError;
  uint64_t acc = 0;
  const uint64_t limit = neg ? uint64_t(1) << 63 : (uint64_t(1) << 63) - 1;
  bool underscores = false, overflow = false;
  size_t digits = 0;
  for (; i < s.size(); i++) {
    char c = s[i];
    if (c == '_') {
      underscores = true;
      continue;
    }
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (c >= 'a' && c <= 'z') d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'Z') d = c - 'A' + 10;
    else return parseError;
    if (d >= base) return parseError;
    digits++;
    if (!overflow) {
      if (acc > (UINT64_MAX - uint64_t(d)) / uint64_t(base)) overflow = true;
      else acc = acc * uint64_t(base) + uint64_t(d);
      if (acc > limit) overflow = true;
    }
  }
  if (digits == 0 && !(base == 8 && !prefixed)) return parseError;
  if (underscores && !underscoreOK(s)) return parseError;
  if (overflow) return rangeError;
  value = neg ? int64_t(0 - acc) : int64_t(acc);
  return {};
}

Err parseBool(const std::string& s, bool& value) {
  static const Err parseError = newError("parse error");
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") {
    value = true;
    return {};
  }
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") {
    value = false;
    return {};
  }
  return parseError;
}

std::string FlagSet::usageText() const {
  std::string out = "Usage of " + name + ":\n";
  std::vector<const Option*> sorted;
  for (const Option& o : options) sorted.push_back(&o);
  std::sort(sorted.begin(), sorted.end(), [](const Option* a, const Option* b) { return a->name < b->name; });
  for (const Option* o : sorted) {
    out += "  -" + o->name;
    switch (o->kind) {
      case Option::Text: out += " string"; break;
      case Option::Integer: out += " int"; break;
      case Option::Multi: out += " value"; break;
      case Option::Switch: break;
    }
    out += "\n    \t";
    std::string usage = o->usage;
    for (size_t k = 0; (k = usage.find('\n', k)) != std::string::npos; k += 6) usage.replace(k, 1, "\n    \t");
    out += usage;
    if (o->kind == Option::Text && !o->defText.empty()) out += format(" (default %q)", o->defText);
    if (o->kind == Option::Integer && o->defInteger != 0) out += format(" (default %v)", o->defInteger);
    if (o->kind == Option::Switch && o->defFlag) out += " (default true)";
    out += "\n";
  }
  return out;
}

int FlagSet::parse(const std::vector<std::string>& args) {
  auto fail = [&](const std::string& reason) {
    errorOut(reason + "\n");
    errorOut(usageText());
    return 2;
  };
  size_t i = 0;
  while (i < args.size()) {
    const std::string& s = args[i];
    if (s.size() < 2 || s[0] != '-') break;
    size_t minuses = 1;
    if (s[1] == '-') {
      minuses = 2;
      if (s.size() == 2) {
        i++;
        break;
      }
    }
    std::string name = s.substr(minuses);
    if (name.empty() || name[0] == '-' || name[0] == '=') return fail("bad flag syntax: " + s);
    i++;
    bool hasValue = false;
    std::string value;
    if (size_t eq = name.find('=', 1); eq != std::string::npos) {
      value = name.substr(eq + 1);
      hasValue = true;
      name.resize(eq);
    }
    Option* opt = nullptr;
    for (Option& o : options)
      if (o.name == name) opt = &o;
    if (!opt) {
      if (name == "help" || name == "h") {
        errorOut(usageText());
        return 0;
      }
      return fail("flag provided but not defined: -" + name);
    }
    if (opt->kind == Option::Switch) {
      bool v = true;
      if (hasValue) {
        if (Err e = parseBool(value, v))
          return fail(format("invalid boolean value %q for -%s: %v", value, name, e));
      }
      *opt->flag = v;
      continue;
    }
    if (!hasValue && i < args.size()) {
      value = args[i++];
      hasValue = true;
    }
    if (!hasValue) return fail("flag needs an argument: -" + name);
    if (opt->kind == Option::Integer) {
      int64_t v;
      if (Err e = parseInt64(value, v)) return fail(format("invalid value %q for flag -%s: %v", value, name, e));
      *opt->integer = v;
    } else if (opt->kind == Option::Multi) {
      opt->multi->Set(value);
    } else {
      *opt->text = value;
    }
  }
  rest.assign(args.begin() + long(i), args.end());
  return -1;
}

int noArguments(const std::string& command, const std::vector<std::string>& args) {
  FlagSet fs(command);
  if (int code = fs.parse(args); code >= 0) return code;
  if (fs.rest.empty()) return -1;
  fs.errorOut("unexpected argument: " + fs.rest[0] + "\n" + fs.usageText());
  return 2;
}

}  // namespace arcadel
