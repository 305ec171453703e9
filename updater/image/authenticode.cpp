#include "image/authenticode.h"

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pkcs7.h>
#include <openssl/ts.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <climits>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "base/byteio.h"
#include "system/bytepipe.h"
#include "base/opensslptr.h"
#include "base/pem.h"
#include "image/imagereader.h"
#include "image/pe.h"
#include "system/readonlyfile.h"

namespace pelmora {
namespace {

using Bytes = std::span<const std::uint8_t>;

// ---- Limits on what the input controls ------------------------------------------------------

// What the image hash may hold of the download while its thread catches up.
constexpr std::size_t kHashQueue = std::size_t{4} << 20;
// What a digest over the file reads at a time: the file is never held whole.
constexpr std::size_t kHashBlockSize = std::size_t{1} << 20;
// Nested signatures looked at after a failing primary one; signtool writes one per digest.
constexpr std::size_t kMaxNestedSignatures = 8;
// The format has 32-bit lengths; OpenSSL's d2i functions take a long.
constexpr std::size_t kMaxDerLength = 0x7fffffff;
// How far a timestamp's genTime may lie after the check's own clock. A later time would move
// the chain check into the future (a leaf not yet valid); a day allows for a slow clock.
constexpr std::time_t kMaxTimestampAhead = 24 * 60 * 60;
// OpenSSL's authentication security level 2 (112 bits): RSA and DSA keys of at least 2048
// bits, EC keys of at least 224, and no certificate below the anchor signed with MD5 or SHA-1.
constexpr int kAuthSecurityLevel = 2;

// ---- Object identifiers ---------------------------------------------------------------------

// The Microsoft identifiers have no NID in OpenSSL: two of them would both be NID_undef, so
// they are compared as objects, never by NID.
struct Oids {
  Asn1ObjectPtr spcIndirectData{OBJ_txt2obj("1.3.6.1.4.1.311.2.1.4", 1)};
  Asn1ObjectPtr spcPeImageData{OBJ_txt2obj("1.3.6.1.4.1.311.2.1.15", 1)};
  Asn1ObjectPtr nestedSignature{OBJ_txt2obj("1.3.6.1.4.1.311.2.4.1", 1)};
  Asn1ObjectPtr rfc3161Timestamp{OBJ_txt2obj("1.3.6.1.4.1.311.3.3.1", 1)};

  bool ok() const {
    return spcIndirectData && spcPeImageData && nestedSignature && rfc3161Timestamp;
  }
};

bool sameObject(const ASN1_OBJECT* a, const ASN1_OBJECT* b) {
  return a != nullptr && b != nullptr && OBJ_cmp(a, b) == 0;
}

// The image digest, the signer's digest and the timestamp imprint must all be one of these:
// SHA-1 collisions are practical, so SHA-1 (and anything older) fails.
const EVP_MD* strongDigest(const ASN1_OBJECT* algorithm) {
  if (algorithm == nullptr) return nullptr;
  switch (OBJ_obj2nid(algorithm)) {
    case NID_sha256:
      return EVP_sha256();
    case NID_sha384:
      return EVP_sha384();
    case NID_sha512:
      return EVP_sha512();
    default:
      return nullptr;
  }
}

// ---- A minimal DER reader for SpcIndirectDataContent ----------------------------------------

struct DerElement {
  std::uint8_t tag = 0;
  Bytes whole;    // tag, length and contents
  Bytes content;  // contents only
};

// Reads the one DER element at the start of `in`: a single-byte tag and a definite length.
std::optional<DerElement> readDer(Bytes in) {
  if (in.size() < 2) return std::nullopt;
  const std::uint8_t tag = in[0];
  if ((tag & 0x1f) == 0x1f) return std::nullopt;  // multi-byte tags don't occur here
  std::uint64_t length = in[1];
  std::size_t header = 2;
  if (length & 0x80) {
    const std::size_t count = length & 0x7f;
    if (count == 0 || count > 4) return std::nullopt;  // indefinite or absurd length
    if (in.size() < 2 + count) return std::nullopt;
    length = 0;
    for (std::size_t i = 0; i < count; ++i) length = (length << 8) | in[2 + i];
    header += count;
  }
  if (!inBounds(in.size(), header, length)) return std::nullopt;
  const auto total = static_cast<std::size_t>(header + length);
  return DerElement{tag, in.first(total), in.subspan(header, static_cast<std::size_t>(length))};
}

constexpr std::uint8_t kDerSequence = 0x30;
constexpr std::uint8_t kDerOctetString = 0x04;
constexpr std::uint8_t kDerObject = 0x06;

Asn1ObjectPtr parseObject(const DerElement& e) {
  if (e.tag != kDerObject || e.whole.size() > kMaxDerLength) return nullptr;
  const unsigned char* p = e.whole.data();
  Asn1ObjectPtr object(d2i_ASN1_OBJECT(nullptr, &p, static_cast<long>(e.whole.size())));
  if (object && p != e.whole.data() + e.whole.size()) return nullptr;
  return object;
}

// Authenticode's SpcIndirectDataContent:
//   SEQUENCE { data SEQUENCE { type OID, value ANY OPTIONAL },
//              messageDigest DigestInfo SEQUENCE { AlgorithmIdentifier, digest OCTET STRING } }
struct IndirectData {
  Asn1ObjectPtr dataType;
  Asn1ObjectPtr digestAlgorithm;
  Bytes digest;
};

std::optional<IndirectData> parseIndirectData(Bytes der) {
  const auto outer = readDer(der);
  if (!outer || outer->tag != kDerSequence || outer->whole.size() != der.size())
    return std::nullopt;
  const auto data = readDer(outer->content);
  if (!data || data->tag != kDerSequence) return std::nullopt;
  const auto type = readDer(data->content);
  if (!type) return std::nullopt;
  const auto digestInfo = readDer(outer->content.subspan(data->whole.size()));
  if (!digestInfo || digestInfo->tag != kDerSequence ||
      data->whole.size() + digestInfo->whole.size() != outer->content.size())
    return std::nullopt;
  const auto algorithm = readDer(digestInfo->content);
  if (!algorithm || algorithm->tag != kDerSequence) return std::nullopt;
  const auto algorithmOid = readDer(algorithm->content);
  if (!algorithmOid) return std::nullopt;
  const auto digest = readDer(digestInfo->content.subspan(algorithm->whole.size()));
  if (!digest || digest->tag != kDerOctetString ||
      algorithm->whole.size() + digest->whole.size() != digestInfo->content.size())
    return std::nullopt;

  IndirectData result{parseObject(*type), parseObject(*algorithmOid), digest->content};
  if (!result.dataType || !result.digestAlgorithm) return std::nullopt;
  return result;
}

// ---- The image: certificate table and hashed regions ---------------------------------------

constexpr std::uint16_t kWinCertRevision2 = 0x0200;
constexpr std::uint16_t kWinCertTypePkcsSignedData = 0x0002;
constexpr std::size_t kWinCertHeaderSize = 8;

constexpr std::uint64_t alignUp8(std::uint64_t v) { return (v + 7) & ~std::uint64_t{7}; }

// Where the certificate table lies, as far as the headers tell.
struct TablePlace {
  SignatureCheck status = SignatureCheck::Ok;
  std::uint32_t offset = 0;  // a file offset, not an RVA
  std::uint32_t size = 0;
};

// Checks the security directory entry: everything that can be told before the table's bytes
// or the file's size are known. The size bound comes first, so a larger table is never read.
TablePlace placeTable(const PeLayout& layout) {
  if (layout.directories.size() <= kPeSecurityDirectory) return {SignatureCheck::Unsigned};
  const PeDataDirectory dir = layout.directories[kPeSecurityDirectory];
  if (dir.size == 0) return {SignatureCheck::Unsigned};
  if (dir.size > kMaxCertificateTableSize) return {SignatureCheck::CertificateTableTooLarge};
  if (dir.address % 8 != 0 || dir.address < layout.sizeOfHeaders || dir.size < kWinCertHeaderSize)
    return {SignatureCheck::BadCertificateTable};
  return {SignatureCheck::Ok, dir.address, dir.size};
}

// The table must end the file: bytes after it are covered by no hash and no signature.
bool tableEndsFile(const TablePlace& place, std::uint64_t fileSize) {
  return std::uint64_t{place.offset} + place.size == fileSize;
}

bool allZero(Bytes b) {
  return std::all_of(b.begin(), b.end(), [](std::uint8_t c) { return c == 0; });
}

struct TableEntry {
  SignatureCheck status = SignatureCheck::Ok;
  Bytes signature{};  // the DER PKCS#7 SignedData of the table's single entry
};

// Finds the one WIN_CERTIFICATE entry in the table's bytes. Everything in the table that is not
// the DER signature itself or at most 7 zero bytes of alignment padding fails, since no
// signature covers the table (MS13-098 / CVE-2013-3900); that includes a second entry.
TableEntry parseTable(Bytes table) {
  const auto length = readU32(table, 0);
  const auto revision = readU16(table, 4);
  const auto type = readU16(table, 6);
  if (!length || !revision || !type || *length < kWinCertHeaderSize || *length > table.size() ||
      *revision != kWinCertRevision2 || *type != kWinCertTypePkcsSignedData)
    return {SignatureCheck::BadCertificateTable};

  const Bytes entry = table.subspan(kWinCertHeaderSize, *length - kWinCertHeaderSize);
  const auto der = readDer(entry);
  if (!der || der->tag != kDerSequence) return {SignatureCheck::BadSignature};
  const std::uint64_t derEnd = kWinCertHeaderSize + der->whole.size();
  if (alignUp8(derEnd) != table.size() || !allZero(table.subspan(static_cast<std::size_t>(derEnd))))
    return {SignatureCheck::BadCertificateTable};
  return {SignatureCheck::Ok, der->whole};
}

struct ByteRange {
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
};

// The file ranges the Authenticode image hash covers, in file order: the headers without
// CheckSum and the security directory entry, each section's raw data by file position, then the
// rest up to the certificate table. Nothing when the sections leave bytes out or overlap.
std::optional<std::vector<ByteRange>> hashedRanges(const PeLayout& layout,
                                                   std::uint64_t tableOffset) {
  const auto security = layout.securityEntryOffset();
  if (!security) return std::nullopt;
  const std::uint64_t checksum = layout.checksumOffset;
  const std::uint64_t headers = layout.sizeOfHeaders;
  if (checksum + 4 > *security || *security + 8 > headers || headers > tableOffset)
    return std::nullopt;

  std::vector<ByteRange> ranges;
  ranges.push_back({0, checksum});
  ranges.push_back({checksum + 4, *security - checksum - 4});
  ranges.push_back({*security + 8, headers - *security - 8});

  std::vector<PeSection> sections;
  for (const PeSection& s : layout.sections)
    if (s.rawSize != 0) sections.push_back(s);
  std::sort(sections.begin(), sections.end(),
            [](const PeSection& a, const PeSection& b) { return a.rawOffset < b.rawOffset; });
  std::uint64_t position = headers;
  for (const PeSection& s : sections) {
    // Each section must start exactly where the previous part ended: a gap would be bytes
    // that no hash covers, an overlap would hash bytes twice.
    if (s.rawOffset != position) return std::nullopt;
    const std::uint64_t end = position + s.rawSize;
    if (end > tableOffset) return std::nullopt;
    ranges.push_back({position, s.rawSize});
    position = end;
  }
  ranges.push_back({position, tableOffset - position});
  return ranges;
}

// The digest of `ranges` of `file`, read a block at a time; nothing when one lies outside it or
// can't be read.
std::optional<std::vector<std::uint8_t>> digestOf(const EVP_MD* md, const ImageReader& file,
                                                  const std::vector<ByteRange>& ranges) {
  MdCtxPtr ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), md, nullptr) != 1) return std::nullopt;
  std::vector<std::uint8_t> block(kHashBlockSize);
  for (const ByteRange& r : ranges) {
    for (std::uint64_t done = 0; done < r.length;) {
      const auto length = static_cast<std::size_t>(std::min<std::uint64_t>(r.length - done, block.size()));
      const std::span<std::uint8_t> piece(block.data(), length);
      if (!file.read(r.offset + done, piece) ||
          EVP_DigestUpdate(ctx.get(), piece.data(), piece.size()) != 1)
        return std::nullopt;
      done += length;
    }
  }
  std::vector<std::uint8_t> out(EVP_MAX_MD_SIZE);
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(ctx.get(), out.data(), &length) != 1) return std::nullopt;
  out.resize(length);
  return out;
}

bool equalBytes(Bytes a, const unsigned char* b, std::size_t bLength) {
  return a.size() == bLength && (bLength == 0 || std::memcmp(a.data(), b, bLength) == 0);
}

// ---- Certificates ---------------------------------------------------------------------------

// Loads every certificate of the PEM text; nothing when it holds none, too many or a broken one.
X509StorePtr loadAnchors(const std::string& pem) {
  X509StorePtr store(X509_STORE_new());
  if (!store || addPemCertificates(store.get(), pem) < 0) return nullptr;
  // Only these certificates: the store has no lookup methods, so no system store and no
  // default paths. A maker may pin an intermediate, so the anchor needn't be self-signed.
  if (X509_STORE_set_flags(store.get(), X509_V_FLAG_PARTIAL_CHAIN) != 1) return nullptr;
  return store;
}

enum class Usage { CodeSigning, TimeStamping };

// RFC 3161 section 2.3: a TSA's certificate has exactly one extended key usage, time stamping,
// marked critical. OpenSSL's timestamp purpose checks the criticality, the key usage and that
// no other usage it knows is present; the count also catches usages it has no flag for.
bool isTimeStampingAuthority(X509* cert) {
  const int purpose = X509_check_purpose(cert, X509_PURPOSE_TIMESTAMP_SIGN, 0);
  int critical = 0;
  const ExtendedKeyUsagePtr eku(static_cast<EXTENDED_KEY_USAGE*>(
      X509_get_ext_d2i(cert, NID_ext_key_usage, &critical, nullptr)));
  ERR_clear_error();
  return purpose == 1 && eku && critical == 1 && sk_ASN1_OBJECT_num(eku.get()) == 1 &&
         OBJ_obj2nid(sk_ASN1_OBJECT_value(eku.get(), 0)) == NID_time_stamp;
}

// Windows' rule for a CA in the chain: one that carries the extended key usage extension may
// only issue for the usages it lists (anyExtendedKeyUsage lists all of them).
bool caAllows(X509* ca, Usage usage) {
  if ((X509_get_extension_flags(ca) & EXFLAG_XKUSAGE) == 0) return true;
  const std::uint32_t wanted = usage == Usage::CodeSigning ? XKU_CODE_SIGN : XKU_TIMESTAMP;
  return (X509_get_extended_key_usage(ca) & (wanted | XKU_ANYEKU)) != 0;
}

bool isWeaknessError(int error) {
  return error == X509_V_ERR_EE_KEY_TOO_SMALL || error == X509_V_ERR_CA_KEY_TOO_SMALL ||
         error == X509_V_ERR_CA_MD_TOO_WEAK;
}

// Checks that `cert` chains to the anchors at `when`, with `untrusted` as intermediates, with
// strong keys and certificate signatures, is an end entity with `usage`, and that every CA
// above it allows `usage`. Where the chain fails, `chainError` (when given) gets OpenSSL's word.
SignatureCheck checkCertificate(X509_STORE* anchors, X509* cert, STACK_OF(X509) * untrusted,
                                std::time_t when, Usage usage, std::string* chainError = nullptr) {
  X509StoreCtxPtr ctx(X509_STORE_CTX_new());
  if (!ctx || X509_STORE_CTX_init(ctx.get(), anchors, cert, untrusted) != 1)
    return SignatureCheck::UntrustedChain;
  X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx.get());
  if (param == nullptr) return SignatureCheck::UntrustedChain;
  X509_VERIFY_PARAM_set_time(param, when);
  X509_VERIFY_PARAM_set_auth_level(param, kAuthSecurityLevel);
  const int verified = X509_verify_cert(ctx.get());
  const int error = X509_STORE_CTX_get_error(ctx.get());
  ERR_clear_error();
  if (verified != 1) {
    if (chainError != nullptr) *chainError = X509_verify_cert_error_string(error);
    return isWeaknessError(error) ? SignatureCheck::WeakCertificate
                                  : SignatureCheck::UntrustedChain;
  }

  // Without the extension OpenSSL reports every usage as allowed, so its presence comes first.
  // OpenSSL accepts a CA as the chain's end entity; a signer that can issue certificates is
  // not one we sign with, so it fails too.
  const std::uint32_t flags = X509_get_extension_flags(cert);
  if ((flags & EXFLAG_INVALID) || (flags & EXFLAG_CA) || !(flags & EXFLAG_XKUSAGE))
    return SignatureCheck::NoCodeSigningUsage;
  if (usage == Usage::CodeSigning) {
    if (!(X509_get_extended_key_usage(cert) & XKU_CODE_SIGN))
      return SignatureCheck::NoCodeSigningUsage;
    // Without a key usage extension this is all bits; with one, signing must be among them.
    if (!(X509_get_key_usage(cert) & KU_DIGITAL_SIGNATURE))
      return SignatureCheck::NoCodeSigningUsage;
  } else if (!isTimeStampingAuthority(cert)) {
    return SignatureCheck::NoCodeSigningUsage;
  }

  const STACK_OF(X509)* chain = X509_STORE_CTX_get0_chain(ctx.get());
  const int length = chain != nullptr ? sk_X509_num(chain) : 0;
  if (length < 1) return SignatureCheck::UntrustedChain;
  for (int i = 1; i < length; ++i)
    if (!caAllows(sk_X509_value(chain, i), usage)) return SignatureCheck::NoCodeSigningUsage;
  return SignatureCheck::Ok;
}

// True when the subject holds exactly one common name and it equals `expected` byte for byte.
bool commonNameIs(X509* cert, const std::string& expected) {
  const X509_NAME* subject = X509_get_subject_name(cert);
  if (subject == nullptr) return false;
  const int index = X509_NAME_get_index_by_NID(subject, NID_commonName, -1);
  if (index < 0 || X509_NAME_get_index_by_NID(subject, NID_commonName, index) >= 0) return false;
  const X509_NAME_ENTRY* entry = X509_NAME_get_entry(subject, index);
  const ASN1_STRING* value = entry != nullptr ? X509_NAME_ENTRY_get_data(entry) : nullptr;
  if (value == nullptr) return false;
  unsigned char* utf8 = nullptr;
  const int length = ASN1_STRING_to_UTF8(&utf8, value);
  if (length < 0) return false;
  const bool same = static_cast<std::size_t>(length) == expected.size() &&
                    std::memcmp(utf8, expected.data(), expected.size()) == 0;
  OPENSSL_free(utf8);
  return same;
}

std::optional<std::time_t> toTimeT(const ASN1_TIME* t) {
  Asn1TimePtr epoch(ASN1_TIME_set(nullptr, 0));
  int days = 0;
  int seconds = 0;
  if (!epoch || t == nullptr || ASN1_TIME_diff(&days, &seconds, epoch.get(), t) != 1)
    return std::nullopt;
  return static_cast<std::time_t>(days) * 86400 + seconds;
}

// True when `t` lies more than kMaxTimestampAhead after `now`; the unsigned difference is
// exact for any two times once t > now.
bool tooFarAhead(std::time_t t, std::time_t now) {
  return t > now && static_cast<std::uint64_t>(t) - static_cast<std::uint64_t>(now) >
                        static_cast<std::uint64_t>(kMaxTimestampAhead);
}

// The values of the unsigned attribute `type`; reading them is the caller's decision.
std::vector<const ASN1_TYPE*> unsignedValues(PKCS7_SIGNER_INFO* si, const ASN1_OBJECT* type) {
  std::vector<const ASN1_TYPE*> values;
  const STACK_OF(X509_ATTRIBUTE)* attributes = si->unauth_attr;
  const int count = attributes != nullptr ? sk_X509_ATTRIBUTE_num(attributes) : 0;
  for (int i = 0; i < count; ++i) {
    X509_ATTRIBUTE* attribute = sk_X509_ATTRIBUTE_value(attributes, i);
    if (attribute == nullptr || !sameObject(X509_ATTRIBUTE_get0_object(attribute), type)) continue;
    const int n = X509_ATTRIBUTE_count(attribute);
    for (int j = 0; j < n; ++j) values.push_back(X509_ATTRIBUTE_get0_type(attribute, j));
  }
  return values;
}

Bytes sequenceBytes(const ASN1_TYPE* value) {
  if (value == nullptr || value->type != V_ASN1_SEQUENCE || value->value.sequence == nullptr ||
      value->value.sequence->length <= 0)
    return {};
  return {value->value.sequence->data, static_cast<std::size_t>(value->value.sequence->length)};
}

// ---- The check ------------------------------------------------------------------------------

// Where the image digest comes from: the SHA-256 digest taken as the bytes passed, when the
// stream took one, and otherwise (or for SHA-384/512) the file itself, when it is at hand.
struct ImageSource {
  std::vector<ByteRange> ranges;  // what the hash covers
  const ImageReader* file;        // the whole file, or null when not at hand
  std::optional<std::vector<std::uint8_t>> streamedSha256;
};

class Verifier {
 public:
  // `detail` (when given) learns of the primary signature's signer.
  Verifier(ImageSource source, X509_STORE* anchors, const TrustSettings& trust, std::time_t now,
           const Oids& oids, SignatureDetail* detail)
      : source_(std::move(source)),
        anchors_(anchors),
        trust_(trust),
        now_(now),
        oids_(oids),
        detail_(detail) {}

  // Checks the primary signature, then (only if it fails) each nested one on its own.
  SignatureCheck checkWithNested(Bytes der) {
    Pkcs7Ptr p7 = parsePkcs7(der);
    if (!p7) return SignatureCheck::BadSignature;
    primary_ = true;
    const SignatureCheck primary = check(p7.get());
    primary_ = false;
    if (primary == SignatureCheck::Ok) return primary;
    PKCS7_SIGNER_INFO* si = onlySigner(p7.get());
    if (si == nullptr) return primary;
    const auto nested = unsignedValues(si, oids_.nestedSignature.get());
    for (std::size_t i = 0; i < nested.size() && i < kMaxNestedSignatures; ++i) {
      Pkcs7Ptr inner = parsePkcs7(sequenceBytes(nested[i]));
      if (inner && check(inner.get()) == SignatureCheck::Ok) return SignatureCheck::Ok;
    }
    return primary;
  }

 private:
  static Pkcs7Ptr parsePkcs7(Bytes der) {
    if (der.empty() || der.size() > kMaxDerLength) return nullptr;
    const unsigned char* p = der.data();
    Pkcs7Ptr p7(d2i_PKCS7(nullptr, &p, static_cast<long>(der.size())));
    if (!p7 || p != der.data() + der.size()) return nullptr;
    return p7;
  }

  static PKCS7_SIGNER_INFO* onlySigner(PKCS7* p7) {
    if (PKCS7_type_is_signed(p7) == 0 || p7->d.sign == nullptr) return nullptr;
    STACK_OF(PKCS7_SIGNER_INFO)* signers = PKCS7_get_signer_info(p7);
    if (signers == nullptr || sk_PKCS7_SIGNER_INFO_num(signers) != 1) return nullptr;
    return sk_PKCS7_SIGNER_INFO_value(signers, 0);
  }

  const std::vector<std::uint8_t>* imageDigest(const EVP_MD* md) {
    const int nid = EVP_MD_get_type(md);
    auto it = digests_.find(nid);
    if (it == digests_.end()) {
      std::optional<std::vector<std::uint8_t>> digest;
      if (nid == NID_sha256 && source_.streamedSha256) {
        digest = source_.streamedSha256;
      } else if (source_.file != nullptr) {
        digest = digestOf(md, *source_.file, source_.ranges);
      }
      if (!digest) return nullptr;
      it = digests_.emplace(nid, std::move(*digest)).first;
    }
    return &it->second;
  }

  // Every check on one signature; the first failure is the result.
  SignatureCheck check(PKCS7* p7) {
    PKCS7_SIGNER_INFO* si = onlySigner(p7);
    if (si == nullptr) return SignatureCheck::BadSignature;
    PKCS7* contents = p7->d.sign->contents;
    if (contents == nullptr || !sameObject(contents->type, oids_.spcIndirectData.get()))
      return SignatureCheck::BadSignature;
    const Bytes content = sequenceBytes(contents->d.other);
    const auto indirect = parseIndirectData(content);
    if (!indirect || !sameObject(indirect->dataType.get(), oids_.spcPeImageData.get()))
      return SignatureCheck::BadSignature;

    const EVP_MD* md = strongDigest(indirect->digestAlgorithm.get());
    X509_ALGOR* signerDigest = nullptr;
    PKCS7_SIGNER_INFO_get0_algs(si, nullptr, &signerDigest, nullptr);
    const ASN1_OBJECT* signerDigestOid = nullptr;
    if (signerDigest != nullptr) X509_ALGOR_get0(&signerDigestOid, nullptr, nullptr, signerDigest);
    if (md == nullptr || strongDigest(signerDigestOid) == nullptr)
      return SignatureCheck::WeakDigest;
    // Every algorithm of the SignedData's digestAlgorithms set, too: PKCS7_verify digests the
    // content with each, and in OpenSSL 3.0 leaks a buffer when one is unknown.
    const STACK_OF(X509_ALGOR)* digestAlgorithms = p7->d.sign->md_algs;
    const int algorithmCount =
        digestAlgorithms != nullptr ? sk_X509_ALGOR_num(digestAlgorithms) : 0;
    if (algorithmCount <= 0) return SignatureCheck::BadSignature;
    for (int i = 0; i < algorithmCount; ++i) {
      const ASN1_OBJECT* oid = nullptr;
      X509_ALGOR_get0(&oid, nullptr, nullptr, sk_X509_ALGOR_value(digestAlgorithms, i));
      if (strongDigest(oid) == nullptr) return SignatureCheck::WeakDigest;
    }
    const int mdSize = EVP_MD_get_size(md);
    if (mdSize <= 0 || indirect->digest.size() != static_cast<std::size_t>(mdSize))
      return SignatureCheck::BadSignature;
    const auto* computed = imageDigest(md);
    if (computed == nullptr) return SignatureCheck::HashMismatch;
    if (!equalBytes(indirect->digest, computed->data(), computed->size()))
      return SignatureCheck::HashMismatch;

    if (const SignatureCheck s = checkSignedAttributes(p7, si, content); s != SignatureCheck::Ok)
      return s;

    X509StackViewPtr signers(PKCS7_get0_signers(p7, nullptr, 0));
    ERR_clear_error();
    if (!signers || sk_X509_num(signers.get()) != 1) return SignatureCheck::BadSignature;
    X509* leaf = sk_X509_value(signers.get(), 0);
    SignatureDetail* detail = primary_ ? detail_ : nullptr;
    if (detail != nullptr) detail->signer = certificateSubject(leaf);

    // An RFC 3161 token that verifies moves the validity check to its time; one that is
    // present but fails is a failure, never a fallback to now. signingTime is never trusted.
    std::time_t when = now_;
    const auto tokens = unsignedValues(si, oids_.rfc3161Timestamp.get());
    if (tokens.size() > 1) return SignatureCheck::BadTimestamp;
    if (tokens.size() == 1) {
      const auto stamped = verifyTimestamp(tokens[0], si, leaf);
      if (!stamped) return SignatureCheck::BadTimestamp;
      when = *stamped;
    }

    const SignatureCheck chain =
        checkCertificate(anchors_, leaf, p7->d.sign->cert, when, Usage::CodeSigning,
                         detail != nullptr ? &detail->chainError : nullptr);
    if (chain != SignatureCheck::Ok) return chain;
    if (!commonNameIs(leaf, trust_.publisherName)) return SignatureCheck::WrongPublisher;
    return SignatureCheck::Ok;
  }

  // The signature over the signed attributes, whose messageDigest must be the hash of the
  // SpcIndirectDataContent value without its outer tag and length.
  SignatureCheck checkSignedAttributes(PKCS7* p7, PKCS7_SIGNER_INFO* si, Bytes content) {
    if (PKCS7_get_signed_attributes(si) == nullptr ||
        sk_X509_ATTRIBUTE_num(PKCS7_get_signed_attributes(si)) <= 0)
      return SignatureCheck::BadSignature;
    ASN1_TYPE* contentType = PKCS7_get_signed_attribute(si, NID_pkcs9_contentType);
    if (contentType == nullptr || contentType->type != V_ASN1_OBJECT ||
        !sameObject(contentType->value.object, oids_.spcIndirectData.get()))
      return SignatureCheck::BadSignature;
    if (PKCS7_digest_from_attributes(PKCS7_get_signed_attributes(si)) == nullptr)
      return SignatureCheck::BadSignature;

    const auto outer = readDer(content);
    if (!outer || outer->content.size() > INT_MAX) return SignatureCheck::BadSignature;
    BioPtr data(BIO_new_mem_buf(outer->content.data(), static_cast<int>(outer->content.size())));
    if (!data) return SignatureCheck::BadSignature;
    // NOVERIFY: the chain is checked below with our own store, time and usage; PKCS7_verify's
    // own chain check would use the S/MIME purpose, which rejects code-signing chains.
    const int ok =
        PKCS7_verify(p7, nullptr, nullptr, data.get(), nullptr, PKCS7_NOVERIFY | PKCS7_BINARY);
    ERR_clear_error();
    return ok == 1 ? SignatureCheck::Ok : SignatureCheck::BadSignature;
  }

  // Verifies Microsoft's RFC 3161 countersignature (a CMS SignedData over a TSTInfo) for the
  // signer `si` with certificate `leaf`; its genTime when it holds.
  std::optional<std::time_t> verifyTimestamp(const ASN1_TYPE* value, PKCS7_SIGNER_INFO* si,
                                             X509* leaf) {
    const Bytes der = sequenceBytes(value);
    if (der.empty() || der.size() > kMaxDerLength) return std::nullopt;
    const unsigned char* p = der.data();
    CmsPtr cms(d2i_CMS_ContentInfo(nullptr, &p, static_cast<long>(der.size())));
    if (!cms || p != der.data() + der.size()) return std::nullopt;
    if (OBJ_obj2nid(CMS_get0_type(cms.get())) != NID_pkcs7_signed ||
        OBJ_obj2nid(CMS_get0_eContentType(cms.get())) != NID_id_smime_ct_TSTInfo)
      return std::nullopt;
    STACK_OF(CMS_SignerInfo)* signerInfos = CMS_get0_SignerInfos(cms.get());
    if (signerInfos == nullptr || sk_CMS_SignerInfo_num(signerInfos) != 1) return std::nullopt;
    X509_ALGOR* tsaDigest = nullptr;
    CMS_SignerInfo_get0_algs(sk_CMS_SignerInfo_value(signerInfos, 0), nullptr, nullptr, &tsaDigest,
                             nullptr);
    const ASN1_OBJECT* tsaDigestOid = nullptr;
    if (tsaDigest != nullptr) X509_ALGOR_get0(&tsaDigestOid, nullptr, nullptr, tsaDigest);
    if (strongDigest(tsaDigestOid) == nullptr) return std::nullopt;

    // The TSA's chain is checked below, at genTime, against our anchors only.
    const int verified = CMS_verify(cms.get(), nullptr, nullptr, nullptr, nullptr,
                                    CMS_NO_SIGNER_CERT_VERIFY | CMS_BINARY);
    ERR_clear_error();
    if (verified != 1) return std::nullopt;

    ASN1_OCTET_STRING** eContent = CMS_get0_content(cms.get());
    if (eContent == nullptr || *eContent == nullptr || (*eContent)->length <= 0)
      return std::nullopt;
    const unsigned char* q = (*eContent)->data;
    TstInfoPtr tst(d2i_TS_TST_INFO(nullptr, &q, (*eContent)->length));
    if (!tst || q != (*eContent)->data + (*eContent)->length) return std::nullopt;

    // The imprint covers the signer's signature value (its encryptedDigest).
    TS_MSG_IMPRINT* imprint = TS_TST_INFO_get_msg_imprint(tst.get());
    if (imprint == nullptr) return std::nullopt;
    X509_ALGOR* imprintAlgorithm = TS_MSG_IMPRINT_get_algo(imprint);
    const ASN1_OBJECT* imprintOid = nullptr;
    if (imprintAlgorithm != nullptr)
      X509_ALGOR_get0(&imprintOid, nullptr, nullptr, imprintAlgorithm);
    const EVP_MD* md = strongDigest(imprintOid);
    ASN1_OCTET_STRING* message = TS_MSG_IMPRINT_get_msg(imprint);
    if (md == nullptr || message == nullptr || si->enc_digest == nullptr ||
        si->enc_digest->length <= 0)
      return std::nullopt;
    const Bytes signature(si->enc_digest->data, static_cast<std::size_t>(si->enc_digest->length));
    const auto expected = digestOf(md, ImageReader(signature), {{0, signature.size()}});
    if (!expected || message->length < 0 ||
        !equalBytes(*expected, message->data, static_cast<std::size_t>(message->length)))
      return std::nullopt;

    const auto genTime = toTimeT(TS_TST_INFO_get_time(tst.get()));
    if (!genTime || tooFarAhead(*genTime, now_)) return std::nullopt;
    X509StackViewPtr tsaSigners(CMS_get0_signers(cms.get()));
    X509StackPtr embedded(CMS_get1_certs(cms.get()));
    if (!tsaSigners || sk_X509_num(tsaSigners.get()) != 1) return std::nullopt;
    X509* tsa = sk_X509_value(tsaSigners.get(), 0);
    // A timestamp vouches for the time only when someone other than the signer made it: not
    // with the signer's certificate, nor with another certificate for the signer's key.
    const EVP_PKEY* tsaKey = X509_get0_pubkey(tsa);
    const EVP_PKEY* leafKey = X509_get0_pubkey(leaf);
    // EVP_PKEY_eq: 1 equal, 0 differ, -1 different key types, -2 can't tell (taken as equal).
    const int keyComparison =
        tsaKey != nullptr && leafKey != nullptr ? EVP_PKEY_eq(tsaKey, leafKey) : 1;
    const bool sameKey = keyComparison == 1 || keyComparison == -2;
    ERR_clear_error();
    if (X509_cmp(tsa, leaf) == 0 || sameKey) return std::nullopt;
    if (checkCertificate(anchors_, tsa, embedded.get(), *genTime, Usage::TimeStamping) !=
        SignatureCheck::Ok)
      return std::nullopt;
    return genTime;
  }

  ImageSource source_;
  X509_STORE* anchors_;
  const TrustSettings& trust_;
  std::time_t now_;
  const Oids& oids_;
  SignatureDetail* detail_;
  bool primary_ = false;  // the primary signature is being checked, not a nested one
  std::map<int, std::vector<std::uint8_t>> digests_;
};

// Everything once the table's place is known and its bytes are at hand: its entry, the layout
// of the hashed bytes against it, and the signatures. The whole-file check and the stream both
// end here, in this order, so that they give the same verdict.
SignatureCheck checkTable(const PeLayout& layout, const TablePlace& place, Bytes table,
                          const ImageReader* file,
                          std::optional<std::vector<std::uint8_t>> streamedSha256,
                          X509_STORE* anchors, const TrustSettings& trust, std::time_t now,
                          SignatureDetail* detail = nullptr) {
  const TableEntry entry = parseTable(table);
  if (entry.status != SignatureCheck::Ok) return entry.status;
  auto ranges = hashedRanges(layout, place.offset);
  if (!ranges) return SignatureCheck::HashMismatch;

  const Oids oids;
  if (!oids.ok()) return SignatureCheck::BadSignature;
  Verifier verifier({std::move(*ranges), file, std::move(streamedSha256)}, anchors, trust, now,
                    oids, detail);
  return verifier.checkWithNested(entry.signature);
}

}  // namespace

const char* describe(SignatureCheck result) {
  switch (result) {
    case SignatureCheck::Ok:
      return "signature verified";
    case SignatureCheck::NoTrustAnchor:
      return "no trust anchor or publisher configured";
    case SignatureCheck::NotPe:
      return "not a valid PE image";
    case SignatureCheck::Unsigned:
      return "the image is not signed";
    case SignatureCheck::BadCertificateTable:
      return "malformed or padded certificate table";
    case SignatureCheck::CertificateTableTooLarge:
      return "certificate table larger than 1 MiB";
    case SignatureCheck::BadSignature:
      return "malformed or invalid signature";
    case SignatureCheck::WeakDigest:
      return "digest algorithm is not SHA-256, SHA-384 or SHA-512";
    case SignatureCheck::HashMismatch:
      return "image hash does not match the signature";
    case SignatureCheck::UntrustedChain:
      return "signer does not chain to the trust anchor";
    case SignatureCheck::WeakCertificate:
      return "weak key or MD5/SHA-1 certificate signature in the chain";
    case SignatureCheck::NoCodeSigningUsage:
      return "signer certificate is not for code signing";
    case SignatureCheck::WrongPublisher:
      return "signed by another publisher";
    case SignatureCheck::BadTimestamp:
      return "timestamp does not verify";
    case SignatureCheck::ReadError:
      return "the file could not be read";
  }
  return "unknown result";
}

SignatureCheck verifyAuthenticode(const ImageReader& file, const TrustSettings& trust,
                                  std::time_t now) {
  X509StorePtr anchors = loadAnchors(trust.anchorPem);
  if (!anchors) return SignatureCheck::NoTrustAnchor;
  if (trust.publisherName.empty()) return SignatureCheck::NoTrustAnchor;

  const auto layout = parsePeHeaders(file);
  if (!layout) return SignatureCheck::NotPe;
  const TablePlace place = placeTable(*layout);
  if (place.status != SignatureCheck::Ok) return place.status;
  if (!tableEndsFile(place, file.size())) return SignatureCheck::BadCertificateTable;
  const auto table = file.bytes(place.offset, place.size);  // bounded by placeTable
  if (!table) return SignatureCheck::ReadError;
  return checkTable(*layout, place, *table, &file, std::nullopt, anchors.get(), trust, now);
}

SignatureCheck verifyAuthenticode(std::span<const std::uint8_t> image, const TrustSettings& trust,
                                  std::time_t now) {
  return verifyAuthenticode(ImageReader(image), trust, now);
}

SignatureCheck verifyFile(const std::filesystem::path& path, const TrustSettings& trust) {
  if (trust.anchorPem.empty() || trust.publisherName.empty()) return SignatureCheck::NoTrustAnchor;
  const ReadOnlyFile file(path);
  if (!file.ok()) return SignatureCheck::ReadError;
  return verifyAuthenticode(file.reader(), trust, std::time(nullptr));
}

// ---- The incremental check --------------------------------------------------------------

struct AuthenticodeStream::State {
  TrustSettings trust;
  X509StorePtr anchors;
  // The verdict once the bytes so far decide it whatever follows; Ok while they don't.
  SignatureCheck settled = SignatureCheck::Ok;
  bool finished = false;
  std::vector<std::uint8_t> headers;  // the file's start, until the layout parses
  std::optional<PeLayout> layout;
  TablePlace place;
  std::uint64_t received = 0;  // the file's bytes consumed, counted once the layout parses
  std::optional<std::vector<ByteRange>> ranges;  // nothing when the sections leave holes
  std::size_t nextRange = 0;                     // the first range not wholly hashed yet
  // The image hash, taken on a thread of its own; the pipe is null when nothing is hashed
  // (holes) or hashing failed. It goes before the context it feeds.
  MdCtxPtr sha256Context;
  std::unique_ptr<BytePipe> sha256;
  std::optional<std::vector<std::uint8_t>> digest;
  std::vector<std::uint8_t> table;
  SignatureDetail detail;

  bool canPass() const { return settled == SignatureCheck::Ok && (!layout || (ranges && sha256)); }

  // Fails closed from the start when the build has no anchor or no publisher.
  void refuseWithoutTrust() {
    if (!anchors || trust.publisherName.empty()) settled = SignatureCheck::NoTrustAnchor;
  }

  // Fixes, from the headers, what is hashed and where the table lies.
  void start() {
    place = placeTable(*layout);
    if (place.status != SignatureCheck::Ok) {
      settled = place.status;
      return;
    }
    ranges = hashedRanges(*layout, place.offset);
    if (ranges) {
      sha256Context.reset(EVP_MD_CTX_new());
      if (sha256Context && EVP_DigestInit_ex(sha256Context.get(), EVP_sha256(), nullptr) == 1) {
        EVP_MD_CTX* context = sha256Context.get();
        sha256 = std::make_unique<BytePipe>(
            [context](std::span<const std::uint8_t> bytes) {
              return EVP_DigestUpdate(context, bytes.data(), bytes.size()) == 1;
            },
            kHashQueue);
      }
    }
    table.reserve(place.size);
  }

  // Takes the next bytes once the layout is known: hashes what the ranges cover, keeps the table.
  void consume(Bytes bytes) {
    if (bytes.empty() || settled != SignatureCheck::Ok) return;
    const std::uint64_t begin = received;
    const std::uint64_t end = begin + bytes.size();
    received = end;
    if (sha256) hash(bytes, begin);
    const std::uint64_t tableEnd = std::uint64_t{place.offset} + place.size;
    if (end > place.offset && begin < tableEnd) {
      const std::uint64_t from = std::max<std::uint64_t>(begin, place.offset) - begin;
      const std::uint64_t to = std::min(end, tableEnd) - begin;
      table.insert(table.end(), bytes.begin() + static_cast<std::ptrdiff_t>(from),
                   bytes.begin() + static_cast<std::ptrdiff_t>(to));
    }
    if (end > tableEnd) {
      settled = SignatureCheck::BadCertificateTable;  // the table doesn't end the file
      table = {};
      sha256.reset();
    }
  }

  bool update(Bytes bytes);
  SignatureCheck finish(std::time_t now, const ImageReader* wholeFile);

  void hash(Bytes bytes, std::uint64_t begin) {
    const std::uint64_t end = begin + bytes.size();
    for (; nextRange < ranges->size(); ++nextRange) {
      const ByteRange& r = (*ranges)[nextRange];
      if (r.offset >= end) return;
      const std::uint64_t from = std::max(r.offset, begin);
      const std::uint64_t to = std::min(r.offset + r.length, end);
      if (to > from &&
          !sha256->push(bytes.subspan(static_cast<std::size_t>(from - begin),
                                      static_cast<std::size_t>(to - from)))) {
        sha256.reset();
        return;
      }
      if (r.offset + r.length > end) return;  // the range goes on in the next bytes
    }
  }
};

AuthenticodeStream::AuthenticodeStream(TrustSettings trust) : state_(std::make_unique<State>()) {
  state_->anchors = loadAnchors(trust.anchorPem);
  state_->trust = std::move(trust);
  state_->refuseWithoutTrust();
}

void AuthenticodeStream::restart() {
  auto fresh = std::make_unique<State>();
  fresh->trust = std::move(state_->trust);
  fresh->anchors = std::move(state_->anchors);
  fresh->refuseWithoutTrust();
  state_ = std::move(fresh);
}

AuthenticodeStream::~AuthenticodeStream() = default;

bool AuthenticodeStream::update(std::span<const std::uint8_t> bytes) {
  const bool pass = state_->update(bytes);
  // A refusal before the end: the verdict where the bytes settled it, else the hash that
  // can't be taken (sections with holes, a failed digest).
  if (!pass && !state_->finished && state_->detail.result == SignatureCheck::Ok)
    state_->detail.result =
        state_->settled != SignatureCheck::Ok ? state_->settled : SignatureCheck::HashMismatch;
  return pass;
}

bool AuthenticodeStream::State::update(Bytes bytes) {
  State& s = *this;
  if (s.finished || s.settled != SignatureCheck::Ok) return false;
  if (!s.layout) {
    // The layout parses from a prefix exactly when it parses from the whole first
    // kMaxPeHeadersSize bytes, and then to the same result: parsePe reads nothing beyond the
    // section table, and fails on a short input only for want of bytes.
    const Bytes head = bytes.first(std::min(bytes.size(), kMaxPeHeadersSize - s.headers.size()));
    s.headers.insert(s.headers.end(), head.begin(), head.end());
    bytes = bytes.subspan(head.size());
    s.layout = parsePe(s.headers);
    if (!s.layout) {
      if (s.headers.size() == kMaxPeHeadersSize) s.settled = SignatureCheck::NotPe;
      return s.canPass();
    }
    s.start();
    std::vector<std::uint8_t> buffered;
    buffered.swap(s.headers);
    s.consume(buffered);
  }
  s.consume(bytes);
  return s.canPass();
}

bool AuthenticodeStream::hasRoom(std::size_t bytes, std::chrono::milliseconds wait) const {
  return !state_->sha256 || state_->sha256->hasRoom(bytes, wait);
}

std::optional<std::uint64_t> AuthenticodeStream::expectedSize() const {
  const State& s = *state_;
  if (!s.layout || s.settled != SignatureCheck::Ok) return std::nullopt;
  return std::uint64_t{s.place.offset} + s.place.size;
}

SignatureCheck AuthenticodeStream::finish(std::time_t now, const ImageReader* wholeFile) {
  const SignatureCheck result = state_->finish(now, wholeFile);
  state_->detail.result = result;
  return result;
}

const SignatureDetail& AuthenticodeStream::detail() const { return state_->detail; }

SignatureCheck AuthenticodeStream::State::finish(std::time_t now, const ImageReader* wholeFile) {
  State& s = *this;
  s.finished = true;
  if (s.settled != SignatureCheck::Ok) return s.settled;
  if (!s.layout) return SignatureCheck::NotPe;
  if (!tableEndsFile(s.place, s.received)) return SignatureCheck::BadCertificateTable;
  if (s.sha256) {
    std::vector<std::uint8_t> out(EVP_MAX_MD_SIZE);
    unsigned int length = 0;
    if (s.sha256->drain() &&
        EVP_DigestFinal_ex(s.sha256Context.get(), out.data(), &length) == 1) {
      out.resize(length);
      s.digest = std::move(out);
    }
    s.sha256.reset();
  }
  // Another file than the one that passed can't stand in for it.
  const ImageReader* file = wholeFile != nullptr && wholeFile->size() == s.received ? wholeFile
                                                                                   : nullptr;
  return checkTable(*s.layout, s.place, s.table, file, s.digest, s.anchors.get(), s.trust, now,
                    &s.detail);
}

}  // namespace pelmora
