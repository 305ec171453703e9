// Compiled into every Linux test program: OpenSSL starts before main(), as the shipped programs
// start it first thing, so that no OpenSSL configuration of the machine running the tests
// changes what they see.
#include <cstdio>
#include <cstdlib>

#include "base/opensslinit.h"

namespace {

struct StartOpenSsl {
  StartOpenSsl() {
    if (pelmora::startOpenSsl()) return;
    std::fputs("OpenSSL could not start\n", stderr);
    std::abort();
  }
} started;

}  // namespace
