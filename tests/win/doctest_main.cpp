// The one main() of every Windows-side test program. The DLL search is confined and OpenSSL
// starts first, as in the shipped programs, so that the tests see the system and the library
// as they do.
#define DOCTEST_CONFIG_IMPLEMENT
#include <doctest/doctest.h>

#include "base/opensslinit.h"
#include "system/dllsearch_win32.h"

int main(int argc, char** argv) {
  if (!pelmora::win32::confineDllSearch()) return 1;
  if (!pelmora::startOpenSsl()) return 1;
  return doctest::Context(argc, argv).run();
}
