// pe-fixture: writes a PE image made by the test fixture writer, for the demo and the benchmark.
//   pe-fixture OUT.exe --version A.B.C.D [--size BYTES] [--seed N] [--pe32plus]
#include "files.h"
#include "pewriter.h"

#include <charconv>
#include <cstdio>
#include <cstring>
#include <string_view>

namespace {

int usage() {
  std::fprintf(stderr,
               "usage: pe-fixture OUT.exe --version A.B.C.D [--size BYTES] [--seed N] "
               "[--pe32plus]\n");
  return 2;
}

// Takes the whole text or nothing: for "12k" from_chars stops at the k, short of the end, so the
// answer is false though value already holds 12. A number too large for T is refused too.
template <typename T>
bool parseNumber(std::string_view text, T& value) {
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  return ec == std::errc{} && end == text.data() + text.size() && !text.empty();
}

}  // namespace

int main(int argc, char** argv) {
  using namespace pelmora::testing;
  PeOptions options;
  const char* out = nullptr;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    // An option that comes last without its value matches no branch below and ends in usage().
    const bool hasValue = i + 1 < argc;
    if (arg == "--version" && hasValue) {
      // Stepping i here keeps the loop from taking the value for OUT.
      options.fileVersion = parseFileVersion(argv[++i]);
      if (!options.fileVersion) return usage();
    } else if (arg == "--size" && hasValue) {
      if (!parseNumber(argv[++i], options.codeSize)) return usage();
    } else if (arg == "--seed" && hasValue) {
      if (!parseNumber(argv[++i], options.codeSeed)) return usage();
    } else if (arg == "--pe32plus") {
      options.pe32plus = true;
    } else if (!arg.starts_with("--") && out == nullptr) {
      out = argv[i];
    } else {
      return usage();
    }
  }
  // Checked after the loop, since OUT and --version may come in either order; both are required.
  if (out == nullptr || !options.fileVersion) return usage();
  if (!writeFile(out, buildPe(options))) {
    std::fprintf(stderr, "pe-fixture: cannot write %s\n", out);
    return 1;
  }
  return 0;
}
