// The administrator's policy from the registry: read from HKEY_LOCAL_MACHINE only, each value
// by its type; and whole runs under it against loopback servers: turned off, nothing goes out;
// a mirror takes every request; the user's own HKEY_CURRENT_USER can neither turn updating off
// nor redirect it. Each test writes a key of its own under SOFTWARE\Policies, as Group Policy
// writes Pelmora's, and removes it after.
#include <doctest/doctest.h>

#include <windows.h>

#include <string>
#include <vector>

#include "base/multibyte_win32.h"
#include "base/serverlayout.h"
#include "loopserver.h"
#include "run/policy.h"
#include "run/texts.h"
#include "run/updaterun.h"
#include "winsupport.h"

using pelmora::PolicyStore;
using pelmora::testing::ChineseFolder;
using pelmora::testing::fixturesFolder;
using pelmora::testing::LoopServer;
using pelmora::testing::readFile;
using pelmora::testing::writeFile;

namespace {

// A policy key of the test's own under `root` (HKLM or HKCU), in the registry's 64-bit view as
// the updater reads it; removed with its values when the object goes.
class PolicyKey {
 public:
  // Opens the key if it already exists and creates missing parents on the way. Only created_ tells
  // of a failure, so a test checks created(), or the result of its first set(), before it relies
  // on the key.
  PolicyKey(HKEY root, const std::wstring& path) : root_(root), path_(path) {
    created_ = ::RegCreateKeyExW(root_, path_.c_str(), 0, nullptr, 0,
                                 KEY_SET_VALUE | KEY_QUERY_VALUE | KEY_WOW64_64KEY, nullptr, &key_,
                                 nullptr) == ERROR_SUCCESS;
  }
  ~PolicyKey() {
    // Without a created key there is no handle to close and nothing of this object's to delete.
    if (!created_) return;
    ::RegCloseKey(key_);
    ::RegDeleteKeyExW(root_, path_.c_str(), KEY_WOW64_64KEY, 0);
  }
  // A copy would close the same handle and delete the same key a second time.
  PolicyKey(const PolicyKey&) = delete;
  PolicyKey& operator=(const PolicyKey&) = delete;

  bool created() const { return created_; }
  // A literal 0 lands here although it is also a null pointer constant: the integer conversion to
  // DWORD ranks above the user-defined one to std::wstring. A wide literal such as L"0" takes the
  // other overload and is stored as a string.
  bool set(const wchar_t* name, DWORD number) {
    return ::RegSetValueExW(key_, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&number),
                            sizeof number) == ERROR_SUCCESS;
  }
  // A string of `type`, with its terminating NUL unless `withNul` is false.
  bool set(const wchar_t* name, const std::wstring& text, DWORD type = REG_SZ,
           bool withNul = true) {
    // The registry counts bytes, not characters: with two-byte wchar_t, L"1.2." is 10 bytes with
    // its NUL and 8 without. Leaving the NUL out stores a string that its reader must end by the
    // size alone.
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
std::wstring testKeyPath() {
  // The process id keeps test programs running at the same time apart, the counter the passes
  // within one: process 1234 gets 1234-1, then 1234-2. A value left by one subcase can't reach the
  // next.
  static unsigned counter = 0;
  return L"SOFTWARE\\Policies\\PelmoraTest\\" + std::to_wstring(::GetCurrentProcessId()) + L"-" +
         std::to_wstring(++counter);
}

// Ends each line with a newline, so one comparison covers the number of lines, their order and
// their exact words.
std::string joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const auto& line : lines) text += line + "\n";
  return text;
}

// The run's view without a window: records the headline, the status and the boxes.
class RecordingView : public pelmora::UpdateView {
 public:
  // Title and message keep just the latest text, while boxes gathers every message box in the
  // order shown.
  std::string title, message;
  std::vector<std::string> boxes;

  void setTitle(const std::string& text, bool) override { title = text; }
  void setMsgCaption(const std::string& text, bool) override { message = text; }
  void setCell(int, int, const std::string&) override {}
  void repaintGrid() override {}
  void setProgressRange(int, int) override {}
  void setProgressPosition(int) override {}
  void hideProgress() override {}
  void setCancelCaption(const std::string&) override {}
  // Answers at once, so that a run never blocks on a box: No to a yes/no question, Ok to the rest.
  // The caption and the icon are not recorded.
  Answer messageBox(const std::string& text, const std::string&, Icon, Buttons buttons) override {
    boxes.push_back(text);
    return buttons == Buttons::YesNo ? Answer::No : Answer::Ok;
  }
  void close() override {}
  void pump() override {}
  void launch(const std::filesystem::path&) override {}
  std::string applicationTitle() const override { return "test"; }
  std::string decimalPoint() const override { return "."; }
};

// A server offering version 1.0.0.0 as `newExe`.
LoopServer::Handler offering(const std::string& newExe) {
  // The handler keeps a reference to the caller's string, not a copy, so that string must outlive
  // the server. A temporary passed here would dangle.
  return [&newExe](const std::string& head) {
    // The spaces on both sides make the path match as the whole request target, as in "GET path
    // HTTP/1.1". The method isn't looked at, so HEAD and GET for the program get the same reply,
    // and any other path gets the version text.
    const bool exe =
        head.find(std::string(" ") + pelmora::layout::kExecutablePath + " ") != std::string::npos;
    return LoopServer::reply(head, "200 OK", exe ? newExe : std::string("1.0.0.0"));
  };
}

}  // namespace

TEST_CASE("the policy is read from HKLM only, each value by its type") {
  // doctest enters the case anew for each subcase, so each one gets a fresh path whose key doesn't
  // exist yet.
  const std::wstring path = testKeyPath();
  const std::string location = pelmora::toUtf8(path);
  const std::string where = "HKLM\\" + location;

  SUBCASE("no key: no policy") {
    const PolicyStore store = pelmora::readPolicyStore(location, pelmora::policy::kNames);
    CHECK(store.state == PolicyStore::State::Absent);
    CHECK(store.where == where);
  }
  SUBCASE("the three values, as the templates set them") {
    PolicyKey machine(HKEY_LOCAL_MACHINE, path);
    REQUIRE(machine.created());
    REQUIRE(machine.set(L"UpdatesEnabled", 0));
    REQUIRE(machine.set(L"UpdateServer", L"mirror.corp:8080"));
    REQUIRE(machine.set(L"TargetVersionPrefix", L"1.2.", REG_SZ, false));  // no NUL: still read
    REQUIRE(machine.set(L"SomethingElse", L"x"));                          // not asked for
    const PolicyStore store = pelmora::readPolicyStore(location, pelmora::policy::kNames);
    REQUIRE(store.state == PolicyStore::State::Read);
    // Must hold before the indexing below. Three, not four: SomethingElse is left out because it
    // isn't among the names asked for.
    REQUIRE(store.values.size() == 3);
    CHECK(store.values[0].type == PolicyStore::Type::Dword);
    // A number arrives as decimal text, so the type beside it is what tells it from the string
    // "0".
    CHECK(store.values[0].text == "0");
    CHECK(store.values[1].type == PolicyStore::Type::String);
    CHECK(store.values[1].text == "mirror.corp:8080");
    CHECK(store.values[2].text == "1.2.");
    const pelmora::Policy policy = pelmora::judgePolicy(store);
    CHECK(policy.updatesOff);
    CHECK(policy.server == std::optional<std::string>("mirror.corp:8080"));
    REQUIRE(policy.prefix);
    CHECK(policy.prefix->text == "1.2.");
    CHECK(joined(policy.log) ==
          "policy " + where + ": UpdatesEnabled=0: updating is turned off\n" + "policy " + where +
              ": UpdateServer=mirror.corp:8080: every request goes to this server\n" + "policy " +
              where + ": TargetVersionPrefix=1.2.: only versions 1.2.* count as newer\n");
  }
  SUBCASE("values of the wrong type: ignored, each with why") {
    PolicyKey machine(HKEY_LOCAL_MACHINE, path);
    REQUIRE(machine.created());
    // As a string, "0" must not turn updating off, even though its text equals that of the DWORD
    // 0.
    REQUIRE(machine.set(L"UpdatesEnabled", L"0"));
    // Turned down for its type alone; the log line expected below names the type and shows no
    // expanded value.
    REQUIRE(machine.set(L"UpdateServer", L"%MIRROR%", REG_EXPAND_SZ));
    REQUIRE(machine.set(L"TargetVersionPrefix", 1));
    const pelmora::Policy policy =
        pelmora::judgePolicy(pelmora::readPolicyStore(location, pelmora::policy::kNames));
    CHECK_FALSE(policy.updatesOff);
    CHECK_FALSE(policy.server);
    CHECK_FALSE(policy.prefix);
    CHECK(joined(policy.log) ==
          "policy " + where +
              ": UpdatesEnabled ignored: it is REG_SZ, where it must be REG_DWORD\n" + "policy " +
              where + ": UpdateServer ignored: it is REG_EXPAND_SZ, where it must be REG_SZ\n" +
              "policy " + where +
              ": TargetVersionPrefix ignored: it is REG_DWORD, where it must be REG_SZ\n");
  }
  SUBCASE("the user's own key under HKCU: never read") {
    // Same path as the one read, so that only the root key differs.
    PolicyKey user(HKEY_CURRENT_USER, path);
    REQUIRE(user.created());
    REQUIRE(user.set(L"UpdatesEnabled", 0));
    REQUIRE(user.set(L"UpdateServer", L"evil.example"));
    const PolicyStore store = pelmora::readPolicyStore(location, pelmora::policy::kNames);
    CHECK(store.state == PolicyStore::State::Absent);
    // Nor where HKLM has a key of its own.
    PolicyKey machine(HKEY_LOCAL_MACHINE, path);
    REQUIRE(machine.created());
    // HKLM sets one value and leaves UpdateServer out. Were the two roots merged value by value,
    // the user's server would fill that gap and the check on policy.server would fail.
    REQUIRE(machine.set(L"UpdatesEnabled", 1));
    const pelmora::Policy policy =
        pelmora::judgePolicy(pelmora::readPolicyStore(location, pelmora::policy::kNames));
    CHECK_FALSE(policy.updatesOff);
    CHECK_FALSE(policy.server);
  }
}

TEST_CASE("whole runs under the registry's policy") {
  const std::string oldExe = readFile(fixturesFolder() / L"old.exe");  // 0.9.0.0, signed
  const std::string newExe = readFile(fixturesFolder() / L"new.exe");  // 1.0.0.0, signed
  REQUIRE(!oldExe.empty());
  REQUIRE(!newExe.empty());
  ChineseFolder folder;
  const auto mainExe = folder.path() / L"Pelmora.exe";
  REQUIRE(writeFile(mainExe, oldExe));
  // Both servers offer the same files, so the installed program can't tell which one was used;
  // their connection and request counts do.
  LoopServer builtIn(offering(newExe));
  LoopServer mirror(offering(newExe));
  const std::wstring path = testKeyPath();

  RecordingView view;
  // One complete run with fresh settings and a fresh UpdateRun. The policy key has to be set
  // before the call. An empty result means no failure, hence CHECK_FALSE(run()) for a successful
  // update.
  const auto run = [&]() -> std::optional<pelmora::Failure> {
    pelmora::UpdaterSettings settings;
    // The built-in server is always the configured host, so requests reach the mirror only if the
    // policy sends them there.
    settings.host = builtIn.host();
    settings.trust = {"Pelmora Test Publisher", readFile(fixturesFolder() / L"root.pem")};
    settings.appDir = folder.path();
    settings.startPause = std::chrono::milliseconds(0);
    settings.policyLocation = pelmora::toUtf8(path);
    pelmora::UpdateRun updateRun(settings, view, folder.path());
    // There is no window to raise these events, so they are called by hand, in this order.
    updateRun.FormCreate();
    updateRun.TimerTimer();
    return updateRun.lastFailure();
  };
  // Reads the file afresh at each call, so it has to be called after the run.
  const auto log = [&] { return readFile(folder.path() / L"PelmoraUpdate.log"); };

  SUBCASE("turned off: nothing goes out, and the window says so") {
    PolicyKey machine(HKEY_LOCAL_MACHINE, path);
    REQUIRE(machine.set(L"UpdatesEnabled", 0));
    const auto failure = run();
    REQUIRE(failure);
    CHECK(failure->kind == pelmora::Failure::Kind::TurnedOff);
    // Connections are counted, not just requests: even an opened and unused one would fail this.
    CHECK(builtIn.connections() == 0);
    CHECK(mirror.connections() == 0);
    CHECK(view.title == "在线升级已由系统管理员关闭．");
    CHECK(view.message == "在线升级已由系统管理员关闭．");
    // The information box; the close that follows comes back through the window, which
    // this view has none of.
    CHECK(view.boxes == std::vector<std::string>{"在线升级已由系统管理员关闭．"});
    // The installed program must be byte for byte what it was before the run.
    CHECK(readFile(mainExe) == oldExe);
    INFO(log());
    CHECK(log().find(": UpdatesEnabled=0: updating is turned off\n") != std::string::npos);
  }
  SUBCASE("a mirror: every request goes there, and the update comes from it") {
    PolicyKey machine(HKEY_LOCAL_MACHINE, path);
    REQUIRE(machine.set(L"UpdateServer", pelmora::toUtf16(mirror.host())));
    CHECK_FALSE(run());
    CHECK(readFile(mainExe) == newExe);
    // Not even the version check may go to the built-in server before the mirror takes over.
    CHECK(builtIn.connections() == 0);
    const auto requests = mirror.requests();
    CHECK(requests.size() == 3);  // the version, the size, the file
    // The Host header must name the mirror too, not the configured host the requests were turned
    // away from.
    for (const std::string& request : requests)
      CHECK(request.find("\r\nHost: " + mirror.host() + "\r\n") != std::string::npos);
  }
  SUBCASE("HKCU's values: neither off nor a mirror") {
    PolicyKey user(HKEY_CURRENT_USER, path);
    REQUIRE(user.set(L"UpdatesEnabled", 0));
    REQUIRE(user.set(L"UpdateServer", pelmora::toUtf16(mirror.host())));
    CHECK_FALSE(run());
    CHECK(readFile(mainExe) == newExe);
    // The same three requests as in the mirror case, here all at the built-in server.
    CHECK(builtIn.requests().size() == 3);
    CHECK(mirror.connections() == 0);
    // The user's key leaves no trace in the log either, not even a line saying that it was
    // ignored.
    CHECK(log().find("policy ") == std::string::npos);
  }
}
