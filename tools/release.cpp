// pelmora-release: the maker's companion to the updater.
//   pelmora-release version FILE...   prints, one line per FILE, the installed version text the
//                                     updater would read from it ("0" when it has none)
#include "peversion.h"

#include <cstdio>
#include <span>
#include <string_view>

namespace {

int usage() {
  std::fprintf(stderr, "usage: pelmora-release version FILE...\n");
  return 2;
}

int versionCommand(std::span<char* const> files) {
  if (files.empty()) return usage();
  for (const char* file : files)
    std::printf("%s\n", pelmora::installedVersionText(file).c_str());
  return std::fflush(stdout) == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  const std::string_view command = argv[1];
  const std::span<char* const> rest(argv + 2, static_cast<std::size_t>(argc - 2));
  if (command == "version") return versionCommand(rest);
  return usage();
}
