// An Ed25519 key made for one test and gone with it, to sign offers (image/offer.h) as a
// maker's job would, and its public half as the build embeds it or as a PEM file.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/opensslptr.h"
#include "image/offer.h"

namespace pelmora::testing {

class OfferKey {
 public:
  // A new key; check ok().
  OfferKey();

  bool ok() const { return key_ != nullptr; }
  // The raw 32 bytes, as the build setting gives the updater.
  std::array<std::uint8_t, 32> publicKey() const;
  // The public key as a PEM SubjectPublicKeyInfo ("-----BEGIN PUBLIC KEY-----").
  std::string publicPem() const;
  // The Ed25519 signature of `bytes`.
  std::array<std::uint8_t, 64> sign(std::string_view bytes) const;
  // The whole text of `offer` signed by this key (its own signature ignored).
  std::string signedText(Offer offer) const;

 private:
  EvpPkeyPtr key_;
};

}  // namespace pelmora::testing
