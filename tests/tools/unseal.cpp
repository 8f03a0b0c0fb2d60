// Prints the secret of the sealed value given on standard input (one line):
// tests check with it that setup stored what it was given.
#include <iostream>
#include <string>

#include "secret.h"

int main() {
  std::string sealed;
  std::getline(std::cin, sealed);
  if (!sealed.empty() && sealed.back() == '\r') sealed.pop_back();
  std::string text;
  if (arcadel::Err e = arcadel::unseal(sealed, text)) {
    std::cerr << e.text() << "\n";
    return 1;
  }
  std::cout << text << "\n";
  return 0;
}
