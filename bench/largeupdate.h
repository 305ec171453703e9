// What both benchmarks serve and update: a large signed executable of version 1.0.0.4, and the
// small signed 1.0.0.3 it replaces.
#pragma once

#include <cstdio>
#include <filesystem>
#include <cstdint>
#include <vector>

#include "files.h"
#include "pewriter.h"
#include "signing.h"

namespace pelmora::testing {

// The update: its code takes `mib` MiB; made beside `out` and signed into it. Says what it does
// on stdout; false, with the reason on stderr, when it fails.
inline bool writeLargeUpdate(SigningPki& pki, std::size_t mib, const std::filesystem::path& out) {
  std::printf("preparing a signed %zu MiB executable...\n", mib);
  std::fflush(stdout);
  if (!pki.ok()) {
    std::fprintf(stderr, "signing fixtures failed: %s\n", pki.error().c_str());
    return false;
  }
  PeOptions options;
  options.fileVersion = makeVersion(1, 0, 0, 4);
  options.codeSize = mib * 1024 * 1024;
  const auto unsignedFile = std::filesystem::path(out).replace_extension(".unsigned");
  const bool made = writeFile(unsignedFile, buildPe(options)) && pki.signFile(unsignedFile, out);
  std::filesystem::remove(unsignedFile);
  if (!made) std::fprintf(stderr, "signing failed: %s\n", pki.error().c_str());
  return made;
}

// The installed program the update replaces.
inline std::vector<std::uint8_t> installedProgram(SigningPki& pki) {
  PeOptions options;
  options.fileVersion = makeVersion(1, 0, 0, 3);
  options.codeSize = 4096;
  return pki.sign(buildPe(options));
}

}  // namespace pelmora::testing
