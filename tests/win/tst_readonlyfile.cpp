// ReadOnlyFile on Windows: UTF-16 paths, the same refusals as on POSIX, and the sharing that
// lets the updater replace a file it has read.
#include <doctest/doctest.h>

#include <algorithm>
#include <functional>

#include "system/readonlyfile.h"
#include "system/winhandle.h"
#include "winsupport.h"

using pelmora::ReadOnlyFile;
using pelmora::WinFile;
using pelmora::testing::ChineseFolder;
using pelmora::testing::writeFile;

namespace {

// The whole file, as the reader gives it.
std::vector<std::uint8_t> contents(const ReadOnlyFile& file) {
  // A failed read comes back as the single byte 1, never as an empty vector, so it can't pass for
  // an empty file: that row expects size 0 and would see 1.
  return file.reader().bytes(0, static_cast<std::size_t>(file.size())).value_or(std::vector<std::uint8_t>{1});
}

std::vector<std::uint8_t> pattern(std::size_t size) {
  std::vector<std::uint8_t> bytes(size);
  // The step of 7 alone would repeat every 256 bytes. Adding i / 251 shifts each stretch, so data
  // read from a wrong offset shows: index 0 gives 0, index 256 gives 1792 + 1, which is 1 as a
  // byte.
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
  return bytes;
}

// OPEN_EXISTING makes a missing file a failure instead of creating it, so a check on the handle
// also proves that the file is there.
WinFile openFile(const std::filesystem::path& path, DWORD access, DWORD share) {
  return WinFile(::CreateFileW(path.c_str(), access, share, nullptr, OPEN_EXISTING,
                               FILE_ATTRIBUTE_NORMAL, nullptr));
}

}  // namespace

TEST_CASE("a file in folders named in Chinese reads with its exact bytes") {
  ChineseFolder folder;
  const auto inner = folder.path() / L"发布 1.0";
  std::filesystem::create_directories(inner);
  const auto path = inner / L"更新文件.exe";
  const auto bytes = pattern(300000);  // past a 64 KiB allocation granule, not a multiple of it
  REQUIRE(writeFile(path, bytes));

  const ReadOnlyFile file(path);
  REQUIRE(file.ok());
  CHECK(contents(file) == bytes);
}

TEST_CASE("what is refused, and where the size limit lies") {
  struct Row {
    const char* name;
    // Prepares the row's case in the folder it is given and returns the path to open.
    std::function<std::filesystem::path(const std::filesystem::path&)> make;
    std::uint64_t maxSize;
    bool ok;
    // Compared only when ok is true; the refused rows just carry 0.
    std::size_t size;
  };
  const auto file = [](std::size_t size) {
    // The size is captured by value because this inner lambda runs later, from the row, when the
    // outer call's parameter is gone.
    return [size](const std::filesystem::path& folder) {
      const auto path = folder / L"文件.bin";
      writeFile(path, pattern(size));
      return path;
    };
  };
  const Row rows[] = {
      {"empty file: valid and empty", file(0), 100, true, 0},
      {"exactly the limit", file(4096), 4096, true, 4096},
      {"one byte over the limit", file(4097), 4096, false, 0},
      {"missing file", [](const auto& folder) { return folder / L"不存在.exe"; }, 100, false, 0},
      {"a folder", [](const auto& folder) { return folder; }, 100, false, 0},
  };
  for (const Row& row : rows) {
    CAPTURE(row.name);
    // A new folder for each row, since the rows that write a file all use the same name.
    ChineseFolder folder;
    const ReadOnlyFile opened(row.make(folder.path()), row.maxSize);
    CHECK(opened.ok() == row.ok);
    if (row.ok) CHECK(contents(opened).size() == row.size);
  }
}

TEST_CASE("a read file is left with nothing open behind it, so it can be replaced") {
  ChineseFolder folder;
  const auto target = folder.path() / L"Pelmora.exe";
  const auto temp = folder.path() / L"pelmora.tmp~";
  // The two sizes differ so that the size read at the end tells which file stands under the
  // target's name.
  REQUIRE(writeFile(target, pattern(5000)));
  REQUIRE(writeFile(temp, pattern(6000)));
  {
    // The readers live only in this block; their destructors must have run before the exclusive
    // opens below.
    const ReadOnlyFile installed(target);
    const ReadOnlyFile download(temp);
    REQUIRE(installed.ok());
    REQUIRE(download.ok());
  }
  // Exclusive opens succeed only when no handle of ours is left.
  CHECK(openFile(target, GENERIC_READ | GENERIC_WRITE, 0));
  // Each exclusive handle is a temporary that goes with its own check, so neither is still in the
  // way of the move that follows.
  CHECK(openFile(temp, GENERIC_READ | GENERIC_WRITE, 0));
  CHECK(::MoveFileExW(temp.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING));
  CHECK(ReadOnlyFile(target).size() == 6000);
}

TEST_CASE("a file that someone has open for writing is refused") {
  ChineseFolder folder;
  const auto path = folder.path() / L"写入中.exe";
  REQUIRE(writeFile(path, pattern(5000)));
  // The writer shares both reading and writing, so its own share mode doesn't keep a reader out:
  // the refusal has to come from how ReadOnlyFile opens the file. The handle stays open until the
  // test ends.
  const WinFile writer = openFile(path, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE);
  REQUIRE(writer);
  CHECK_FALSE(ReadOnlyFile(path).ok());
}
