#include "json.h"

#include <nlohmann/json.hpp>

#include "text.h"

namespace arcadel {

using ojson = nlohmann::ordered_json;

struct JsonDoc {
  ojson root;
};

JsonValue JsonValue::boolean(bool v) {
  JsonValue j;
  j.kind = Bool;
  j.scalar = v ? "true" : "false";
  return j;
}

JsonValue JsonValue::integer(int64_t v) {
  JsonValue j;
  j.kind = Number;
  j.scalar = std::to_string(v);
  return j;
}

JsonValue JsonValue::number(double v) {
  JsonValue j;
  j.kind = Number;
  j.scalar = shortestFloat(v);
  return j;
}

JsonValue JsonValue::string(const std::string& v) {
  JsonValue j;
  j.kind = String;
  j.scalar = jsonQuote(v);
  return j;
}

JsonValue JsonValue::strings(const std::vector<std::string>& v) {
  JsonValue j = array();
  for (const auto& s : v) j.items.push_back(string(s));
  return j;
}

std::string jsonQuote(const std::string& s) {
  static const char hex[] = "0123456789abcdef";
  std::string out = "\"";
  for (size_t i = 0, len; i < s.size(); i += len) {
    char32_t r = decodeRune(s, i, &len);
    if (r < 0x80) {
      char c = char(r);
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          if (r < 0x20 || c == '<' || c == '>' || c == '&') {
            out += "\\u00";
            out += hex[r >> 4];
            out += hex[r & 15];
          } else {
            out += c;
          }
      }
      continue;
    }
    if (r == 0x2028 || r == 0x2029) {
      out += r == 0x2028 ? "\\u2028" : "\\u2029";
      continue;
    }
    appendRune(out, r);  // an invalid byte arrives as U+FFFD
  }
  out += '"';
  return out;
}

static void render(const JsonValue& v, int depth, std::string& out) {
  auto newline = [&](int d) {
    out += '\n';
    out.append(size_t(d) * 2, ' ');
  };
  switch (v.kind) {
    case JsonValue::Null: out += "null"; return;
    case JsonValue::Array:
      if (v.items.empty()) {
        out += "[]";
        return;
      }
      out += '[';
      for (size_t i = 0; i < v.items.size(); i++) {
        if (i) out += ',';
        newline(depth + 1);
        render(v.items[i], depth + 1, out);
      }
      newline(depth);
      out += ']';
      return;
    case JsonValue::Object:
      if (v.members.empty()) {
        out += "{}";
        return;
      }
      out += '{';
      for (size_t i = 0; i < v.members.size(); i++) {
        if (i) out += ',';
        newline(depth + 1);
        out += jsonQuote(v.members[i].key);
        out += ": ";
        render(v.members[i].value, depth + 1, out);
      }
      newline(depth);
      out += '}';
      return;
    default: out += v.scalar;
  }
}

std::string renderJson(const JsonValue& v) {
  std::string out;
  render(v, 0, out);
  return out;
}

Err parseJson(const std::string& text, JsonReader& root) {
  auto doc = std::make_shared<JsonDoc>();
  try {
    doc->root = ojson::parse(text);
  } catch (const std::exception& e) {
    return newError(shownText(e.what()));
  }
  root.doc = doc;
  root.node = &doc->root;
  return {};
}

static const ojson* nodeOf(const JsonReader& r) { return static_cast<const ojson*>(r.node); }

bool jsonIsObject(const JsonReader& r) { return r.node && nodeOf(r)->is_object(); }

// The value for key: an exact match wins, else the last key equal ignoring case.
static const ojson* member(const JsonReader& r, const std::string& key) {
  const ojson* n = nodeOf(r);
  if (!n || !n->is_object()) return nullptr;
  const ojson* found = nullptr;
  for (auto it = n->begin(); it != n->end(); ++it)
    if (equalFold(it.key(), key)) found = &it.value();
  return found;
}

bool jsonHas(const JsonReader& r, const std::string& key) {
  const ojson* v = member(r, key);
  return v && !v->is_null();
}

static Err typeError(const ojson& v, const std::string& key, const char* want) {
  return newError(format("json: cannot unmarshal %s into field %q of type %s", v.type_name(), key, want));
}

Err jsonGetString(const JsonReader& r, const std::string& key, std::string& out) {
  const ojson* v = member(r, key);
  if (!v || v->is_null()) return {};
  if (!v->is_string()) return typeError(*v, key, "string");
  out = v->get<std::string>();
  return {};
}

Err jsonGetInt(const JsonReader& r, const std::string& key, int64_t& out) {
  const ojson* v = member(r, key);
  if (!v || v->is_null()) return {};
  if (v->is_number_integer()) {
    if (v->is_number_unsigned() && v->get<uint64_t>() > uint64_t(INT64_MAX)) return typeError(*v, key, "int64");
    out = v->get<int64_t>();
    return {};
  }
  return typeError(*v, key, "int64");
}

Err jsonGetDouble(const JsonReader& r, const std::string& key, double& out) {
  const ojson* v = member(r, key);
  if (!v || v->is_null()) return {};
  if (!v->is_number()) return typeError(*v, key, "float64");
  out = v->get<double>();
  return {};
}

Err jsonGetBool(const JsonReader& r, const std::string& key, bool& out) {
  const ojson* v = member(r, key);
  if (!v || v->is_null()) return {};
  if (!v->is_boolean()) return typeError(*v, key, "bool");
  out = v->get<bool>();
  return {};
}

Err jsonGetStrings(const JsonReader& r, const std::string& key, std::vector<std::string>& out) {
  const ojson* v = member(r, key);
  if (!v || v->is_null()) return {};
  if (!v->is_array()) return typeError(*v, key, "[]string");
  std::vector<std::string> list;
  for (const auto& item : *v) {
    if (item.is_null()) {
      list.emplace_back();
      continue;
    }
    if (!item.is_string()) return typeError(item, key, "string");
    list.push_back(item.get<std::string>());
  }
  out = std::move(list);
  return {};
}

Err jsonGetObjects(const JsonReader& r, const std::string& key, std::vector<JsonReader>& out) {
  const ojson* v = member(r, key);
  if (!v || v->is_null()) return {};
  if (!v->is_array()) return typeError(*v, key, "array");
  out.clear();
  for (const auto& item : *v) {
    if (!item.is_object() && !item.is_null()) return typeError(item, key, "object");
    out.push_back(JsonReader{r.doc, &item});
  }
  return {};
}

Err notAnObject(const char* what) {
  return newError(format("json: cannot unmarshal non-object into value of type %s", what));
}

}  // namespace arcadel
