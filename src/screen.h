// The installer's console pages: lines, page headers, wrapped paragraphs and
// the one-line progress bar, all written to screenOut (so they stay on the
// console while the commands' own output is captured).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "error.h"
#include "program.h"
#include "text.h"

namespace arcadel {

// Paragraph lines hold at most this many characters, the indent included.
constexpr size_t paraWidth = 66;
// Cells of the progress bar.
constexpr int64_t barCells = 24;

// Prints the formatted text and a line end.
template <class... A>
void say(std::string_view fmt, const A&... args) {
  screenOut(format(fmt, args...) + "\n");
}

// A page header: two empty lines, a rule, "  Arcadel · paso N de M" (the name
// alone when step is below 1), the title, a rule and an empty line.
void screen(int step, int steps, const std::string& title);

// The text re-flowed into lines of at most paraWidth characters (counted as
// code points) with a two-space indent, then an empty line. A word too long
// for any line stands alone on its line, never cut.
void para(const std::string& text);
// The text para prints.
std::string paraText(const std::string& text);
// The text re-flowed into lines of at most width characters, each starting
// with indent blanks, every line ended; nothing for a text without words. A
// "›" between words stays at the end of a line with the word before it, so no
// line starts with it.
std::string wrapText(const std::string& text, size_t indent, size_t width);
// The widest line that fits the console without the console's own wrap: one
// less than its columns, 79 when they are not known.
size_t screenLineWidth();

// Redraws the progress line: a carriage return, 24 cells, the percentage and
// the label padded to 34 characters; ends the line once done reaches total.
void bar(const std::string& label, int64_t done, int64_t total);
// The text bar prints.
std::string barText(const std::string& label, int64_t done, int64_t total);

// Lines typed at the wizard's pauses and prompts. At a console a read gives
// what was typed (up to 4096 bytes at a time); redirected input is read up to
// the line feed and no further, so the password entry, which reads the same
// input, gets the lines after it.
struct LineReader {
  // The next line without its line end. Text that came just before the end of
  // the input is returned; after that, and when nothing came, errEOF. A read
  // error counts as the end of the input.
  Err readLine(std::string& line);

  // Forgets what was typed at the console before the question that follows
  // (keys pressed while the work ran); redirected input is kept.
  void dropTypedAhead();

  std::string pending;
  bool ended = false;
};

// Discards one line of standard input: up to and including a line feed, or to
// its end (the pause before a window closes).
void waitForEnter();
// "Pulsa Intro para cerrar esta ventana." after an empty line, then the wait:
// a window that the double click or the Apps list opened stays until it is read.
void pauseBeforeClosing(const Writer& out);

}  // namespace arcadel
