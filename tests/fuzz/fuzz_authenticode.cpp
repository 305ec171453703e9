// Fuzz target for the Authenticode check: any bytes as a PE image, against a fixed anchor, both
// whole and streamed in blocks whose sizes the input picks; the two verdicts must agree.
// The seeds in corpus/fuzz_authenticode were signed by a throwaway root whose certificate is
// below (its key no longer exists), so mutations of them reach every check down to the chain.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "image/authenticode.h"
#include "image/imagereader.h"

namespace {

constexpr const char* kAnchorPem = R"(-----BEGIN CERTIFICATE-----
MIIBajCCARGgAwIBAgIBATAKBggqhkjOPQQDAjAcMRowGAYDVQQDDBFQZWxtb3Jh
IEZ1enogUm9vdDAgFw0yMDAxMDEwMDAwMDBaGA8yMDYwMDEwMTAwMDAwMFowHDEa
MBgGA1UEAwwRUGVsbW9yYSBGdXp6IFJvb3QwWTATBgcqhkjOPQIBBggqhkjOPQMB
BwNCAAQnuahWDCMCYNMAIwUc5w7EkGimtyncdoApiGkYFcXqwdVLqqyBEnMONaMn
2JdAACzoQIMjbMB9HFv1sfko13Xxo0IwQDAPBgNVHRMBAf8EBTADAQH/MA4GA1Ud
DwEB/wQEAwIBBjAdBgNVHQ4EFgQUejBwdyT7WTIrAG0y5HIwywSEBaIwCgYIKoZI
zj0EAwIDRwAwRAIgHKX930K4Mc0bMq8wkOQcxByb3GJr4FCAIejB8CFFNAkCIDiT
HI/SvnuL4W6c0Mvp435eDusZtXpiqZc3tN37as/7
-----END CERTIFICATE-----
)";

constexpr std::time_t kNow = 1700000000;  // 2023-11-14: inside the seeds' validity

// Feeds `image` to a stream in blocks of 1 to 256 bytes, each size taken from the image's own
// bytes, so that a mutation moves the split points too. Each block is a copy of its own size.
pelmora::SignatureCheck streamed(std::span<const std::uint8_t> image,
                                 const pelmora::TrustSettings& trust) {
  pelmora::AuthenticodeStream stream(trust);
  for (std::size_t at = 0; at < image.size();) {
    const std::size_t n = std::min<std::size_t>(1 + image[at], image.size() - at);
    const std::vector<std::uint8_t> block(image.begin() + static_cast<std::ptrdiff_t>(at),
                                          image.begin() + static_cast<std::ptrdiff_t>(at + n));
    stream.update(block);
    at += n;
  }
  const pelmora::ImageReader whole(image);
  return stream.finish(kNow, &whole);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const pelmora::TrustSettings trust{"Pelmora Fuzz leaf", kAnchorPem};
  const std::span image(data, size);
  const auto result = pelmora::verifyAuthenticode(image, trust, kNow);
  if (pelmora::describe(result) == nullptr) std::abort();
  if (streamed(image, trust) != result) std::abort();
  return 0;
}
