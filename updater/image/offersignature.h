// Whether an offer (image/offer.h) is signed by the key the updater was built with: Ed25519
// over the bytes before its signature line, checked with OpenSSL.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "image/offer.h"

namespace pelmora {

// Whether `offer`'s signature, over offerSignedPart(`bytes`), verifies with the raw 32-byte
// Ed25519 `publicKey`. `offer` is what parseOffer read from `bytes`.
bool offerSignedBy(std::string_view bytes, const Offer& offer,
                   std::span<const std::uint8_t, 32> publicKey);

}  // namespace pelmora
