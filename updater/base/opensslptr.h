// One owner per OpenSSL type, for the updater, its tools and its tests: a std::unique_ptr
// whose deleter is the type's own free call, chosen here once. Where a Windows file includes
// <wincrypt.h>, it comes first (OpenSSL's headers undo the names of it that clash with theirs).
#pragma once

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/pkcs7.h>
#include <openssl/ssl.h>
#include <openssl/ts.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <memory>

namespace pelmora {

template <auto FreeFunction>
struct OpenSslFree {
  template <typename T>
  void operator()(T* p) const {
    FreeFunction(p);
  }
};

template <typename T, auto FreeFunction>
using OpenSslPtr = std::unique_ptr<T, OpenSslFree<FreeFunction>>;

inline void freeX509Stack(STACK_OF(X509) * s) { sk_X509_pop_free(s, X509_free); }
inline void freeX509StackView(STACK_OF(X509) * s) { sk_X509_free(s); }
inline void freeOpenSslMemory(unsigned char* p) { OPENSSL_free(p); }

// A BIO with whatever is pushed onto it: the whole chain goes (BIO_free would leave the rest).
using BioPtr = OpenSslPtr<BIO, BIO_free_all>;
using BioMethodPtr = OpenSslPtr<BIO_METHOD, BIO_meth_free>;
using SslCtxPtr = OpenSslPtr<SSL_CTX, SSL_CTX_free>;
using SslPtr = OpenSslPtr<SSL, SSL_free>;
using X509Ptr = OpenSslPtr<X509, X509_free>;
using X509StorePtr = OpenSslPtr<X509_STORE, X509_STORE_free>;
using X509StoreCtxPtr = OpenSslPtr<X509_STORE_CTX, X509_STORE_CTX_free>;
// A stack that owns its certificates.
using X509StackPtr = OpenSslPtr<STACK_OF(X509), freeX509Stack>;
// A stack whose certificates belong to someone else (PKCS7_get0_signers, CMS_get0_signers).
using X509StackViewPtr = OpenSslPtr<STACK_OF(X509), freeX509StackView>;
using X509AlgorPtr = OpenSslPtr<X509_ALGOR, X509_ALGOR_free>;
using ExtendedKeyUsagePtr = OpenSslPtr<EXTENDED_KEY_USAGE, EXTENDED_KEY_USAGE_free>;
using Pkcs7Ptr = OpenSslPtr<PKCS7, PKCS7_free>;
using CmsPtr = OpenSslPtr<CMS_ContentInfo, CMS_ContentInfo_free>;
using TstInfoPtr = OpenSslPtr<TS_TST_INFO, TS_TST_INFO_free>;
using TsMsgImprintPtr = OpenSslPtr<TS_MSG_IMPRINT, TS_MSG_IMPRINT_free>;
using Asn1ObjectPtr = OpenSslPtr<ASN1_OBJECT, ASN1_OBJECT_free>;
using Asn1IntegerPtr = OpenSslPtr<ASN1_INTEGER, ASN1_INTEGER_free>;
using Asn1TimePtr = OpenSslPtr<ASN1_TIME, ASN1_TIME_free>;
using Asn1GeneralizedTimePtr = OpenSslPtr<ASN1_GENERALIZEDTIME, ASN1_GENERALIZEDTIME_free>;
using EvpPkeyPtr = OpenSslPtr<EVP_PKEY, EVP_PKEY_free>;
using MdCtxPtr = OpenSslPtr<EVP_MD_CTX, EVP_MD_CTX_free>;
// Bytes OpenSSL allocated for the caller (i2d_* with a null buffer).
using OpenSslBytesPtr = OpenSslPtr<unsigned char, freeOpenSslMemory>;

}  // namespace pelmora
