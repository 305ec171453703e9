// The one main() of every Windows-side test program. OpenSSL starts first, as in the shipped
// programs, so that the tests see the library as they do.
#define DOCTEST_CONFIG_IMPLEMENT
#include <doctest/doctest.h>

#include "base/opensslinit.h"

int main(int argc, char** argv) {
  if (!pelmora::startOpenSsl()) return 1;
  return doctest::Context(argc, argv).run();
}
