// Helpers of the Windows-side tests: the fixtures folder and a scratch folder named in Chinese
// (whole-file reads and writes are the Linux tests' own, files.h). Paths are UTF-16 throughout.
#pragma once

#include <windows.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#include "files.h"

namespace pelmora::testing {

// The folder that tests/win/sign-fixtures.sh filled, as CTest passes it (PELMORA_FIXTURES).
inline std::filesystem::path fixturesFolder() {
  const wchar_t* folder = ::_wgetenv(L"PELMORA_FIXTURES");
  return folder != nullptr ? std::filesystem::path(folder) : std::filesystem::path();
}

// A fresh folder under the temporary folder whose name holds Chinese characters, removed with
// everything in it when the object goes.
class ChineseFolder {
 public:
  ChineseFolder() {
    static unsigned counter = 0;
    path_ = std::filesystem::temp_directory_path() /
            (L"佩尔莫拉 升级测试-" + std::to_wstring(::GetCurrentProcessId()) + L"-" +
             std::to_wstring(++counter));
    std::filesystem::create_directories(path_);
  }
  ~ChineseFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  ChineseFolder(const ChineseFolder&) = delete;
  ChineseFolder& operator=(const ChineseFolder&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// The path as UTF-8, for messages (path::string() would need the ANSI code page to hold it).
inline std::string utf8(const std::filesystem::path& path) {
  const std::u8string text = path.u8string();
  return {text.begin(), text.end()};
}

}  // namespace pelmora::testing
