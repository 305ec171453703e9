// PelmoraUpdate.exe without a window, as a script or a scheduled task starts it: one row per
// exit code against a loopback server, each run as a child process (what it prints, what it
// returns) and again in this process under a hook that counts every top-level window made on
// its thread: a box in a session nobody sees would wait for ever.
#include <doctest/doctest.h>

#include <windows.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/multibyte_win32.h"
#include "base/serverlayout.h"
#include "loopserver.h"
#include "policykey.h"
#include "system/instancelock.h"
#include "system/winhandle.h"
#include "window/win32/entry_win32.h"
#include "winsupport.h"

using namespace std::chrono_literals;
using pelmora::testing::ChineseFolder;
using pelmora::testing::fixturesFolder;
using pelmora::testing::LoopServer;
using pelmora::testing::readFile;
using pelmora::testing::writeFile;

namespace {

// What the folder and the server hold when the updater starts.
enum class Scene {
  UpToDate,       // 0.9.0.0 installed and offered
  Newer,          // 0.9.0.0 installed, 1.0.0.0 offered and signed
  CheckFails,     // the version query gets a 404
  DownloadFails,  // the executable's GET gets a 404
  Unsigned,       // an unsigned file offered
  TempBlocked,    // a folder stands under the temporary file's name
  MainHeld,       // Pelmora.exe is held open as a running program's image is
  Locked,         // another updater holds the folder
  TurnedOff,      // the administrator's policy says UpdatesEnabled=0
};

// A null module handle asks for the running program's own path; n counts its characters without
// the terminator, and parent_path() drops the file name.
std::filesystem::path ownFolder() {
  wchar_t self[MAX_PATH];
  const DWORD n = ::GetModuleFileNameW(nullptr, self, MAX_PATH);
  return std::filesystem::path(std::wstring(self, n)).parent_path();
}

struct Ended {
  // Stays -1 when the pipe or the process could not be made or the process did not end in time. No
  // row expects -1, so such a run fails its row.
  int code = -1;
  std::string out;  // standard output
};

// Runs `program` with `args` as a script would, its standard output a pipe; nothing else of
// this process's handles goes to it.
Ended runChild(const std::filesystem::path& program, const std::wstring& args) {
  // The child can only write to a handle it inherits, so the pipe is made inheritable; the read
  // end is then taken out of inheritance again, as it belongs to this side alone.
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE readEnd = nullptr, writeEnd = nullptr;
  if (!::CreatePipe(&readEnd, &writeEnd, &inherit, 1 << 16)) return {};
  ::SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
  const pelmora::WinHandle reader(readEnd);
  // CreateProcessW may write into the command line it is given, so this is a string of its own,
  // passed through data().
  std::wstring command = L"\"" + program.wstring() + L"\" " + args;
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdOutput = writeEnd;
  PROCESS_INFORMATION info{};
  // Handle inheritance is on for the sake of the pipe's write end. This process's copy of that end
  // is closed straight afterwards, started or not: while it stayed open, the read loop below would
  // never see the end of the output.
  const BOOL started = ::CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE, 0,
                                        nullptr, nullptr, &startup, &info);
  ::CloseHandle(writeEnd);
  if (!started) return {};
  const pelmora::WinHandle process(info.hProcess);
  ::CloseHandle(info.hThread);
  Ended ended;
  char block[4096];
  // Output is drained before the wait for the exit. A child that filled the pipe would block in
  // its write, and waiting for it first would then run into the timeout. The loop ends when
  // ReadFile fails because the last write end has closed.
  DWORD n = 0;
  while (::ReadFile(reader.get(), block, sizeof block, &n, nullptr) && n > 0) ended.out.append(block, n);
  // Two minutes, counted from the end of the output. On a timeout the text already read is dropped
  // and the default Ended goes back.
  if (::WaitForSingleObject(process.get(), 120000) != WAIT_OBJECT_0) return {};
  DWORD code = 0;
  ::GetExitCodeProcess(process.get(), &code);
  ended.code = static_cast<int>(code);
  return ended;
}

// Top-level windows made on this thread while it is installed, by class name.
std::vector<std::wstring>* windowsMade = nullptr;

// A WH_CBT hook procedure, called while a window is being created: wParam is the new window's
// handle, lParam points to its creation data. It has no context argument, hence the global
// windowsMade, which is null whenever nothing is to be recorded.
LRESULT CALLBACK countWindows(int code, WPARAM wParam, LPARAM lParam) {
  if (code == HCBT_CREATEWND && windowsMade != nullptr) {
    const CREATESTRUCTW* create = reinterpret_cast<CBT_CREATEWNDW*>(lParam)->lpcs;
    // A child window names its parent here and is passed over, and so is a message-only window,
    // which nobody could see.
    if (create->hwndParent == nullptr || create->hwndParent == HWND_DESKTOP) {
      wchar_t name[64] = {};
      ::GetClassNameW(reinterpret_cast<HWND>(wParam), name, 64);
      windowsMade->push_back(name);
    }
  }
  // A nonzero result would stop the window from being created, so the hook only watches and hands
  // on what the next hook says.
  return ::CallNextHookEx(nullptr, code, wParam, lParam);
}

}  // namespace

// First the window hook is tried on a window made on purpose, then the rows run. Each sets up a
// fresh folder, server and scene, runs the updater, and compares the exit code, Pelmora.exe, the
// temporary file, the log and the requests the server got.
TEST_CASE("without a window: one exit code per outcome, a line on standard output, no window") {
  const auto fixtures = fixturesFolder();
  const std::string oldExe = readFile(fixtures / L"old.exe");  // 0.9.0.0, signed
  const std::string newExe = readFile(fixtures / L"new.exe");  // 1.0.0.0, signed
  const std::string unsignedExe = readFile(fixtures / L"unsigned.exe");
  // The rows compare Pelmora.exe with these strings byte for byte; an empty fixture would match a
  // file that had been emptied.
  REQUIRE(!oldExe.empty());
  REQUIRE(!newExe.empty());
  REQUIRE(!unsignedExe.empty());
  const std::filesystem::path standIn = ownFolder() / L"win-headless-child.exe";
  const std::filesystem::path shipped = ownFolder().parent_path().parent_path() / L"PelmoraUpdate.exe";
  REQUIRE(std::filesystem::exists(standIn));
  REQUIRE(std::filesystem::exists(shipped));

  {
    // The hook sees a top-level window when one is made.
    std::vector<std::wstring> made;
    // Points at a local vector, so it is set back to null before that vector goes out of scope.
    windowsMade = &made;
    const HHOOK hook = ::SetWindowsHookExW(WH_CBT, countWindows, nullptr, ::GetCurrentThreadId());
    REQUIRE(hook != nullptr);
    // A popup without a parent is top-level, and without WS_VISIBLE it is never shown.
    const HWND window = ::CreateWindowExW(0, L"STATIC", L"", WS_POPUP, 0, 0, 10, 10, nullptr,
                                          nullptr, nullptr, nullptr);
    ::UnhookWindowsHookEx(hook);
    windowsMade = nullptr;
    ::DestroyWindow(window);
    // (With the first window of a thread the system may add its own, such as the IME's.)
    std::string names;
    for (const std::wstring& name : made) names += pelmora::toUtf8(name) + " ";
    CAPTURE(names);
    // Window class names ignore case: the class asked for as STATIC may report itself as Static.
    // Counting this name alone leaves room for windows the system adds.
    REQUIRE(std::count_if(made.begin(), made.end(), [](const std::wstring& name) {
              return _wcsicmp(name.c_str(), L"Static") == 0;
            }) == 1);
  }

  struct Row {
    const char* name;
    bool shippedProgram;  // the built PelmoraUpdate.exe, copied into the folder: its build's
                          // server is never asked
    Scene scene;
    std::wstring args;
    int code;
    // Compared with starts_with, so a failure row can stop before the details that follow, while a
    // row ending in a line break pins its whole first line.
    std::string line;     // the start of what it prints
    // Points to oldExe or newExe above, which outlive the rows.
    const std::string* mainAfter;  // Pelmora.exe afterwards
  };
  const Row rows[] = {
      {"0: up to date (/check)", false, Scene::UpToDate, L"/check", 0,
       "PelmoraUpdate: up to date (0.9.0.0)\r\n", &oldExe},
      {"0: updated (/update)", false, Scene::Newer, L"/update", 0,
       "PelmoraUpdate: updated from 0.9.0.0 to 1.0.0.0\r\n", &newExe},
      {"1: a newer version is offered (/Check)", false, Scene::Newer, L"/Check", 1,
       "PelmoraUpdate: a newer version is offered: 1.0.0.0 (installed 0.9.0.0)\r\n", &oldExe},
      {"2: the check failed", false, Scene::CheckFails, L"/update", 2,
       "PelmoraUpdate: failed: version query: failing status", &oldExe},
      {"3: the download failed", false, Scene::DownloadFails, L"/update", 3,
       "PelmoraUpdate: failed: download: failing status", &oldExe},
      {"4: refused (not signed)", false, Scene::Unsigned, L"/update", 4,
       "PelmoraUpdate: failed: download: the image is not signed", &oldExe},
      {"5: the temporary file can't be made", false, Scene::TempBlocked, L"/update", 5,
       "PelmoraUpdate: failed: download: the temporary file could not be made", &oldExe},
      {"6: Pelmora.exe is running", false, Scene::MainHeld, L"/update", 6,
       "PelmoraUpdate: failed: replacing Pelmora.exe: the rename failed", &oldExe},
      {"7: another updater is running (the shipped program)", true, Scene::Locked, L"/update", 7,
       "PelmoraUpdate: another updater is at work in this folder; nothing done\r\n", &oldExe},
      {"8: turned off by the policy", false, Scene::TurnedOff, L"/update", 8,
       "PelmoraUpdate: updating is turned off by the administrator's policy; nothing done\r\n",
       &oldExe},
      {"64: usage (the shipped program)", true, Scene::Newer, L"--check", 64,
       "usage: PelmoraUpdate.exe [/check | /update]\n", &oldExe},
      {"64: usage, two switches", false, Scene::Newer, L"/check /update", 64,
       "usage: PelmoraUpdate.exe [/check | /update]\n", &oldExe},
  };
  for (const Row& row : rows) {
    // The child pass checks the printed line, the pass in this process checks for windows; the
    // checks after both are shared. shippedProgram matters only to the child pass.
    for (const bool inProcess : {false, true}) {
      CAPTURE(std::string(row.name));
      CAPTURE(inProcess);
      ChineseFolder folder;
      const auto mainExe = folder.path() / L"Pelmora.exe";
      const auto temp = folder.path() / L"pelmora.tmp~";
      REQUIRE(writeFile(mainExe, oldExe));
      LoopServer server([&](const std::string& head) {
        // The spaces on both sides make the path match as the whole request target, not as part of
        // a longer one. Any other request is answered as the version query.
        const bool exe = head.find(std::string(" ") + pelmora::layout::kExecutablePath + " ") !=
                         std::string::npos;
        if (!exe && row.scene == Scene::CheckFails)
          return LoopServer::reply(head, "404 Not Found", "Not Found");
        // Only GET fails; another method on the same path still gets 200, so the failure belongs
        // to the download itself.
        if (exe && row.scene == Scene::DownloadFails && head.rfind("GET ", 0) == 0)
          return LoopServer::reply(head, "404 Not Found", "Not Found");
        if (exe) return LoopServer::reply(head, "200 OK", row.scene == Scene::Unsigned ? unsignedExe : newExe);
        return LoopServer::reply(head, "200 OK", row.scene == Scene::UpToDate ? "0.9.0.0" : "1.0.0.0");
      });
      REQUIRE(server.port() != 0);
      if (row.scene == Scene::TempBlocked) REQUIRE(std::filesystem::create_directory(temp));
      pelmora::WinHandle held;
      if (row.scene == Scene::MainHeld) {
        // Sharing reading but not deletion is what makes the rename over Pelmora.exe fail, while
        // the updater can still read the file.
        const HANDLE image = ::CreateFileW(mainExe.c_str(), GENERIC_READ, FILE_SHARE_READ,
                                           nullptr, OPEN_EXISTING, 0, nullptr);
        REQUIRE(image != INVALID_HANDLE_VALUE);
        held.reset(image);
      }
      // Taken in this process, yet it also stops the pass that runs here: a second InstanceLock on
      // the same file is Busy even within one process.
      std::unique_ptr<pelmora::InstanceLock> lock;
      if (row.scene == Scene::Locked) {
        lock = std::make_unique<pelmora::InstanceLock>(folder.path() / L"PelmoraUpdate.lock");
        REQUIRE(lock->state() == pelmora::InstanceLock::State::Held);
      }
      const std::wstring policyPath = pelmora::testing::testKeyPath();
      std::unique_ptr<pelmora::testing::PolicyKey> policy;
      if (row.scene == Scene::TurnedOff) {
        policy = std::make_unique<pelmora::testing::PolicyKey>(HKEY_LOCAL_MACHINE, policyPath);
        REQUIRE(policy->created());
        REQUIRE(policy->set(L"UpdatesEnabled", DWORD{0}));
      }
      const auto anchor = folder.path() / L"anchor.pem";
      REQUIRE(writeFile(anchor, readFile(fixtures / L"root.pem")));

      Ended ended;
      // The child inherits these variables, as runChild passes no environment of its own. They are
      // set anew for every row, and the null for PELMORA_TEST_POLICY deletes the variable, so a
      // policy from one row can't reach the next.
      if (!inProcess) {
        ::SetEnvironmentVariableW(L"PELMORA_TEST_HOST", pelmora::toUtf16(server.host()).c_str());
        ::SetEnvironmentVariableW(L"PELMORA_TEST_FOLDER", folder.path().c_str());
        ::SetEnvironmentVariableW(L"PELMORA_TEST_ANCHOR", anchor.c_str());
        ::SetEnvironmentVariableW(L"PELMORA_TEST_PUBLISHER", L"Pelmora Test Publisher");
        ::SetEnvironmentVariableW(L"PELMORA_TEST_POLICY",
                                  policy ? policyPath.c_str() : nullptr);
        std::filesystem::path program = standIn;
        if (row.shippedProgram) {
          // The copy stands in the row's folder, beside the Pelmora.exe and the lock file it is to
          // find there.
          program = folder.path() / L"PelmoraUpdate.exe";
          std::filesystem::copy_file(shipped, program);
        }
        ended = runChild(program, row.args);
        CHECK(ended.out.starts_with(row.line));
      } else {
        // The same host, folder, anchor, publisher and policy as the child gets, handed over
        // directly.
        pelmora::UpdaterSettings settings;
        settings.host = server.host();
        settings.appDir = folder.path();
        settings.trust = {"Pelmora Test Publisher", readFile(anchor)};
        settings.startPause = 0ms;
        settings.retryPauses = {10ms};
        if (policy) settings.policyLocation = pelmora::toUtf8(policyPath);
        std::vector<std::wstring> args;
        // Splits at single spaces. For "/check /update", 14 characters long, the first space is at
        // 6, giving "/check"; from 7 none is found, so end is 14, giving "/update"; at becomes 15
        // and the loop stops.
        for (std::size_t at = 0; at < row.args.size();) {
          const std::size_t end = std::min(row.args.find(L' ', at), row.args.size());
          args.push_back(row.args.substr(at, end - at));
          at = end + 1;
        }
        std::vector<std::wstring> made;
        windowsMade = &made;
        // The hook covers this thread only, the one updaterMain is called on.
        const HHOOK hook = ::SetWindowsHookExW(WH_CBT, countWindows, nullptr, ::GetCurrentThreadId());
        REQUIRE(hook != nullptr);
        ended.code = pelmora::win32::updaterMain(args, std::move(settings));
        ::UnhookWindowsHookEx(hook);
        windowsMade = nullptr;
        std::string names;
        for (const std::wstring& name : made) names += pelmora::toUtf8(name) + " ";
        CAPTURE(names);
        CHECK(made.empty());
      }
      CHECK(ended.code == row.code);
      // Ends the hold on Pelmora.exe before the file is read back.
      held.reset();
      CHECK(readFile(mainExe) == *row.mainAfter);
      // In TempBlocked the name belongs to the folder this test made, which is still there. In the
      // other scenes nothing may be left under it, whether the update succeeded, failed or never
      // began.
      if (row.scene != Scene::TempBlocked) CHECK_FALSE(std::filesystem::exists(temp));
      const std::string log = readFile(folder.path() / L"PelmoraUpdate.log");
      INFO(log);
      if (row.code == 64) {
        CHECK(log.empty());  // nothing done at all
        CHECK(server.requests().empty());
      } else {
        CHECK(log.find("outcome: ") != std::string::npos);
      }
      // Not even a connection is opened: the lock and the policy are settled before the network is
      // touched.
      if (row.scene == Scene::Locked || row.scene == Scene::TurnedOff)
        CHECK(server.connections() == 0);
      // A check may ask about the executable but must not download it; rfind with position 0 tests
      // whether the request begins with that GET.
      if (row.code == 1)
        for (const std::string& request : server.requests()) CHECK(request.rfind("GET /pelmora/pelmora.exe", 0) != 0);
    }
  }
}
