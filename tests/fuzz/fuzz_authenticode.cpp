// Fuzz target for the Authenticode check: any bytes as a PE image, against a fixed anchor.
// The seeds in corpus/fuzz_authenticode were signed by a throwaway root whose certificate is
// below (its key no longer exists), so mutations of them reach every check down to the chain.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "authenticode.h"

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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const pelmora::TrustSettings trust{"Pelmora Fuzz leaf", kAnchorPem};
  const auto result = pelmora::verifyAuthenticode(std::span(data, size), trust, kNow);
  if (pelmora::describe(result) == nullptr) std::abort();
  return 0;
}
