#include "error.h"

namespace arcadel {

const std::string& Err::text() const {
  static const std::string empty;
  return info ? info->text : empty;
}

Err newError(std::string text) {
  auto e = std::make_shared<ErrorInfo>();
  e->text = std::move(text);
  return Err{e};
}

Err wrapError(std::string text, Err cause) {
  auto e = std::make_shared<ErrorInfo>();
  e->text = std::move(text);
  e->wrapped = std::move(cause);
  return Err{e};
}

Err osError(std::string text, long code) {
  auto e = std::make_shared<ErrorInfo>();
  e->text = std::move(text);
  e->sysCode = code;
  return Err{e};
}

bool isError(const Err& err, const Err& target) {
  for (const ErrorInfo* p = err.info.get(); p; p = p->wrapped.info.get())
    if (p == target.info.get()) return true;
  return false;
}

long sysCodeOf(const Err& err) {
  for (const ErrorInfo* p = err.info.get(); p; p = p->wrapped.info.get())
    if (p->sysCode) return p->sysCode;
  return 0;
}

static Err makeEOF() {
  auto e = std::make_shared<ErrorInfo>();
  e->text = "EOF";
  e->endOfInput = true;
  return Err{e};
}
const Err errEOF = makeEOF();

}  // namespace arcadel
