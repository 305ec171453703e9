#include <csignal>
#include <cstdio>

#include "system/console.h"

namespace pelmora {

void writeConsoleLine(std::string_view line) {
  // A reader that has gone (`| head -c0`) must not end the program before its exit code:
  // the write fails instead, and the log has the line anyway.
  std::signal(SIGPIPE, SIG_IGN);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

}  // namespace pelmora
