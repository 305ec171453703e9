// The version reader on Windows, against a real executable from the cross toolchain and
// windres: it must read the very words that Windows' own version API reads, through UTF-16
// paths, and "0" where there is nothing to read.
#include <doctest/doctest.h>

#include <cwchar>
#include <optional>
#include <string>
#include <vector>

#include "image/peversion.h"
#include "winsupport.h"

using pelmora::FileVersion;
using pelmora::testing::asBytes;
using pelmora::testing::ChineseFolder;
using pelmora::testing::fixturesFolder;
using pelmora::testing::readFile;

namespace {

// The file version words as GetFileVersionInfoW / VerQueryValueW see them.
std::optional<FileVersion> windowsFileVersion(const std::filesystem::path& path) {
  DWORD ignored = 0;
  const DWORD size = ::GetFileVersionInfoSizeW(path.c_str(), &ignored);
  if (size == 0) return std::nullopt;
  std::vector<std::uint8_t> block(size);
  if (!::GetFileVersionInfoW(path.c_str(), 0, size, block.data())) return std::nullopt;
  void* value = nullptr;
  UINT length = 0;
  if (!::VerQueryValueW(block.data(), L"\\", &value, &length) || length < sizeof(VS_FIXEDFILEINFO))
    return std::nullopt;
  const auto* fixed = static_cast<const VS_FIXEDFILEINFO*>(value);
  return FileVersion{fixed->dwFileVersionMS, fixed->dwFileVersionLS};
}

// A string of the file's first language as VerQueryValueW sees it, "" when there is none.
std::string windowsString(const std::filesystem::path& path, const wchar_t* name) {
  DWORD ignored = 0;
  const DWORD size = ::GetFileVersionInfoSizeW(path.c_str(), &ignored);
  if (size == 0) return {};
  std::vector<std::uint8_t> block(size);
  if (!::GetFileVersionInfoW(path.c_str(), 0, size, block.data())) return {};
  void* value = nullptr;
  UINT length = 0;
  if (!::VerQueryValueW(block.data(), L"\\VarFileInfo\\Translation", &value, &length) || length < 4)
    return {};
  const auto* translation = static_cast<const WORD*>(value);
  wchar_t key[96];
  std::swprintf(key, 96, L"\\StringFileInfo\\%04x%04x\\%ls", translation[0], translation[1], name);
  if (!::VerQueryValueW(block.data(), key, &value, &length)) return {};
  return pelmora::testing::utf8(std::filesystem::path(static_cast<const wchar_t*>(value)));
}

std::filesystem::path ownExecutable() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length =
        ::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (length < path.size()) return path.substr(0, length);
    path.resize(path.size() * 2);
  }
}

}  // namespace

TEST_CASE("the version of real executables, as Windows reads it") {
  const auto fixtures = fixturesFolder();
  // The program as linked, signed (the certificate table follows the sections), and in a
  // folder named in Chinese.
  for (const auto& path :
       {fixtures / L"unsigned.exe", fixtures / L"good.exe", fixtures / L"发布 1.0" / L"good.exe"}) {
    const std::string name = pelmora::testing::utf8(path);
    CAPTURE(name);
    const std::string bytes = readFile(path);
    REQUIRE(!bytes.empty());
    const auto ours = pelmora::readFileVersion(asBytes(bytes));
    const auto windows = windowsFileVersion(path);
    REQUIRE(ours);
    REQUIRE(windows);
    CHECK(ours->ms == windows->ms);
    CHECK(ours->ls == windows->ls);
    CHECK(pelmora::versionText(*ours) == PELMORA_UPDATER_VERSION);
    CHECK(pelmora::installedVersionText(path) == PELMORA_UPDATER_VERSION);
  }
}

TEST_CASE("the names of real executables, as Windows reads them, and which may replace which") {
  const auto fixtures = fixturesFolder();
  for (const wchar_t* name : {L"good.exe", L"old.exe", L"new.exe"}) {
    const auto path = fixtures / name;
    CAPTURE(pelmora::testing::utf8(path));
    const auto ours = pelmora::readVersionNames(asBytes(readFile(path)));
    REQUIRE(ours);
    CHECK(ours->originalFilename == windowsString(path, L"OriginalFilename"));
    CHECK(ours->productName == windowsString(path, L"ProductName"));
  }
  const auto updater = pelmora::installedVersionNames(fixtures / L"good.exe");
  const auto oldMain = pelmora::installedVersionNames(fixtures / L"old.exe");
  const auto newMain = pelmora::installedVersionNames(fixtures / L"new.exe");
  REQUIRE(updater);
  CHECK(updater->originalFilename == "PelmoraUpdate.exe");
  CHECK(updater->productName == "Pelmora");
  CHECK(pelmora::sameProgram(oldMain, newMain));
  CHECK_FALSE(pelmora::sameProgram(oldMain, updater));
  CHECK_FALSE(pelmora::sameProgram(newMain, updater));
}

TEST_CASE("\"0\" where there is no version to read") {
  ChineseFolder folder;
  // This test program was linked without a version resource.
  REQUIRE_FALSE(windowsFileVersion(ownExecutable()));
  CHECK(pelmora::installedVersionText(ownExecutable()) == "0");
  CHECK(pelmora::installedVersionText(folder.path() / L"Pelmora.exe") == "0");
  CHECK(pelmora::installedVersionText(folder.path()) == "0");
}
