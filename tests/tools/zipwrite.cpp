// Writes an encrypted archive as the backup run does, with entry names chosen
// by the caller: tests build archives that the program itself never writes
// (names that try to leave a folder, no database backup at all, ...).
//
// Usage: arcadel_zipwrite ARCHIVE NAME=FILE...   (the password is the first
// line of standard input)
#include <iostream>
#include <string>

#include "aeszip.h"
#include "clock.h"
#include "fs.h"
#include "paths.h"
#include "zipfile.h"

using namespace arcadel;

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: arcadel_zipwrite ARCHIVE NAME=FILE...\n";
    return 2;
  }
  std::string password;
  std::getline(std::cin, password);
  if (!password.empty() && password.back() == '\r') password.pop_back();
  std::string archive = argv[1];
  File out;
  ZipWriter zw;
  Err e = createFile(archive, out);
  if (!e) e = zipCreate(out, zw);
  LocalTime t = now();
  for (int i = 2; i < argc && !e; i++) {
    std::string arg = argv[i];
    size_t eq = arg.find('=');
    if (eq == std::string::npos) {
      std::cerr << "not NAME=FILE: " << arg << "\n";
      return 2;
    }
    EntryWritten written;
    e = AddEncrypted(zw, arg.substr(0, eq), arg.substr(eq + 1), dirName(archive), password, t, written);
  }
  if (!e) e = zipClose(zw);
  if (!e) e = out.close();
  if (e) {
    std::cerr << e.text() << "\n";
    return 1;
  }
  return 0;
}
