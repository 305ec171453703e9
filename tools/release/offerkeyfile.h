// The offer's keys as the maker holds them: the Ed25519 private key that signs the offer
// (`openssl genpkey -algorithm ed25519`) and its public half that checks it (`openssl pkey
// -pubout`), each read from a PEM file. Anything else is refused with the reason, so that a
// code-signing key or an RSA key given by mistake never signs an offer no updater accepts.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/opensslptr.h"

namespace pelmora::release {

// The private key in the PEM file `path`; empty with `*why` set when the file can't be read,
// holds no private key, is protected by a pass phrase, or holds another kind of key.
EvpPkeyPtr readOfferPrivateKey(const std::filesystem::path& path, std::string* why);

// The public key in the PEM file `path`, as raw bytes; nothing with `*why` set as above.
std::optional<std::array<std::uint8_t, 32>> readOfferPublicKey(const std::filesystem::path& path,
                                                               std::string* why);

// The raw public half of `key`.
std::optional<std::array<std::uint8_t, 32>> publicKeyOf(EVP_PKEY* key);

// The Ed25519 signature of `bytes` by `key`; nothing when OpenSSL fails.
std::optional<std::array<std::uint8_t, 64>> signWith(EVP_PKEY* key, std::string_view bytes);

}  // namespace pelmora::release
