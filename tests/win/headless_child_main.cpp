// PelmoraUpdate.exe as the tests start it: the shipped program's own entry (entry_win32.h), a
// program of the window subsystem as it is, with the settings of a test's server in place of
// the build's, from the environment:
//   PELMORA_TEST_HOST       the update server, host:port
//   PELMORA_TEST_FOLDER     the folder of Pelmora.exe
//   PELMORA_TEST_ANCHOR     a PEM file: the publisher's trust anchor
//   PELMORA_TEST_PUBLISHER  the publisher's name
//   PELMORA_TEST_POLICY     the policy's key under HKEY_LOCAL_MACHINE; unset: no policy
// The shipped program takes its server from the build, so a test can't point it elsewhere.
#include <windows.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/multibyte_win32.h"
#include "files.h"
#include "window/win32/entry_win32.h"

namespace {

std::wstring env(const wchar_t* name) {
  const wchar_t* value = ::_wgetenv(name);
  return value != nullptr ? value : L"";
}

}  // namespace

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
  using namespace std::chrono_literals;
  pelmora::UpdaterSettings settings;
  settings.host = pelmora::toUtf8(env(L"PELMORA_TEST_HOST"));
  settings.appDir = env(L"PELMORA_TEST_FOLDER");
  settings.trust.anchorPem = pelmora::testing::readFile(env(L"PELMORA_TEST_ANCHOR"));
  settings.trust.publisherName = pelmora::toUtf8(env(L"PELMORA_TEST_PUBLISHER"));
  settings.policyLocation = pelmora::toUtf8(env(L"PELMORA_TEST_POLICY"));
  settings.startPause = 0ms;
  settings.connectTimeout = 5s;
  settings.readTimeout = 3s;
  settings.retryPauses = {10ms};
  std::vector<std::wstring> args;
  for (int i = 1; i < __argc; ++i) args.emplace_back(__wargv[i]);
  return pelmora::win32::updaterMain(args, std::move(settings));
}
