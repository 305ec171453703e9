#include "base/pem.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <climits>
#include <memory>

#include "base/opensslptr.h"

namespace pelmora {

int addPemCertificates(X509_STORE* store, std::string_view pem) {
  if (store == nullptr || pem.empty() || pem.size() > INT_MAX) return -1;
  const BioPtr in(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!in) return -1;
  ERR_clear_error();
  int count = 0;
  for (;;) {
    X509Ptr certificate(PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr));
    if (!certificate) break;
    if (++count > kMaxPemCertificates || X509_STORE_add_cert(store, certificate.get()) != 1) {
      ERR_clear_error();
      return -1;
    }
  }
  // The loop ends at the end of the text ("no start line") or at a broken block.
  const unsigned long error = ERR_peek_last_error();
  const bool endOfInput =
      ERR_GET_LIB(error) == ERR_LIB_PEM && ERR_GET_REASON(error) == PEM_R_NO_START_LINE;
  ERR_clear_error();
  return count > 0 && endOfInput ? count : -1;
}

std::string certificateSubject(const X509* certificate) {
  const X509_NAME* subject = certificate != nullptr ? X509_get_subject_name(certificate) : nullptr;
  const BioPtr out(BIO_new(BIO_s_mem()));
  if (subject == nullptr || !out) return {};
  // RFC 2253 order and escapes, but UTF-8 left as it is rather than escaped byte by byte.
  if (X509_NAME_print_ex(out.get(), subject, 0, XN_FLAG_RFC2253 & ~ASN1_STRFLGS_ESC_MSB) < 0) {
    ERR_clear_error();
    return {};
  }
  char* data = nullptr;
  const long size = BIO_get_mem_data(out.get(), &data);
  return size > 0 && data != nullptr ? std::string(data, static_cast<std::size_t>(size))
                                     : std::string();
}

}  // namespace pelmora
