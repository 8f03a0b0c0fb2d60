#include "subprocess.h"

#include <algorithm>

#include "osenv.h"
#include "text.h"

namespace arcadel {

std::string quoteWindowsArg(std::string_view arg) {
  if (arg.empty()) return "\"\"";
  // Blanks decide whether the argument is wrapped in quotes; a quote character alone needs only a
  // backslash. So a"b becomes a\"b, without surrounding quotes.
  bool blank = arg.find_first_of(" \t") != std::string_view::npos;
  if (!blank && arg.find_first_of("\"\\") == std::string_view::npos) return std::string(arg);
  std::string out;
  if (blank) out += '"';
  size_t slashes = 0;  // backslashes just written
  for (char c : arg) {
    if (c == '\\') {
      slashes++;
    } else {
      // Backslashes before a quote are doubled, and the quote gets one of its own.
      if (c == '"') out.append(slashes + 1, '\\');
      // Only backslashes directly before a quote are special, so any other character ends the run
      // and those already written stay single.
      slashes = 0;
    }
    out += c;
  }
  if (blank) {
    // Backslashes before the closing quote would escape it: double them.
    out.append(slashes, '\\');
    out += '"';
  }
  return out;
}

std::string joinWindowsArgs(const std::vector<std::string>& args) {
  std::string line;
  for (size_t i = 0; i < args.size(); i++) {
    if (i) line += ' ';
    line += quoteWindowsArg(args[i]);
  }
  return line;
}

std::vector<std::string> splitWindowsCommandLine(std::string_view line) {
  std::vector<std::string> args;
  size_t i = 0, n = line.size();
  auto blank = [&](size_t k) { return line[k] == ' ' || line[k] == '\t'; };
  while (i < n && blank(i)) i++;
  // A blank line gives an empty list, without even a program name; detachedArgv then falls back to
  // the program.
  if (i == n) return args;

  // The program name: up to the closing quote, or up to the first blank.
  std::string first;
  if (line[i] == '"') {
    size_t end = line.find('"', i + 1);
    // Without a closing quote, the rest of the line is the name.
    if (end == std::string_view::npos) end = n;
    first = std::string(line.substr(i + 1, end - i - 1));
    i = end < n ? end + 1 : n;
  } else {
    size_t start = i;
    while (i < n && !blank(i)) i++;
    first = std::string(line.substr(start, i - start));
  }
  args.push_back(first);

  for (;;) {
    while (i < n && blank(i)) i++;
    if (i == n) return args;
    std::string arg;
    bool quoted = false;
    // A blank ends the argument only outside quotes.
    while (i < n && (quoted || !blank(i))) {
      if (line[i] == '\\') {
        size_t slashes = 0;
        while (i < n && line[i] == '\\') slashes++, i++;
        if (i < n && line[i] == '"') {
          // Each pair before a quote stands for one backslash. With three, one backslash and a
          // literal quote result; with two, one backslash results and the quote is left for the
          // next pass, where it opens or closes quoting.
          arg.append(slashes / 2, '\\');
          if (slashes % 2) {
            arg += '"';
            i++;
          }
        } else {
          arg.append(slashes, '\\');
        }
      } else if (line[i] == '"') {
        if (quoted && i + 1 < n && line[i + 1] == '"') {
          arg += '"';  // "" inside quotes: a literal quote, still quoted
          i += 2;
        } else {
          // Quotes may switch in mid-argument: a"b c"d gives the single argument ab cd. A lone ""
          // adds no characters but still yields an empty argument.
          quoted = !quoted;
          i++;
        }
      } else {
        arg += line[i++];
      }
    }
    args.push_back(std::move(arg));
  }
}

Err toolError(std::string_view what, const Err& err, std::string_view output) {
  // Its lines as one (they reach one line of the log), each without surrounding white space.
  std::vector<std::string> lines;
  for (const std::string& line : split(output, "\n"))
    if (std::string t = trimSpace(line); !t.empty()) lines.push_back(t);
  if (lines.empty()) return errorf("%s: %w", what, err);
  return errorf("%s: %w: %s", what, err, shownText(join(lines, " ")));
}

namespace {

// Variables that no outside tool may see.
const char* const secretVariables[] = {"COPIA_CONTRASENA"};

std::string varName(std::string_view var) {
  // Windows keeps per-drive folders as "=C:=C:\...": the name starts after the first character.
  size_t eq = var.find('=', var.empty() ? 0 : 1);
  return std::string(var.substr(0, eq));
}

}  // namespace

std::vector<std::string> childEnvironment(const std::vector<std::string>& extra) {
  std::vector<std::string> vars;
  // Names are compared without regard to case, as Windows treats them, so an extra "Path=..."
  // displaces an inherited "PATH=...".
  auto replaced = [&](const std::string& name) {
    for (const std::string& x : extra)
      if (equalFold(varName(x), name)) return true;
    for (const char* secret : secretVariables)
      if (equalFold(name, secret)) return true;
    return false;
  };
  for (std::string& v : environment())
    if (!replaced(varName(v))) vars.push_back(std::move(v));
  vars.insert(vars.end(), extra.begin(), extra.end());
  // Being stable, the sort keeps variables whose names differ only in case in their previous
  // order.
  std::stable_sort(vars.begin(), vars.end(), [](const std::string& a, const std::string& b) {
    return toUpper(varName(a)) < toUpper(varName(b));
  });
  return vars;
}

Err runCombined(const std::string& program, const std::vector<std::string>& args, std::string& output) {
  ProcessResult r;
  Err err = runProcess(program, args, Output::Combined, r);
  // Handed over even when the run failed, since the tool's message usually explains the exit
  // status.
  output = std::move(r.output);
  return err;
}

}  // namespace arcadel
