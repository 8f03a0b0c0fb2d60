// Error values: functions return them next to their results instead of throwing.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace arcadel {

struct ErrorInfo;

// An error, or nothing (the default value). Copies share the same error, so a
// program-wide error value can be recognised by identity with isError.
struct [[nodiscard]] Err {
  std::shared_ptr<const ErrorInfo> info;

  explicit operator bool() const { return info != nullptr; }
  // The full message; empty for no error.
  const std::string& text() const;
};

struct ErrorInfo {
  std::string text;
  // The error this one wraps and keeps recognisable, if any.
  Err wrapped;
  // Operating-system error code (errno, or GetLastError on Windows); 0 when none.
  long sysCode = 0;
  // SQL Server error numbers sent by the server for this error, in the
  // order the driver reported them; empty when none.
  std::vector<int> serverNumbers;
  // Set on "end of input" errors, so readers can tell them apart.
  bool endOfInput = false;
};

// A new error with the given message.
Err newError(std::string text);
// A new error whose message is text and that wraps cause (fmt.Errorf with %w).
Err wrapError(std::string text, Err cause);
// An operating-system error: message plus code.
Err osError(std::string text, long code);

// Whether err is target or wraps it, at any depth (identity, not text).
bool isError(const Err& err, const Err& target);
// The first OS error code along the chain, or 0.
long sysCodeOf(const Err& err);

// The shared "end of input" error of readers.
extern const Err errEOF;

}  // namespace arcadel
