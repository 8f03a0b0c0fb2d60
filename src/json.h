// JSON text as the program's state files use it: written with keys in a fixed
// order, two-space indentation and HTML-safe escapes; read with keys matched
// without regard to case and unknown keys ignored.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "error.h"

namespace arcadel {

struct JsonMember;

// A value to write.
struct JsonValue {
  enum Kind { Null, Bool, Number, String, Array, Object } kind = Null;
  std::string scalar;  // the written form of a scalar
  std::vector<JsonValue> items;
  std::vector<JsonMember> members;  // an object's, in the order written

  static JsonValue null();
  static JsonValue boolean(bool v);
  static JsonValue integer(int64_t v);
  static JsonValue number(double v);
  static JsonValue string(const std::string& v);
  static JsonValue strings(const std::vector<std::string>& v);  // an empty list is []
  static JsonValue array();
  static JsonValue object();
  JsonValue& add(const std::string& key, JsonValue v);
};

// A record rather than std::pair: a pair holding the type being defined sends
// clang's library checks round in a circle.
struct JsonMember {
  std::string key;
  JsonValue value;
};

inline JsonValue JsonValue::null() { return {}; }
inline JsonValue JsonValue::array() {
  JsonValue j;
  j.kind = Array;
  return j;
}
inline JsonValue JsonValue::object() {
  JsonValue j;
  j.kind = Object;
  return j;
}
inline JsonValue& JsonValue::add(const std::string& key, JsonValue v) {
  members.push_back(JsonMember{key, std::move(v)});
  return *this;
}

// A string in JSON form: quotes, backslashes and control characters escaped,
// "<", ">", "&", U+2028 and U+2029 as \u escapes, invalid UTF-8 as U+FFFD.
std::string jsonQuote(const std::string& s);
// Indented text, no line end after the last brace.
std::string renderJson(const JsonValue& v);

// A parsed document to read records from.
struct JsonDoc;
struct JsonReader {
  std::shared_ptr<JsonDoc> doc;
  // Position inside the document (an object).
  const void* node = nullptr;
};

// Parses text; the error is the decoder's message.
Err parseJson(const std::string& text, JsonReader& root);
// Whether the node is an object.
bool jsonIsObject(const JsonReader& r);
// Whether the object has a member key (ignoring case) that is not null.
bool jsonHas(const JsonReader& r, const std::string& key);
// Reads the member whose key equals key ignoring case (the last one wins).
// A missing member or a null leaves the target untouched; a value of the
// wrong type gives an error naming the key.
Err jsonGetString(const JsonReader& r, const std::string& key, std::string& out);
Err jsonGetInt(const JsonReader& r, const std::string& key, int64_t& out);
Err jsonGetDouble(const JsonReader& r, const std::string& key, double& out);
Err jsonGetBool(const JsonReader& r, const std::string& key, bool& out);
Err jsonGetStrings(const JsonReader& r, const std::string& key, std::vector<std::string>& out);
// The elements of an array member that are objects, to read records from.
Err jsonGetObjects(const JsonReader& r, const std::string& key, std::vector<JsonReader>& out);

// A record reader reads every field even after a type error, as a record
// decoder does, and reports the first error: first(jsonGet...(...)), then first.err.
struct FirstErr {
  Err err;
  void operator()(const Err& e) {
    if (e && !err) err = e;
  }
};
// The error of a record whose document is no object.
Err notAnObject(const char* what);

}  // namespace arcadel
