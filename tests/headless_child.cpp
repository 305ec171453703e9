// PelmoraUpdate as the tests start it: the shipped program's own entry (entry_qt.h), with the
// settings of a test's server in place of the build's, from the environment:
//   PELMORA_TEST_HOST       the update server, host:port
//   PELMORA_TEST_FOLDER     the folder of Pelmora.exe
//   PELMORA_TEST_ANCHOR     a PEM file: the publisher's trust anchor
//   PELMORA_TEST_PUBLISHER  the publisher's name
//   PELMORA_TEST_POLICY     the administrator's policy file; unset: no policy
// The shipped program takes its server from the build, so a test can't point it elsewhere.
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "window/qt/entry_qt.h"

namespace {

std::string env(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

}  // namespace

int main(int argc, char** argv) {
  using namespace std::chrono_literals;
  pelmora::UpdaterSettings settings;
  settings.host = env("PELMORA_TEST_HOST");
  settings.appDir = env("PELMORA_TEST_FOLDER");
  std::ifstream anchor(env("PELMORA_TEST_ANCHOR"), std::ios::binary);
  settings.trust.anchorPem.assign(std::istreambuf_iterator<char>(anchor), {});
  settings.trust.publisherName = env("PELMORA_TEST_PUBLISHER");
  settings.policyLocation = env("PELMORA_TEST_POLICY");
  settings.startPause = 0ms;
  settings.connectTimeout = 5s;
  settings.readTimeout = 3s;
  settings.retryPauses = {10ms};
  return pelmora::qt::updaterMain(argc, argv, std::move(settings));
}
