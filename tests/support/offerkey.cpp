/*
 * Makes an Ed25519 key with OpenSSL and signs offers with it; a failed step shows as zero bytes or
 * an empty string.
 */
#include "offerkey.h"

#include <openssl/pem.h>

namespace pelmora::testing {

OfferKey::OfferKey() {
  const OpenSslPtr<EVP_PKEY_CTX, EVP_PKEY_CTX_free> context(
      EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr));
  EVP_PKEY* key = nullptr;
  // `key` is handed to key_ only when generation succeeds; otherwise key_ stays null and ok() is
  // false.
  if (context && EVP_PKEY_keygen_init(context.get()) == 1 &&
      EVP_PKEY_keygen(context.get(), &key) == 1)
    key_.reset(key);
}

std::array<std::uint8_t, 32> OfferKey::publicKey() const {
  std::array<std::uint8_t, 32> raw{};
  std::size_t size = raw.size();
  if (!key_ || EVP_PKEY_get_raw_public_key(key_.get(), raw.data(), &size) != 1 ||
      size != raw.size())
    raw.fill(0);
  return raw;
}

std::string OfferKey::publicPem() const {
  const BioPtr bio(BIO_new(BIO_s_mem()));
  if (!key_ || !bio || PEM_write_bio_PUBKEY(bio.get(), key_.get()) != 1) return {};
  char* data = nullptr;
  // `data` points into the BIO's own memory, so it is copied before `bio` is freed.
  const long size = BIO_get_mem_data(bio.get(), &data);
  return size > 0 ? std::string(data, static_cast<std::size_t>(size)) : std::string();
}

std::array<std::uint8_t, 64> OfferKey::sign(std::string_view bytes) const {
  std::array<std::uint8_t, 64> signature{};
  std::size_t size = signature.size();
  const MdCtxPtr context(EVP_MD_CTX_new());
  // Ed25519 takes no separate digest, hence the null one, and signs the message in a single call.
  if (!key_ || !context ||
      EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, key_.get()) != 1 ||
      EVP_DigestSign(context.get(), signature.data(), &size,
                     reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()) != 1 ||
      size != signature.size())
    signature.fill(0);
  return signature;
}

std::string OfferKey::signedText(Offer offer) const {
  // The signature covers offerBody() and must be set before offerText() writes it out. `offer` is
  // a copy, so the caller's stays as it was.
  offer.signature = sign(offerBody(offer));
  return offerText(offer);
}

}  // namespace pelmora::testing
