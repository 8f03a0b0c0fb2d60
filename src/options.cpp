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

namespace {

// The lines of text that it holds already.
std::vector<std::string> splitParagraphs(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
    out.push_back(text.substr(start, end - start));
  out.push_back(text.substr(start));
  return out;
}

}  // namespace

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
    std::string usage = o->usage;
    if (o->kind == Option::Text && !o->defText.empty()) usage += format(" (default %q)", o->defText);
    if (o->kind == Option::Integer && o->defInteger != 0) usage += format(" (default %v)", o->defInteger);
    if (o->kind == Option::Switch && o->defFlag) usage += " (default true)";
    // Each line of the help after four blanks and a tab (eight columns), re-flowed
    // to fit an 80-column console.
    for (const std::string& paragraph : splitParagraphs(usage))
      for (const std::string& line : wrapWords(paragraph, consoleWidth - 8)) out += "\n    \t" + line;
    out += "\n";
  }
  return out;
}

namespace {

// One word that starts with "-": its name and, after "=", its value.
struct FlagWord {
  std::string name, value;
  bool hasValue = false;
  bool end = false;       // "--" alone: the options end here
  std::string badSyntax;  // the reason, when the word is no flag at all
};

FlagWord readFlagWord(const std::string& s) {
  FlagWord w;
  size_t minuses = s[1] == '-' ? 2 : 1;
  if (minuses == 2 && s.size() == 2) {
    w.end = true;
    return w;
  }
  w.name = s.substr(minuses);
  if (w.name.empty() || w.name[0] == '-' || w.name[0] == '=') {
    w.badSyntax = "bad flag syntax: " + s;
    return w;
  }
  if (size_t eq = w.name.find('=', 1); eq != std::string::npos) {
    w.value = w.name.substr(eq + 1);
    w.hasValue = true;
    w.name.resize(eq);
  }
  return w;
}

// Stores the value in the option; an empty result, or the reason it is refused.
std::string setOption(FlagSet::Option& opt, const FlagWord& w) {
  if (opt.kind == FlagSet::Option::Switch) {
    bool v = true;
    if (w.hasValue) {
      if (Err e = parseBool(w.value, v)) return format("invalid boolean value %q for -%s: %v", w.value, w.name, e);
    }
    *opt.flag = v;
  } else if (!w.hasValue) {
    return "flag needs an argument: -" + w.name;
  } else if (opt.kind == FlagSet::Option::Integer) {
    int64_t v;
    if (Err e = parseInt64(w.value, v)) return format("invalid value %q for flag -%s: %v", w.value, w.name, e);
    *opt.integer = v;
  } else if (opt.kind == FlagSet::Option::Multi) {
    opt.multi->Set(w.value);
  } else {
    *opt.text = w.value;
  }
  return "";
}

}  // namespace

int FlagSet::parse(const std::vector<std::string>& args) {
  auto fail = [&](const std::string& reason) {
    errorOut(reason + "\n");
    errorOut(usageText());
    return 2;
  };
  size_t i = 0;
  while (i < args.size() && args[i].size() >= 2 && args[i][0] == '-') {
    FlagWord w = readFlagWord(args[i++]);
    if (w.end) break;
    if (!w.badSyntax.empty()) return fail(w.badSyntax);
    Option* opt = nullptr;
    for (Option& o : options)
      if (o.name == w.name) opt = &o;
    if (!opt && (w.name == "help" || w.name == "h")) {
      errorOut(usageText());
      return 0;
    }
    if (!opt) return fail("flag provided but not defined: -" + w.name);
    // A flag that takes a value and has none after "=" takes the next word.
    if (opt->kind != Option::Switch && !w.hasValue && i < args.size()) {
      w.value = args[i++];
      w.hasValue = true;
    }
    if (std::string reason = setOption(*opt, w); !reason.empty()) return fail(reason);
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
