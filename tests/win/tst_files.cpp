// The file steps of an update on Windows: the temporary file from creation to its rename over
// the target, the offer's digest read back beside its writer, a target held open by another
// process, the one-updater-per-folder lock, and the log's refusal of a name that isn't a file
// of its own.
#include <doctest/doctest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <optional>
#include <span>
#include <string>

#include "run/filedigest.h"
#include "run/updatelog.h"
#include "system/freespace.h"
#include "system/instancelock.h"
#include "system/tempfile.h"
#include "system/winhandle.h"
#include "winsupport.h"

using pelmora::FileDigest;
using pelmora::freeSpace;
using pelmora::InstanceLock;
using pelmora::TempFile;
using pelmora::UpdateLog;
using pelmora::WinFile;
using pelmora::WinHandle;
using pelmora::testing::asBytes;
using pelmora::testing::ChineseFolder;
using pelmora::testing::readFile;
using pelmora::testing::writeFile;

namespace {

std::span<const char> chars(const std::string& text) { return {text.data(), text.size()}; }

// win-holdfile.exe, built beside this program.
std::filesystem::path holdfileProgram() {
  wchar_t self[MAX_PATH];
  const DWORD n = ::GetModuleFileNameW(nullptr, self, MAX_PATH);
  return std::filesystem::path(std::wstring(self, n)).parent_path() / L"win-holdfile.exe";
}

// Another process holding `path` the way `how` says (see holdfile_main.cpp): as a running
// program's image is held, as a reader sharing everything, or as an updater's lock file.
class HeldByOtherProcess {
 public:
  HeldByOtherProcess(const wchar_t* how, const std::filesystem::path& path) {
    const std::wstring id = std::to_wstring(::GetCurrentProcessId());
    const std::wstring readyName = L"pelmora-test-ready-" + id;
    const std::wstring releaseName = L"pelmora-test-release-" + id;
    ready_ = WinHandle(::CreateEventW(nullptr, TRUE, FALSE, readyName.c_str()));
    release_ = WinHandle(::CreateEventW(nullptr, TRUE, FALSE, releaseName.c_str()));
    std::wstring command = L"\"" + holdfileProgram().wstring() + L"\" " + how + L" \"" +
                           path.wstring() + L"\" " + readyName + L" " + releaseName;
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    if (!::CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                          &startup, &info))
      return;
    process_ = WinHandle(info.hProcess);
    ::CloseHandle(info.hThread);
    const HANDLE waits[] = {ready_.get(), process_.get()};
    held_ = ::WaitForMultipleObjects(2, waits, FALSE, 30000) == WAIT_OBJECT_0;
  }
  ~HeldByOtherProcess() {
    ::SetEvent(release_.get());
    if (process_) ::WaitForSingleObject(process_.get(), 30000);
  }
  bool held() const { return held_; }

 private:
  WinHandle ready_, release_, process_;
  bool held_ = false;
};

}  // namespace

TEST_CASE("a new file is written, read back through its handle and renamed over the target") {
  ChineseFolder folder;
  const auto target = folder.path() / L"Pelmora.exe";
  const auto temp = folder.path() / L"pelmora.tmp~";
  REQUIRE(writeFile(target, "old program"));
  REQUIRE(writeFile(temp, "left by a crash"));  // a leftover goes, it is not reused

  std::string content(300000, 'n');
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i % 251);
  {
    TempFile file;
    REQUIRE(file.create(temp));
    REQUIRE(file.write(chars(content.substr(0, 1000))));
    // Reading back moves the file pointer; the next write still follows the last.
    CHECK(file.reader().bytes(0, 10).has_value());
    REQUIRE(file.write(chars(content.substr(1000))));
    REQUIRE(file.flush());
    const pelmora::ImageReader reader = file.reader();
    const auto bytes = reader.bytes(0, static_cast<std::size_t>(reader.size()));
    REQUIRE(bytes.has_value());
    CHECK(std::ranges::equal(*bytes, asBytes(content)));
    // Held without delete or write sharing: nobody else can change or remove it meanwhile.
    const WinFile other(::CreateFileW(temp.c_str(), GENERIC_READ | DELETE,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                      nullptr, OPEN_EXISTING, 0, nullptr));
    CHECK_FALSE(other);
    CHECK(file.replace(target) == TempFile::Placed::Ok);
  }
  CHECK(readFile(target) == content);
  CHECK_FALSE(std::filesystem::exists(temp));
}

// The reads go through the writer's own handle while it writes, each at its own offset.
TEST_CASE(
    "the offer's digest, read back beside the writer, is the whole file's, after a restart too") {
  ChineseFolder folder;
  std::string first(5 << 20, 'a'), second((3 << 20) + 7, 'b');
  for (std::size_t i = 0; i < first.size(); ++i) first[i] = static_cast<char>(i * 13 % 253);
  for (std::size_t i = 0; i < second.size(); ++i) second[i] = static_cast<char>(i * 7 % 241);
  TempFile file;
  REQUIRE(file.create(folder.path() / L"pelmora.tmp~"));
  FileDigest digest(file);
  for (std::size_t at = 0; at < first.size(); at += 100000) {
    REQUIRE(file.write(std::span<const char>(first).subspan(
        at, std::min<std::size_t>(100000, first.size() - at))));
    if (at % 1000000 == 0) REQUIRE(file.settle());
  }
  REQUIRE(file.restart());
  digest.restart();
  for (std::size_t at = 0; at < second.size(); at += 65536)
    REQUIRE(file.write(std::span<const char>(second).subspan(
        at, std::min<std::size_t>(65536, second.size() - at))));
  REQUIRE(file.flush());
  const auto taken = digest.finish();
  REQUIRE(taken.has_value());
  FileDigest::Digest expected{};
  unsigned int length = 0;
  REQUIRE(EVP_Digest(second.data(), second.size(), expected.data(), &length, EVP_sha256(),
                     nullptr) == 1);
  CHECK(*taken == expected);
}

TEST_CASE("a file not placed is removed; a folder under the name fails creation") {
  ChineseFolder folder;
  const auto temp = folder.path() / L"pelmora.tmp~";
  {
    TempFile file;
    REQUIRE(file.create(temp));
    REQUIRE(file.write(chars("half")));
  }
  CHECK_FALSE(std::filesystem::exists(temp));

  std::filesystem::create_directory(temp);
  TempFile file;
  CHECK_FALSE(file.create(temp));
  CHECK(std::filesystem::is_directory(temp));
}

TEST_CASE("a target that another process holds open stays as it was") {
  ChineseFolder folder;
  const auto target = folder.path() / L"Pelmora.exe";
  const auto temp = folder.path() / L"pelmora.tmp~";
  REQUIRE(writeFile(target, "old program"));
  HeldByOtherProcess running(L"image", target);
  REQUIRE(running.held());

  TempFile file;
  REQUIRE(file.create(temp));
  REQUIRE(file.write(chars("new program")));
  REQUIRE(file.flush());
  CHECK(file.replace(target) == TempFile::Placed::Failed);
  CHECK(readFile(target) == "old program");
  CHECK_FALSE(std::filesystem::exists(temp));
}

TEST_CASE("one updater per folder: a second lock is busy until the first goes") {
  ChineseFolder folder;
  const auto lockFile = folder.path() / L"pelmora.lock";
  {
    const InstanceLock first(lockFile);
    CHECK(first.state() == InstanceLock::State::Held);
    const InstanceLock second(lockFile);
    CHECK(second.state() == InstanceLock::State::Busy);
    // The same folder spelled another way is the same folder.
    std::wstring upper = (folder.path() / L"." / L"pelmora.lock").wstring();
    ::CharUpperBuffW(upper.data(), static_cast<DWORD>(upper.size()));
    const InstanceLock respelled{std::filesystem::path(upper)};
    CHECK(respelled.state() == InstanceLock::State::Busy);
  }
  const InstanceLock again(lockFile);
  CHECK(again.state() == InstanceLock::State::Held);

  // A folder that can't hold the lock file: nothing to race on, so no lock and no refusal.
  const InstanceLock nowhere(folder.path() / L"missing" / L"pelmora.lock");
  CHECK(nowhere.state() == InstanceLock::State::Unavailable);
}

TEST_CASE("only another updater holds the folder, not a program holding its files") {
  struct Row {
    const char* name;
    const wchar_t* how;
    InstanceLock::State expected;
  };
  const Row rows[] = {
      {"another updater", L"updater", InstanceLock::State::Busy},
      {"a reader sharing everything", L"reader", InstanceLock::State::Held},
      {"a reader sharing only reading", L"image", InstanceLock::State::Held},
  };
  for (const Row& row : rows) {
    const std::string name = row.name;
    CAPTURE(name);
    ChineseFolder folder;
    // The lock file an earlier updater left: anyone may open it for reading.
    const auto lockFile = folder.path() / L"PelmoraUpdate.lock";
    REQUIRE(writeFile(lockFile, ""));
    const HeldByOtherProcess other(row.how, lockFile);
    REQUIRE(other.held());
    const InstanceLock lock(lockFile);
    CHECK(lock.state() == row.expected);
  }
}

// The updater's folder may be a volume of its own (a mount point): the space asked for is that
// volume's, not its parent's, or a download would start that can't fit.
TEST_CASE("the free space of a folder that is a small volume's root is that volume's") {
  const wchar_t* smallfs = ::_wgetenv(L"PELMORA_SMALLFS");
  REQUIRE(smallfs != nullptr);
  const std::filesystem::path dir(smallfs);
  if (const std::string why = readFile(dir / L"unavailable"); !why.empty()) {
    MESSAGE("skipped: " << why);
    return;
  }
  const std::uintmax_t size = std::stoull(readFile(dir / L"size"));
  const std::optional<std::uintmax_t> inRoot = freeSpace(dir / L"root");
  REQUIRE(inRoot.has_value());
  CHECK(*inRoot > 0);
  CHECK(*inRoot <= size);
  // One level inside, the same volume.
  std::filesystem::create_directory(dir / L"root" / L"inside");
  CHECK(freeSpace(dir / L"root" / L"inside").value_or(0) <= size);
  // The folder that holds the mount point is on the build machine's disk, not the small one.
  CHECK(freeSpace(dir).value_or(0) != *inRoot);
  CHECK_FALSE(freeSpace(dir / L"no such folder").has_value());
}

// A second name of another file under the log's name, in the updater's folder or in the user's
// own: the line never reaches that file. (Wine 8 makes no symbolic link, CreateSymbolicLinkW
// creates nothing, and it opens a Unix link as the file it points to; a second name it makes,
// and counts.)
TEST_CASE("the log is written only to a file of one name") {
  ChineseFolder folder;
  const auto app = folder.path() / L"app";
  const auto fallback = folder.path() / L"Pelmora";
  const auto elsewhere = folder.path() / L"elsewhere.txt";
  REQUIRE(std::filesystem::create_directory(app));
  REQUIRE(std::filesystem::create_directory(fallback));
  REQUIRE(writeFile(elsewhere, "kept\n"));
  const auto secondName = [&](const std::filesystem::path& name) {
    return ::CreateHardLinkW(name.c_str(), elsewhere.c_str(), nullptr) != FALSE;
  };
  REQUIRE(secondName(app / L"PelmoraUpdate.log"));
  SUBCASE("in the updater's folder: the line goes to the user's") {
    UpdateLog log(app, fallback);
    log.write("line");
    CHECK(log.file() == fallback / L"PelmoraUpdate.log");
    CHECK(readFile(fallback / L"PelmoraUpdate.log").ends_with(" line\n"));
  }
  SUBCASE("in both: the line goes nowhere") {
    REQUIRE(secondName(fallback / L"PelmoraUpdate.log"));
    UpdateLog log(app, fallback);
    log.write("line");
    CHECK(log.file().empty());
  }
  CHECK(readFile(elsewhere) == "kept\n");
}
