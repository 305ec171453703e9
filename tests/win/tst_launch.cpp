// Starting the main program when the updater closes (shelllaunch_win32.h): elevated, through
// the desktop's shell (Wine's Explorer here, which can't show that the token is dropped;
// docs/windows.md lists that among the checks on real Windows); not elevated, through
// ShellExecuteW, from a second process that runs with this one's limited token.
#include <doctest/doctest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "system/shelllaunch_win32.h"
#include "system/winhandle.h"
#include "winsupport.h"

using namespace std::chrono_literals;
using pelmora::WinHandle;
using pelmora::testing::ChineseFolder;

namespace {

std::filesystem::path helper() {
  wchar_t self[MAX_PATH];
  const DWORD n = ::GetModuleFileNameW(nullptr, self, MAX_PATH);
  return std::filesystem::path(std::wstring(self, n)).parent_path() / L"win-launched.exe";
}

// Waits for the stand-in to have left its file.
bool startedIn(const std::filesystem::path& folder) {
  const auto until = std::chrono::steady_clock::now() + 30s;
  while (!std::filesystem::exists(folder / L"started")) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(50ms);
  }
  std::this_thread::sleep_for(500ms);  // it lets go of its own file as it ends
  return true;
}

// The limited token linked to this process's elevated one, made a primary token; empty
// when there is none.
WinHandle limitedToken() {
  HANDLE token = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return {};
  const WinHandle own(token);
  TOKEN_LINKED_TOKEN linked{};
  DWORD size = 0;
  if (!::GetTokenInformation(token, TokenLinkedToken, &linked, sizeof linked, &size)) return {};
  const WinHandle impersonation(linked.LinkedToken);
  HANDLE primary = nullptr;
  if (!::DuplicateTokenEx(impersonation.get(), TOKEN_ALL_ACCESS, nullptr, SecurityImpersonation,
                          TokenPrimary, &primary))
    return {};
  return WinHandle(primary);
}

}  // namespace

TEST_CASE("the main program starts, through the desktop's shell when the updater is elevated") {
  ChineseFolder folder;
  const auto program = folder.path() / L"Pelmora.exe";
  REQUIRE(std::filesystem::copy_file(helper(), program));

  SUBCASE("elevated, as Wine's programs run") {
    REQUIRE(pelmora::runsElevated());
    CHECK(pelmora::launchAsDesktopUser(program, nullptr));
    CHECK(startedIn(folder.path()));
  }
  SUBCASE("not elevated") {
    const WinHandle token = limitedToken();
    REQUIRE(token);
    std::wstring command = L"\"" + helper().wstring() + L"\" launch \"" + program.wstring() + L"\"";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    REQUIRE(::CreateProcessAsUserW(token.get(), nullptr, command.data(), nullptr, nullptr, FALSE, 0,
                                   nullptr, nullptr, &startup, &info));
    const WinHandle process(info.hProcess);
    ::CloseHandle(info.hThread);
    REQUIRE(::WaitForSingleObject(process.get(), 30000) == WAIT_OBJECT_0);
    DWORD code = 1;
    ::GetExitCodeProcess(process.get(), &code);
    CHECK(code == 0);  // started, and not elevated
    CHECK(startedIn(folder.path()));
  }
}
