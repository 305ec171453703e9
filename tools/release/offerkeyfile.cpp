/*
 * Reads either half of the offer key from a PEM file, and signs with the private one. Both readers
 * go the same way: a size-limited read into memory, OpenSSL's PEM parser over those bytes, then a
 * check of the key's type. Their failures leave in *why a phrase that reads on from the file's
 * name; publicKeyOf and signWith only come back empty.
 */
#include "offerkeyfile.h"

#include <openssl/err.h>
#include <openssl/pem.h>

#include <cerrno>
#include <cstring>
#include <fstream>

namespace pelmora::release {

namespace {

// A key file is a few hundred bytes; anything much larger is not one.
constexpr std::size_t kMaxKeyFileSize = 64 * 1024;

std::optional<std::string> readKeyFile(const std::filesystem::path& path, std::string* why) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    *why = std::string("cannot be read: ") + std::strerror(errno);
    return std::nullopt;
  }
  // One byte of room over the limit tells a file of exactly 65536 bytes, which passes, from a
  // longer one, without reading the rest.
  std::string text(kMaxKeyFileSize + 1, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  // A file shorter than the buffer ends the read early, as expected; gcount says how much arrived.
  text.resize(static_cast<std::size_t>(in.gcount()));
  if (text.size() > kMaxKeyFileSize) {
    *why = "is larger than a key file (over 64 KiB)";
    return std::nullopt;
  }
  return text;
}

const char kMakeOne[] =
    "make the offer key with openssl genpkey -algorithm ed25519 -out offer-key.pem";

// Why `key` isn't an offer key; nothing when it is one.
std::optional<std::string> notEd25519(EVP_PKEY* key) {
  if (EVP_PKEY_is_a(key, "ED25519")) return std::nullopt;
  const char* type = EVP_PKEY_get0_type_name(key);
  // An RSA key gives "holds an RSA key, not an Ed25519 key: ...".
  return std::string("holds ") + (type ? std::string("an ") + type + " key" : "a key") +
         ", not an Ed25519 key: " + kMakeOne;
}

// Never asks: the tool runs from cron, where nobody could type a pass phrase.
int refusePassPhrase(char*, int, int, void* asked) {
  *static_cast<bool*>(asked) = true;
  // A negative length makes the PEM read fail; with no callback OpenSSL would prompt on the
  // terminal.
  return -1;
}

// The BIO reads the string's bytes in place, so `text` must outlive it. The cast to int can't
// overflow because readKeyFile caps the size.
BioPtr memoryBio(const std::string& text) {
  return BioPtr(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

}  // namespace

EvpPkeyPtr readOfferPrivateKey(const std::filesystem::path& path, std::string* why) {
  const auto text = readKeyFile(path, why);
  if (!text) return {};
  bool asked = false;
  const BioPtr bio = memoryBio(*text);
  EvpPkeyPtr key(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, refusePassPhrase, &asked)
                     : nullptr);
  // *why is worded from `asked` and the text, so OpenSSL's queued errors are dropped before a
  // later call could report them as its own.
  ERR_clear_error();
  if (!key) {
    if (asked)
      *why =
          "is protected by a pass phrase, which a job run by cron can't give: keep the "
          "offer key without one, readable by that job's user alone";
    else if (text->find("PUBLIC KEY-----") != std::string::npos)
      *why = "holds a public key: --offer-key takes the private key (offer-key.pem)";
    else
      *why = std::string("holds no private key in PEM: ") + kMakeOne;
    return {};
  }
  if (auto wrong = notEd25519(key.get())) {
    *why = *wrong;
    return {};
  }
  return key;
}

std::optional<std::array<std::uint8_t, 32>> readOfferPublicKey(const std::filesystem::path& path,
                                                               std::string* why) {
  const auto text = readKeyFile(path, why);
  if (!text) return std::nullopt;
  const BioPtr bio = memoryBio(*text);
  const EvpPkeyPtr key(bio ? PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr) : nullptr);
  ERR_clear_error();
  // The marker also matches "ENCRYPTED PRIVATE KEY-----", so a protected private key gets the same
  // hint.
  if (!key) {
    *why = text->find("PRIVATE KEY-----") != std::string::npos
               ? "holds a private key: --offer-pub takes its public half (openssl pkey -in "
                 "offer-key.pem -pubout -out offer-pub.pem)"
               : "holds no public key in PEM (openssl pkey -in offer-key.pem -pubout -out "
                 "offer-pub.pem makes one)";
    return std::nullopt;
  }
  if (auto wrong = notEd25519(key.get())) {
    *why = *wrong;
    return std::nullopt;
  }
  const auto raw = publicKeyOf(key.get());
  if (!raw) *why = "holds an Ed25519 key OpenSSL can't give the bytes of";
  return raw;
}

std::optional<std::array<std::uint8_t, 32>> publicKeyOf(EVP_PKEY* key) {
  std::array<std::uint8_t, 32> raw{};
  std::size_t length = raw.size();
  // `length` goes in as the room and comes out as the bytes written. Length doesn't prove the
  // type, as X25519 keys have 32 bytes too; the readers check that with notEd25519.
  if (EVP_PKEY_get_raw_public_key(key, raw.data(), &length) != 1 || length != raw.size()) {
    ERR_clear_error();
    return std::nullopt;
  }
  return raw;
}

// Ed25519 signs in one call, with the whole message in memory; the same key and bytes give the
// same signature.
std::optional<std::array<std::uint8_t, 64>> signWith(EVP_PKEY* key, std::string_view bytes) {
  std::array<std::uint8_t, 64> signature{};
  std::size_t length = signature.size();
  const MdCtxPtr context(EVP_MD_CTX_new());
  // Ed25519 hashes the message itself: no digest is named.
  if (!context || EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, key) != 1 ||
      EVP_DigestSign(context.get(), signature.data(), &length,
                     reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()) != 1 ||
      length != signature.size()) {
    ERR_clear_error();
    return std::nullopt;
  }
  return signature;
}

}  // namespace pelmora::release
