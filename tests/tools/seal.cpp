// Seals the text given on standard input (one line, its line end removed) for
// the current user and prints the sealed form: tests write configurations
// with it as setup would.
#include <iostream>
#include <string>

#include "secret.h"

int main() {
  std::string text;
  std::getline(std::cin, text);
  if (!text.empty() && text.back() == '\r') text.pop_back();
  std::string sealed;
  if (arcadel::Err e = arcadel::seal(text, sealed)) {
    std::cerr << e.text() << "\n";
    return 1;
  }
  std::cout << sealed << "\n";
  return 0;
}
