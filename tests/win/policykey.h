// A policy key of a test's own, written as Group Policy writes Pelmora's, for the tests that
// run the updater under an administrator's policy.
#pragma once

#include <windows.h>

#include <string>

namespace pelmora::testing {

// A policy key of the test's own under `root` (HKLM or HKCU), in the registry's 64-bit view as
// the updater reads it; removed with its values when the object goes.
class PolicyKey {
 public:
  PolicyKey(HKEY root, const std::wstring& path) : root_(root), path_(path) {
    created_ = ::RegCreateKeyExW(root_, path_.c_str(), 0, nullptr, 0,
                                 KEY_SET_VALUE | KEY_QUERY_VALUE | KEY_WOW64_64KEY, nullptr, &key_,
                                 nullptr) == ERROR_SUCCESS;
  }
  ~PolicyKey() {
    if (!created_) return;
    ::RegCloseKey(key_);
    ::RegDeleteKeyExW(root_, path_.c_str(), KEY_WOW64_64KEY, 0);
  }
  PolicyKey(const PolicyKey&) = delete;
  PolicyKey& operator=(const PolicyKey&) = delete;

  bool created() const { return created_; }
  bool set(const wchar_t* name, DWORD number) {
    return ::RegSetValueExW(key_, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&number),
                            sizeof number) == ERROR_SUCCESS;
  }
  // A string of `type`, with its terminating NUL unless `withNul` is false.
  bool set(const wchar_t* name, const std::wstring& text, DWORD type = REG_SZ,
           bool withNul = true) {
    const auto bytes = static_cast<DWORD>((text.size() + (withNul ? 1 : 0)) * sizeof(wchar_t));
    return ::RegSetValueExW(key_, name, 0, type, reinterpret_cast<const BYTE*>(text.c_str()),
                            bytes) == ERROR_SUCCESS;
  }

 private:
  HKEY root_;
  std::wstring path_;
  HKEY key_ = nullptr;
  bool created_ = false;
};

// Where a test's policy lives, under HKLM and under HKCU alike.
inline std::wstring testKeyPath() {
  static unsigned counter = 0;
  return L"SOFTWARE\\Policies\\PelmoraTest\\" + std::to_wstring(::GetCurrentProcessId()) + L"-" +
         std::to_wstring(++counter);
}

}  // namespace pelmora::testing
