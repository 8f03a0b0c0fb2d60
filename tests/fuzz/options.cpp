// The option parser with the options of setup (every kind: text, integer,
// switch, repeatable), on argument lists cut from the input at NUL bytes, and
// the integer and truth words it reads.
#include <string>
#include <vector>

#include "fuzz_util.h"
#include "options.h"

using namespace arcadel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> args;
  std::string cur;
  for (size_t i = 0; i < size; i++) {
    if (data[i] == 0) {
      args.push_back(cur);
      cur.clear();
    } else {
      cur += char(data[i]);
    }
  }
  args.push_back(cur);

  std::string server, dest, retention;
  int64_t daily = 0, monthly = 0, warnPct = 0;
  bool noTask = false, noFolders = false;
  multiFlag include;
  FlagSet fs("configurar");
  fs.errorOut = [](std::string_view) {};
  fs.addString("servidor", &server, "localhost\\INFOMED", "instancia");
  fs.addString("carpeta", &dest, "", "carpeta");
  fs.addInt("diarias", &daily, 7, "diarias");
  fs.addInt("mensuales", &monthly, 6, "mensuales");
  fs.addString("retencion", &retention, "", "retención");
  fs.addInt("aviso", &warnPct, 80, "aviso");
  fs.addBool("sin-tarea", &noTask, false, "sin tarea");
  fs.addMulti("incluir-carpeta", &include, "carpeta incluida");
  fs.addBool("sin-carpetas", &noFolders, false, "sin carpetas");
  int code = fs.parse(args);
  fuzz::check(code == -1 || code == 0 || code == 2, "unexpected exit code from the option parser");
  if (code == -1) {
    fuzz::check(fs.rest.size() <= args.size(), "more arguments left than given");
    fuzz::check(std::equal(fs.rest.begin(), fs.rest.end(), args.end() - long(fs.rest.size())),
                "the arguments left are not the last ones given");
  }

  for (const std::string& a : args) {
    int64_t v = 0;
    if (!parseInt64(a, v)) {
      int64_t back = 0;
      fuzz::check(!parseInt64(std::to_string(v), back) && back == v, "an integer does not read back");
    }
    bool b;
    parseBool(a, b);
  }
  return 0;
}
