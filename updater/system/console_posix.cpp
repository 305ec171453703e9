#include <cstdio>

#include "system/console.h"

namespace pelmora {

void writeConsoleLine(std::string_view line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

}  // namespace pelmora
