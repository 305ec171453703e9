// Fuzz target for the offer's reader (image/offer.h). Besides not crashing: an offer has one
// spelling, so whatever reads is the very text its writer gives back, and reads the same again;
// the signed part is its first seven lines; and the signature check takes anything read.
#include <array>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "image/offer.h"
#include "image/offersignature.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::string why;
  const auto offer = pelmora::parseOffer(text, &why);
  const std::string_view signedPart = pelmora::offerSignedPart(text);
  if (signedPart.size() > text.size() || text.substr(0, signedPart.size()) != signedPart)
    std::abort();
  if (!offer) {
    if (why.empty()) std::abort();
    return 0;
  }
  const std::string written = pelmora::offerText(*offer);
  if (written != text) std::abort();
  if (pelmora::parseOffer(written) != offer) std::abort();
  if (pelmora::offerBody(*offer) != signedPart) std::abort();
  if (offer->expires <= offer->issued) std::abort();
  constexpr std::array<std::uint8_t, 32> kSomeKey = {1, 2, 3, 4, 5, 6, 7, 8};
  (void)pelmora::offerSignedBy(text, *offer, kSomeKey);
  return 0;
}
