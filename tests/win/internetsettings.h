// The user's Internet settings as Internet Options writes them (the Connections key's
// DefaultConnectionSettings, which WinHTTP reads), set for a test's while and restored after.
#pragma once

#include <windows.h>

#include <cstdint>
#include <optional>
#include <string>

namespace pelmora::testing {

inline constexpr wchar_t kConnectionsKey[] =
    L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings\\Connections";
inline constexpr wchar_t kSettingsValue[] = L"DefaultConnectionSettings";

// The flags of the value's header, as Internet Options sets them.
enum : std::uint32_t {
  kDirect = 1,
  kManualProxy = 2,
  kConfigScript = 4,
  kAutoDetect = 8,
};

// The user's Internet settings as given for the object's life; what was there before (or its
// absence) comes back after.
class InternetSettings {
 public:
  InternetSettings(std::uint32_t flags, const std::string& proxy, const std::string& bypass,
                   const std::string& script) {
    if (::RegCreateKeyExW(HKEY_CURRENT_USER, kConnectionsKey, 0, nullptr, 0,
                          KEY_QUERY_VALUE | KEY_SET_VALUE, nullptr, &key_,
                          nullptr) != ERROR_SUCCESS)
      return;
    DWORD size = 0;
    if (::RegQueryValueExW(key_, kSettingsValue, nullptr, nullptr, nullptr, &size) ==
        ERROR_SUCCESS) {
      saved_.emplace(size, '\0');
      ::RegQueryValueExW(key_, kSettingsValue, nullptr, nullptr,
                         reinterpret_cast<BYTE*>(saved_->data()), &size);
    }
    // The layout: a version, a change counter and the flags, then three counted ANSI texts
    // (the proxy list, the bypass list, the script's URL) and room for what Windows adds.
    std::string value;
    const auto dword = [&](std::uint32_t v) {
      for (int i = 0; i < 4; ++i) value += static_cast<char>(v >> (8 * i) & 0xff);
    };
    const auto text = [&](const std::string& t) {
      dword(static_cast<std::uint32_t>(t.size()));
      value += t;
    };
    dword(0x46);
    dword(1);
    dword(flags);
    text(proxy);
    text(bypass);
    text(script);
    value.append(32, '\0');
    written_ = ::RegSetValueExW(key_, kSettingsValue, 0, REG_BINARY,
                                reinterpret_cast<const BYTE*>(value.data()),
                                static_cast<DWORD>(value.size())) == ERROR_SUCCESS;
  }
  // No value at all: what WinHTTP reads as auto-detection.
  InternetSettings() : InternetSettings(0, "", "", "") {
    if (written_) written_ = ::RegDeleteValueW(key_, kSettingsValue) == ERROR_SUCCESS;
  }
  ~InternetSettings() {
    if (key_ == nullptr) return;
    if (saved_)
      ::RegSetValueExW(key_, kSettingsValue, 0, REG_BINARY,
                       reinterpret_cast<const BYTE*>(saved_->data()),
                       static_cast<DWORD>(saved_->size()));
    else
      ::RegDeleteValueW(key_, kSettingsValue);
    ::RegCloseKey(key_);
  }
  InternetSettings(const InternetSettings&) = delete;
  InternetSettings& operator=(const InternetSettings&) = delete;

  bool ok() const { return written_; }

 private:
  HKEY key_ = nullptr;
  std::optional<std::string> saved_;
  bool written_ = false;
};

}  // namespace pelmora::testing
