#include "image/offersignature.h"

#include <openssl/err.h>

#include "base/opensslptr.h"

namespace pelmora {

namespace {

bool verify(std::string_view bytes, const Offer& offer,
            std::span<const std::uint8_t, 32> publicKey) {
  const std::string_view signedPart = offerSignedPart(bytes);
  if (signedPart.empty()) return false;
  const EvpPkeyPtr key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, publicKey.data(),
                                                   publicKey.size()));
  if (!key) return false;
  const MdCtxPtr context(EVP_MD_CTX_new());
  // Ed25519 hashes the message itself (RFC 8032 "pure" mode), so no digest is named.
  if (!context || EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, key.get()) != 1)
    return false;
  return EVP_DigestVerify(context.get(), offer.signature.data(), offer.signature.size(),
                          reinterpret_cast<const unsigned char*>(signedPart.data()),
                          signedPart.size()) == 1;
}

}  // namespace

bool offerSignedBy(std::string_view bytes, const Offer& offer,
                   std::span<const std::uint8_t, 32> publicKey) {
  const bool good = verify(bytes, offer, publicKey);
  // A refused signature leaves its reasons queued; they belong to no later OpenSSL call.
  ERR_clear_error();
  return good;
}

}  // namespace pelmora
