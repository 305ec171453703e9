// Fuzz target for the installed version reader: PE headers, section mapping, the resource
// tree, VS_VERSIONINFO and its string tables, all over untrusted bytes.
#include "image/pe.h"
#include "image/peversion.h"

#include <cstddef>
#include <cstdint>
#include <span>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> image(data, size);
  if (const auto version = pelmora::readFileVersion(image)) (void)pelmora::versionText(*version);
  // Whatever names a file has, it may always take its own place.
  if (const auto names = pelmora::readVersionNames(image);
      names && !pelmora::sameProgram(names, names))
    __builtin_trap();
  // The layout the signature check relies on: its offsets must stay inside the input.
  if (const auto layout = pelmora::parsePe(image)) {
    if (layout->checksumOffset + 4 > size) __builtin_trap();
    if (const auto entry = layout->securityEntryOffset(); entry && *entry + 8 > size)
      __builtin_trap();
  }
  return 0;
}
