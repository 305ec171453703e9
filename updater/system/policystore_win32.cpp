#include <windows.h>

#include <cstdint>
#include <cstring>
#include <optional>

#include "base/multibyte_win32.h"
#include "system/oserror.h"
#include "system/policystore.h"

namespace pelmora {

namespace {

struct RegistryKey {
  HKEY key = nullptr;
  ~RegistryKey() {
    if (key != nullptr) ::RegCloseKey(key);
  }
};

std::string failed(const char* call, LSTATUS status) {
  const OsError os = osError(call, static_cast<int>(status));
  return std::string(call) + ": " + std::to_string(os.code) + ' ' + os.text;
}

std::string typeName(DWORD type) {
  switch (type) {
    case REG_SZ:
      return "REG_SZ";
    case REG_EXPAND_SZ:
      return "REG_EXPAND_SZ";
    case REG_MULTI_SZ:
      return "REG_MULTI_SZ";
    case REG_BINARY:
      return "REG_BINARY";
    case REG_DWORD:
      return "REG_DWORD";
    case REG_DWORD_BIG_ENDIAN:
      return "REG_DWORD_BIG_ENDIAN";
    case REG_QWORD:
      return "REG_QWORD";
    case REG_NONE:
      return "REG_NONE";
    default:
      return "registry type " + std::to_string(type);
  }
}

// One value, or nothing when the key doesn't hold it.
std::optional<PolicyStore::Value> readValue(HKEY key, std::string_view name) {
  using Type = PolicyStore::Type;
  PolicyStore::Value value{.name = std::string(name), .type = Type::Other, .text = {}};
  const std::wstring wide = toUtf16(name);
  DWORD type = REG_NONE;
  DWORD size = 0;
  LSTATUS status = ::RegQueryValueExW(key, wide.c_str(), nullptr, &type, nullptr, &size);
  if (status == ERROR_FILE_NOT_FOUND) return std::nullopt;
  if (status != ERROR_SUCCESS) {
    value.text = "a value that can't be read (" + failed("RegQueryValueExW", status) + ")";
    return value;
  }
  if (size > kMaxPolicyBytes) {
    value.text = typeName(type) + " of " + std::to_string(size) + " bytes, too long";
    return value;
  }
  // Whole UTF-16 units, and room for a terminating NUL the value may lack.
  std::wstring data(size / sizeof(wchar_t) + 2, L'\0');
  DWORD got = size;
  status = ::RegQueryValueExW(key, wide.c_str(), nullptr, &type,
                              reinterpret_cast<BYTE*>(data.data()), &got);
  if (status != ERROR_SUCCESS) {  // changed meanwhile (ERROR_MORE_DATA), or gone
    value.text = "a value that can't be read (" + failed("RegQueryValueExW", status) + ")";
    return value;
  }
  if (type == REG_DWORD && got == sizeof(DWORD)) {
    std::uint32_t number = 0;
    std::memcpy(&number, data.data(), sizeof number);
    value.type = Type::Dword;
    value.text = std::to_string(number);
  } else if (type == REG_SZ) {
    // A string ends at its first NUL, as every reader of the registry takes it.
    data.resize(got / sizeof(wchar_t));
    if (const auto end = data.find(L'\0'); end != std::wstring::npos) data.resize(end);
    value.type = Type::String;
    value.text = toUtf8(data);
  } else {
    value.text = typeName(type);
    if (type == REG_DWORD) value.text += " of " + std::to_string(got) + " bytes";
  }
  return value;
}

}  // namespace

// The Policies key is shared between the registry's 32- and 64-bit views on every Windows this
// runs on, but KEY_WOW64_64KEY says which view is meant rather than leaving it to that: the one
// Group Policy writes, whichever build reads it (32-bit Windows ignores the flag).
PolicyStore readPolicyStore(const std::string& location, std::span<const std::string_view> names) {
  RegistryKey key;
  const LSTATUS status = ::RegOpenKeyExW(HKEY_LOCAL_MACHINE, toUtf16(location).c_str(), 0,
                                         KEY_QUERY_VALUE | KEY_WOW64_64KEY, &key.key);
  PolicyStore store;
  store.where = "HKLM\\" + location;
  if (status == ERROR_FILE_NOT_FOUND || status == ERROR_PATH_NOT_FOUND) return store;
  if (status != ERROR_SUCCESS) {
    store.state = PolicyStore::State::Refused;
    store.why = "the key can't be opened (" + failed("RegOpenKeyExW", status) + ")";
    return store;
  }
  store.state = PolicyStore::State::Read;
  for (const std::string_view name : names)
    if (auto value = readValue(key.key, name)) store.values.push_back(std::move(*value));
  return store;
}

}  // namespace pelmora
