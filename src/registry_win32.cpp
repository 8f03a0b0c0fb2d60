#include <windows.h>

#include "registry.h"
#include "wide_win32.h"

namespace arcadel {

namespace {

HKEY root(RegHive hive) { return hive == RegHive::CurrentUser ? HKEY_CURRENT_USER : HKEY_LOCAL_MACHINE; }

Err regError(LONG code) { return osError(windowsMessage(DWORD(code)), code); }

}  // namespace

RegKey::~RegKey() {
  if (handle_) RegCloseKey(static_cast<HKEY>(handle_));
}

Err regValues(RegHive hive, const std::string& key, RegView view, std::vector<RegValue>& values) {
  values.clear();
  REGSAM sam = KEY_QUERY_VALUE | (view == RegView::Bits64 ? KEY_WOW64_64KEY : KEY_WOW64_32KEY);
  HKEY h;
  if (LONG rc = RegOpenKeyExW(root(hive), widen(key).c_str(), 0, sam, &h); rc != ERROR_SUCCESS) return regError(rc);
  DWORD maxName = 0, maxData = 0;
  RegQueryInfoKeyW(h, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &maxName, &maxData, nullptr,
                   nullptr);
  for (DWORD i = 0;; i++) {
    std::wstring name(maxName + 1, L'\0');
    std::string data(maxData + 2, '\0');
    DWORD nameLen = DWORD(name.size()), dataLen = DWORD(data.size()), type = 0;
    LONG rc =
        RegEnumValueW(h, i, name.data(), &nameLen, nullptr, &type, reinterpret_cast<BYTE*>(data.data()), &dataLen);
    if (rc != ERROR_SUCCESS) break;  // the end, or a value that changed meanwhile: keep what was read
    RegValue v;
    v.name = narrow(std::wstring_view(name.data(), nameLen));
    if (type == REG_SZ || type == REG_EXPAND_SZ) {
      std::wstring_view w(reinterpret_cast<const wchar_t*>(data.data()), dataLen / sizeof(wchar_t));
      while (!w.empty() && w.back() == L'\0') w.remove_suffix(1);
      v.text = narrow(w);
    } else if (type == REG_DWORD && dataLen == sizeof(DWORD)) {
      v.isDword = true;
      v.dword = *reinterpret_cast<const DWORD*>(data.data());
    }
    values.push_back(std::move(v));
  }
  RegCloseKey(h);
  return {};
}

Err regCreateKey(RegHive hive, const std::string& key, RegKey& k) {
  HKEY h;
  LONG rc = RegCreateKeyExW(root(hive), widen(key).c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_SET_VALUE, nullptr,
                            &h, nullptr);
  if (rc != ERROR_SUCCESS) return regError(rc);
  if (k.handle_) RegCloseKey(static_cast<HKEY>(k.handle_));
  k.handle_ = h;
  k.path_ = key;
  return {};
}

Err regSetString(RegKey& k, const std::string& name, const std::string& value) {
  std::wstring w = widen(value);
  LONG rc = RegSetValueExW(static_cast<HKEY>(k.handle_), widen(name).c_str(), 0, REG_SZ,
                           reinterpret_cast<const BYTE*>(w.c_str()), DWORD((w.size() + 1) * sizeof(wchar_t)));
  return rc == ERROR_SUCCESS ? Err{} : regError(rc);
}

Err regSetDword(RegKey& k, const std::string& name, uint32_t value) {
  DWORD v = value;
  LONG rc = RegSetValueExW(static_cast<HKEY>(k.handle_), widen(name).c_str(), 0, REG_DWORD,
                           reinterpret_cast<const BYTE*>(&v), sizeof v);
  return rc == ERROR_SUCCESS ? Err{} : regError(rc);
}

Err regDeleteKey(RegHive hive, const std::string& key) {
  LONG rc = RegDeleteKeyW(root(hive), widen(key).c_str());
  return rc == ERROR_SUCCESS ? Err{} : regError(rc);
}

}  // namespace arcadel
