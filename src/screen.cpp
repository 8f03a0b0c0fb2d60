#include "screen.h"

#include <vector>

#include "console.h"

namespace arcadel {

namespace {

const char* const pageIndent = "  ";

std::string repeat(std::string_view s, int64_t n) {
  std::string out;
  for (int64_t i = 0; i < n; i++) out += s;
  return out;
}

}  // namespace

void screen(int step, int steps, const std::string& title) {
  std::string rule = pageIndent + repeat("─", 60) + "\n";
  std::string text = "\n\n" + rule;
  text += step < 1 ? std::string("  Arcadel\n") : format("  Arcadel · paso %d de %d\n", step, steps);
  text += format("  %s\n", title);
  text += rule + "\n";
  screenOut(text);
}

std::string wrapText(const std::string& text, size_t indent, size_t width) {
  // The words, each "›" joined to the word before it.
  std::vector<std::string> words;
  for (const std::string& word : splitWords(text)) {
    if (word == "›" && !words.empty()) words.back() += " " + word;
    else words.push_back(word);
  }
  std::string lead(indent, ' '), out, line;
  auto flush = [&] {
    if (!line.empty()) out += lead + line + "\n";
    line.clear();
  };
  for (const std::string& word : words) {
    // The first word of a line always goes on it, however long.
    if (!line.empty() && indent + runeCount(line) + 1 + runeCount(word) > width) flush();
    line += line.empty() ? word : " " + word;
  }
  flush();
  return out;
}

std::string paraText(const std::string& text) { return wrapText(text, runeCount(pageIndent), paraWidth) + "\n"; }

size_t screenLineWidth() {
  size_t columns = consoleColumns();
  return columns > 1 ? columns - 1 : 79;
}

void para(const std::string& text) { screenOut(paraText(text)); }

std::string barText(const std::string& label, int64_t done, int64_t total) {
  if (total < 1) total = 1;
  if (done > total) done = total;
  if (done < 0) done = 0;
  int64_t filled = done * barCells / total;
  int64_t percent = done * 100 / total;
  std::string text =
      format("\r  [%s%s] %3d %%  %-34s", repeat("█", filled), repeat("░", barCells - filled), percent, label);
  if (done == total) text += "\n";
  return text;
}

void bar(const std::string& label, int64_t done, int64_t total) { screenOut(barText(label, done, total)); }

void waitForEnter() {
  char c = 0;
  size_t got = 0;
  while (!readStdin(&c, 1, got) && got == 1 && c != '\n') {}
}

void pauseBeforeClosing(const Writer& out) {
  out("\nPulsa Intro para cerrar esta ventana.\n");
  waitForEnter();
}

Err LineReader::readLine(std::string& line) {
  line.clear();
  for (;;) {
    if (size_t nl = pending.find('\n'); nl != std::string::npos) {
      line = pending.substr(0, nl);
      pending.erase(0, nl + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return {};
    }
    if (ended) {
      if (pending.empty()) return errEOF;
      line.swap(pending);
      return {};
    }
    // A console hands over one typed line per read; redirected input is taken
    // byte by byte so that nothing after the line feed is consumed here.
    char buf[4096];
    size_t want = stdinIsConsole() ? sizeof buf : 1, got = 0;
    if (readStdin(buf, want, got) || got == 0) ended = true;
    pending.append(buf, got);
  }
}

void LineReader::dropTypedAhead() {
  if (!stdinIsConsole()) return;
  pending.clear();
  discardTypedAhead();
}

}  // namespace arcadel
