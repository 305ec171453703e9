/*
 * Creates a throwaway certificate hierarchy, signs PE images under it by running osslsigncode, and
 * splices extra unsigned attributes, such as timestamp tokens, into finished signatures. The
 * constructor has to succeed first, because signing picks its certificate chains and keys by file
 * name from what it wrote, and a failure leaves ok_ false so that signFile refuses to run. An
 * in-memory image goes through temporary files to osslsigncode; when the token is made here, the
 * result is then read back, its signature value is timestamped with OpenSSL, and the enclosing DER
 * and certificate table are rebuilt around the longer signature.
 */
#include "signing.h"

#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/pkcs7.h>
#include <openssl/ts.h>
#include <openssl/x509.h>

#include <memory>
#include <optional>

#include "base/byteio.h"
#include "base/opensslptr.h"
#include "files.h"
#include "image/pe.h"
#include "pewriter.h"

namespace pelmora::testing {
namespace {

// The certificates of the test PKI, by the extensions they carry.
constexpr const char* kExtensions = R"(
[ ext_root ]
basicConstraints = critical,CA:true
keyUsage = critical,keyCertSign,cRLSign
subjectKeyIdentifier = hash
[ ext_intermediate ]
basicConstraints = critical,CA:true,pathlen:0
keyUsage = critical,keyCertSign,cRLSign
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
[ ext_intermediate_serverauth ]
basicConstraints = critical,CA:true,pathlen:0
keyUsage = critical,keyCertSign,cRLSign
extendedKeyUsage = serverAuth
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
[ ext_intermediate_codesign ]
basicConstraints = critical,CA:true,pathlen:0
keyUsage = critical,keyCertSign,cRLSign
extendedKeyUsage = codeSigning
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
[ ext_codesign ]
basicConstraints = CA:false
keyUsage = critical,digitalSignature
extendedKeyUsage = codeSigning
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
[ ext_codesign_ca ]
basicConstraints = critical,CA:true
keyUsage = critical,digitalSignature,keyCertSign
extendedKeyUsage = codeSigning
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
[ ext_codesign_timestamp ]
basicConstraints = CA:false
keyUsage = critical,digitalSignature
extendedKeyUsage = critical,codeSigning,timeStamping
[ ext_codesign_nodigitalsignature ]
basicConstraints = CA:false
keyUsage = critical,nonRepudiation
extendedKeyUsage = codeSigning
[ ext_serverauth ]
basicConstraints = CA:false
keyUsage = critical,digitalSignature
extendedKeyUsage = serverAuth
[ ext_noeku ]
basicConstraints = CA:false
keyUsage = critical,digitalSignature
[ ext_tsa ]
basicConstraints = CA:false
keyUsage = critical,digitalSignature
extendedKeyUsage = critical,timeStamping
[ ext_tsa_noncritical ]
basicConstraints = CA:false
keyUsage = critical,digitalSignature
extendedKeyUsage = timeStamping
)";

// The result is a file stem: certificatesPath and keyPath append ".chain.pem" and ".key" to it.
// Each string must therefore match a name given to makeCertificate and to chain in the
// constructor.
const char* signerName(Signer signer) {
  switch (signer) {
    case Signer::Publisher:
      return "publisher";
    case Signer::ViaIntermediate:
      return "via-intermediate";
    case Signer::OtherPublisher:
      return "other-publisher";
    case Signer::RogueRoot:
      return "rogue-leaf";
    case Signer::NoCodeSigningUsage:
      return "no-codesign";
    case Signer::NoEku:
      return "no-eku";
    case Signer::Expired:
      return "expired";
    case Signer::CertificateAuthority:
      return "ca-leaf";
    case Signer::SelfStampingLeaf:
      return "self-stamping";
    case Signer::Sha1SignedLeaf:
      return "sha1-signed";
    case Signer::Md5SignedLeaf:
      return "md5-signed";
    case Signer::ViaRsaIntermediate:
      return "via-rsa-intermediate";
    case Signer::WeakRsaLeaf:
      return "weak-rsa";
    case Signer::ServerAuthIntermediate:
      return "via-serverauth-intermediate";
    case Signer::CodeSigningIntermediate:
      return "via-codesign-intermediate";
    case Signer::NoDigitalSignatureKeyUsage:
      return "no-digitalsignature";
  }
  // Reached only by a value that no case above handles; it then signs as the ordinary publisher.
  return "publisher";
}

// The TSA certificate (and key) by name; empty for no timestamp or the signer's own.
const char* tsaName(Timestamp timestamp) {
  switch (timestamp) {
    case Timestamp::Good:
      return "tsa";
    case Timestamp::RogueTsa:
      return "rogue-tsa";
    case Timestamp::ViaIntermediate:
      return "tsa-via-intermediate";
    case Timestamp::ViaCodeSigningIntermediate:
      return "tsa-via-codesign-intermediate";
    // This certificate is issued with the key option "expired", the stem of Signer::Expired, so
    // the choice is tied to that signer and does not follow options.signer.
    case Timestamp::SignersKey:
      return "expired-key-tsa";
    case Timestamp::NonCriticalUsage:
      return "tsa-noncritical";
    // SelfStamped has no fixed name because it depends on the signer: signFile takes signerName
    // for it instead of calling this function.
    case Timestamp::SelfStamped:
    case Timestamp::None:
      break;
  }
  return "";
}

// Tokens made here: asked for, or ones osslsigncode won't make, as its TSA insists on an
// RFC 3161 certificate.
bool stampedHere(const SignOptions& options) {
  // None wins over stampHere, so asking for a local token without choosing a timestamp adds
  // nothing.
  return options.timestamp != Timestamp::None &&
         (options.stampHere || options.timestamp == Timestamp::SelfStamped ||
          options.timestamp == Timestamp::NonCriticalUsage);
}

using Bytes = std::vector<std::uint8_t>;

// ---- Just enough DER to grow a signature: definite lengths, single-byte tags ----

struct Der {
  // Positions refer to the buffer that was parsed and hold no bytes, so they are valid only for
  // that same, unchanged buffer. For 30 82 01 00 at offset 10, start is 10, header 4 and length
  // 256, which puts contents() at 14 and end() at 270.
  std::size_t start = 0;   // of the tag
  std::size_t header = 0;  // tag and length bytes
  std::size_t length = 0;  // of the contents
  std::size_t contents() const { return start + header; }
  std::size_t end() const { return start + header + length; }
};

// Parses one tag and length at `at` and succeeds only if the whole element ends at or before
// `limit`. The caller must keep `limit` within b.size(), since it is the only bound checked before
// bytes are read.
std::optional<Der> derAt(const Bytes& b, std::size_t at, std::size_t limit) {
  if (at + 2 > limit) return std::nullopt;
  Der d{at, 2, b[at + 1]};
  // With the top bit set, the low seven bits count the length bytes that follow. A count of 0 is
  // the indefinite form, which has no length to read, and more than 4 bytes is refused.
  if (d.length & 0x80) {
    const std::size_t count = d.length & 0x7f;
    if (count == 0 || count > 4 || at + 2 + count > limit) return std::nullopt;
    d.length = 0;
    // Length bytes are big-endian: for 82 01 00 the value goes from 0 to 1 to 256, and the header
    // becomes 2 + 2 = 4 bytes.
    for (std::size_t i = 0; i < count; ++i) d.length = (d.length << 8) | b[at + 2 + i];
    d.header += count;
  }
  if (d.end() > limit) return std::nullopt;
  return d;
}

// Walks the direct children only, each bounded by the parent's end, so a child can't run into the
// parent's next sibling. One malformed child discards the whole list; callers see the same empty
// result as for an element without contents. Each step advances by at least the two header bytes,
// so the loop ends.
std::vector<Der> childrenOf(const Bytes& b, const Der& parent) {
  std::vector<Der> children;
  for (std::size_t at = parent.contents(); at < parent.end();) {
    const auto child = derAt(b, at, parent.end());
    if (!child) return {};
    children.push_back(*child);
    at = child->end();
  }
  return children;
}

// Encodes the length in the shortest form, as DER demands: one byte below 128, otherwise a count
// byte followed by the length. Contents of 300 bytes (0x12C) give 82 01 2C after the tag.
Bytes derElement(std::uint8_t tag, std::span<const std::uint8_t> contents) {
  Bytes out{tag};
  if (contents.size() < 0x80) {
    out.push_back(static_cast<std::uint8_t>(contents.size()));
  } else {
    Bytes digits;
    // Inserting at the front turns the low-byte-first loop into big-endian order and leaves no
    // leading zero byte.
    for (std::size_t v = contents.size(); v != 0; v >>= 8)
      digits.insert(digits.begin(), static_cast<std::uint8_t>(v));
    out.push_back(static_cast<std::uint8_t>(0x80 | digits.size()));
    out.insert(out.end(), digits.begin(), digits.end());
  }
  out.insert(out.end(), contents.begin(), contents.end());
  return out;
}

// `path[level]` rebuilt with `extra` appended to the contents of the last element of `path`,
// each element of `path` being a child of the one before it.
Bytes appendedInside(const Bytes& b, const std::vector<Der>& path, std::size_t level,
                     const Bytes& extra) {
  // Lengths can't simply be patched, because a header may itself grow. If the innermost element
  // has 120 content bytes and gains 10, its length 130 needs 81 82 instead of one byte, so the
  // element goes from 122 to 133 bytes and its parent gains 11, not 10. Rebuilding from the inside
  // out gets every level right.
  const Der& d = path[level];
  Bytes contents;
  if (level + 1 == path.size()) {
    contents.assign(b.begin() + static_cast<std::ptrdiff_t>(d.contents()),
                    b.begin() + static_cast<std::ptrdiff_t>(d.end()));
    contents.insert(contents.end(), extra.begin(), extra.end());
  } else {
    // Siblings before and after the child are copied byte for byte, so the parts that the
    // signature covers keep their exact encoding.
    const Der& child = path[level + 1];
    contents.assign(b.begin() + static_cast<std::ptrdiff_t>(d.contents()),
                    b.begin() + static_cast<std::ptrdiff_t>(child.start));
    const Bytes grown = appendedInside(b, path, level + 1, extra);
    contents.insert(contents.end(), grown.begin(), grown.end());
    contents.insert(contents.end(), b.begin() + static_cast<std::ptrdiff_t>(child.end()),
                    b.begin() + static_cast<std::ptrdiff_t>(d.end()));
  }
  // The original tag byte is reused, so context tags such as [0] survive the rebuild.
  return derElement(b[d.start], contents);
}

struct SignatureSpot {
  // withSignature needs both offsets: the directory entry to update the table's size, and the
  // table to know where the image is cut.
  std::size_t directoryEntry = 0;  // the security directory entry
  std::size_t table = 0;           // the certificate table's offset
  Bytes der;                       // the PKCS#7 of its first entry
};

// Finds the first certificate table entry through the security directory and copies out its
// PKCS#7. Nothing is returned if the image can't be parsed, has no such directory entry, or a read
// or slice falls outside it.
std::optional<SignatureSpot> signatureOf(std::span<const std::uint8_t> image) {
  const auto layout = parsePe(image);
  if (!layout || !layout->securityEntryOffset()) return std::nullopt;
  SignatureSpot spot;
  spot.directoryEntry = *layout->securityEntryOffset();
  // Unlike the other data directories, this one stores a file offset rather than an RVA, so it
  // indexes the image directly.
  const auto table = readU32(image, spot.directoryEntry);
  const auto length = table ? readU32(image, *table) : std::nullopt;
  // The entry's length counts its own 8-byte header; a smaller value would make the subtraction
  // below wrap around.
  if (!length || *length < 8) return std::nullopt;
  const auto entry = sliceAt(image, *table + 8, *length - 8);
  if (!entry) return std::nullopt;
  spot.table = *table;
  spot.der.assign(entry->begin(), entry->end());
  // The entry may hold padding after the PKCS#7. Cutting at the end of the outer element drops it,
  // so that padding doesn't end up in the middle of a rebuilt entry.
  const auto whole = derAt(spot.der, 0, spot.der.size());
  if (!whole) return std::nullopt;
  spot.der.resize(whole->end());
  return spot;
}

// The image with its certificate table (which ends it) holding `der` as its only entry.
Bytes withSignature(std::span<const std::uint8_t> image, const SignatureSpot& spot,
                    const Bytes& der) {
  // Everything from the table's offset onward is dropped, further entries included, and written
  // anew.
  Bytes out(image.begin(), image.begin() + static_cast<std::ptrdiff_t>(spot.table));
  // The entry's length leaves out the padding, while the table's size is rounded up to a multiple
  // of 8. For 1001 bytes of DER, entryLength is 1009 and tableSize is (1009 + 7) & ~7 = 1016, so
  // seven zero bytes follow.
  const auto entryLength = static_cast<std::uint32_t>(8 + der.size());
  const std::uint32_t tableSize = (entryLength + 7) & ~std::uint32_t{7};
  // Makes room for the entry's header first, because putU32 and putU16 need offsets that already
  // lie inside the vector.
  out.resize(out.size() + 8);
  putU32(out, spot.table, entryLength);
  putU16(out, spot.table + 4, 0x0200);  // WIN_CERT_REVISION_2_0
  putU16(out, spot.table + 6, 0x0002);  // WIN_CERT_TYPE_PKCS_SIGNED_DATA
  out.insert(out.end(), der.begin(), der.end());
  out.resize(spot.table + tableSize, 0);
  // Only the size, the second word of the directory entry, changes, as the table still starts at
  // the same offset. Authenticode leaves this entry and the table out of the image hash, so the
  // existing signature still matches.
  putU32(out, spot.directoryEntry + 4, tableSize);
  return out;
}

// An RFC 3161 token (CMS SignedData over a TSTInfo) whose imprint is the SHA-256 of `message`,
// signed with the first certificate of `certificates` and `keyFile`, the rest embedded.
Bytes timestampToken(std::span<const std::uint8_t> message,
                     const std::filesystem::path& certificates,
                     const std::filesystem::path& keyFile, std::time_t genTime) {
  // File order matters here: certs[0] becomes the signer and must belong to the key in `keyFile`.
  // An empty result stands for any failure.
  std::vector<X509Ptr> certs;
  {
    BioPtr bio(BIO_new_file(certificates.string().c_str(), "r"));
    // Reading stops at the first failed PEM read, which is also how the end of the file shows up.
    // If the file can't be opened the loop is skipped and `certs` stays empty.
    while (bio) {
      X509Ptr cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
      if (!cert) break;
      certs.push_back(std::move(cert));
    }
  }
  BioPtr keyBio(BIO_new_file(keyFile.string().c_str(), "r"));
  EvpPkeyPtr key(keyBio ? PEM_read_bio_PrivateKey(keyBio.get(), nullptr, nullptr, nullptr)
                        : nullptr);
  // Running into the end of the PEM file leaves an error in OpenSSL's queue, which would otherwise
  // be mistaken for a later failure.
  ERR_clear_error();
  if (certs.empty() || !key) return {};

  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digestLength = 0;
  if (EVP_Digest(message.data(), message.size(), digest, &digestLength, EVP_sha256(), nullptr) != 1)
    return {};
  TstInfoPtr info(TS_TST_INFO_new());
  TsMsgImprintPtr imprint(TS_MSG_IMPRINT_new());
  X509AlgorPtr algorithm(X509_ALGOR_new());
  Asn1ObjectPtr policy(OBJ_txt2obj("1.2.3.4.1", 1));
  Asn1IntegerPtr serial(ASN1_INTEGER_new());
  // A genTime of 0 stands for the current time, so the epoch itself can't be asked for.
  Asn1GeneralizedTimePtr time(
      ASN1_GENERALIZEDTIME_set(nullptr, genTime != 0 ? genTime : std::time(nullptr)));
  if (!info || !imprint || !algorithm || !policy || !serial || !time) return {};
  X509_ALGOR_set_md(algorithm.get(), EVP_sha256());
  // These TS setters copy the objects passed to them, so the smart pointers above still own and
  // free the originals.
  if (TS_MSG_IMPRINT_set_algo(imprint.get(), algorithm.get()) != 1 ||
      TS_MSG_IMPRINT_set_msg(imprint.get(), digest, static_cast<int>(digestLength)) != 1 ||
      TS_TST_INFO_set_version(info.get(), 1) != 1 ||
      TS_TST_INFO_set_policy_id(info.get(), policy.get()) != 1 ||
      TS_TST_INFO_set_msg_imprint(info.get(), imprint.get()) != 1 ||
      ASN1_INTEGER_set(serial.get(), 1) != 1 ||
      TS_TST_INFO_set_serial(info.get(), serial.get()) != 1 ||
      TS_TST_INFO_set_time(info.get(), time.get()) != 1)
    return {};
  // With a null pointer, i2d allocates the buffer itself. infoOwner frees it, and has to outlive
  // CMS_final because the memory BIO below reads from this buffer without copying it.
  unsigned char* infoDer = nullptr;
  const int infoLength = i2d_TS_TST_INFO(info.get(), &infoDer);
  const OpenSslBytesPtr infoOwner(infoDer);
  if (infoLength <= 0) return {};

  // CMS_PARTIAL keeps the structure open, so that the content type and the signer can be set
  // before CMS_final hashes the content and signs. CMS_BINARY prevents line-ending conversion,
  // which would corrupt the DER content.
  CmsPtr cms(CMS_sign(nullptr, nullptr, nullptr, nullptr, CMS_PARTIAL | CMS_BINARY));
  if (!cms || CMS_set1_eContentType(cms.get(), OBJ_nid2obj(NID_id_smime_ct_TSTInfo)) != 1 ||
      CMS_add1_signer(cms.get(), certs[0].get(), key.get(), EVP_sha256(), CMS_BINARY) == nullptr)
    return {};
  // Starts at 1 because CMS_add1_signer has already embedded the signer's own certificate.
  for (std::size_t i = 1; i < certs.size(); ++i)
    if (CMS_add1_cert(cms.get(), certs[i].get()) != 1) return {};
  BioPtr content(BIO_new_mem_buf(infoDer, infoLength));
  if (!content || CMS_final(cms.get(), content.get(), nullptr, CMS_BINARY) != 1) return {};
  unsigned char* der = nullptr;
  const int length = i2d_CMS_ContentInfo(cms.get(), &der);
  const OpenSslBytesPtr derOwner(der);
  if (length <= 0) return {};
  return Bytes(der, der + length);
}

}  // namespace

// The base class receives the extension sections, and the names passed to makeCertificate below
// select among them. If the base reports a failure, nothing is created.
SigningPki::SigningPki() : TestCa(kExtensions) {
  if (!ok_) return;

  const std::string root = "/CN=Pelmora Test Root";
  // Most signing certificates share this subject, so they differ from the good one only in issuer,
  // extensions, key, digest or validity, and a test can tell which property made the difference.
  const std::string publisher = std::string("/CN=") + kPublisher;
  const std::string tsa = "/CN=Pelmora Test TSA";
  const Issue expiring{.end = "20210101000000Z"};
  // The && chain stops at the first failure, and its order matters: an issuer comes before the
  // certificates it issues, and "expired" before "expired-key-tsa", which names it as its key. The
  // rogue root carries the same subject as the real root, so the two can't be told apart by name.
  ok_ = makeCertificate("root", root, "", "ext_root") &&
        makeCertificate("rogue-root", root, "", "ext_root") &&
        makeCertificate("intermediate", "/CN=Pelmora Test Intermediate", "root",
                        "ext_intermediate") &&
        makeCertificate("rsa-intermediate", "/CN=Pelmora Test RSA Intermediate", "root",
                        "ext_intermediate", {.key = "rsa:2048"}) &&
        makeCertificate("serverauth-intermediate", "/CN=Pelmora Test Server Intermediate", "root",
                        "ext_intermediate_serverauth") &&
        makeCertificate("codesign-intermediate", "/CN=Pelmora Test Code Signing Intermediate",
                        "root", "ext_intermediate_codesign") &&
        makeCertificate("publisher", publisher, "root", "ext_codesign") &&
        makeCertificate("via-intermediate", publisher, "intermediate", "ext_codesign") &&
        makeCertificate("other-publisher", "/CN=Someone Else", "root", "ext_codesign") &&
        makeCertificate("rogue-leaf", publisher, "rogue-root", "ext_codesign") &&
        makeCertificate("no-codesign", publisher, "root", "ext_serverauth") &&
        makeCertificate("no-eku", publisher, "root", "ext_noeku") &&
        makeCertificate("expired", publisher, "root", "ext_codesign", expiring) &&
        makeCertificate("ca-leaf", publisher, "root", "ext_codesign_ca") &&
        makeCertificate("self-stamping", publisher, "root", "ext_codesign_timestamp", expiring) &&
        makeCertificate("sha1-signed", publisher, "root", "ext_codesign", {.digest = "sha1"}) &&
        makeCertificate("md5-signed", publisher, "rsa-intermediate", "ext_codesign",
                        {.digest = "md5"}) &&
        makeCertificate("via-rsa-intermediate", publisher, "rsa-intermediate", "ext_codesign") &&
        makeCertificate("weak-rsa", publisher, "root", "ext_codesign", {.key = "rsa:1024"}) &&
        makeCertificate("via-serverauth-intermediate", publisher, "serverauth-intermediate",
                        "ext_codesign") &&
        makeCertificate("via-codesign-intermediate", publisher, "codesign-intermediate",
                        "ext_codesign") &&
        makeCertificate("no-digitalsignature", publisher, "root",
                        "ext_codesign_nodigitalsignature") &&
        makeCertificate("tsa", tsa, "root", "ext_tsa") &&
        makeCertificate("rogue-tsa", tsa, "rogue-root", "ext_tsa") &&
        makeCertificate("tsa-via-intermediate", tsa, "intermediate", "ext_tsa") &&
        makeCertificate("tsa-via-codesign-intermediate", tsa, "codesign-intermediate", "ext_tsa") &&
        makeCertificate("expired-key-tsa", tsa, "root", "ext_tsa", {.key = "expired"}) &&
        makeCertificate("tsa-noncritical", tsa, "root", "ext_tsa_noncritical");
  if (!ok_) return;

  // What osslsigncode embeds: the signer, then the certificates that lead to a root.
  const auto chain = [this](const char* name, const char* extra) {
    // The signing certificate must come first, since timestampToken signs with the first one in
    // the file.
    return writeFile(path(std::string(name) + ".chain.pem"),
                     readFile(path(std::string(name) + ".pem")) +
                         (extra != nullptr ? readFile(path(std::string(extra) + ".pem")) : ""));
  };
  // The second argument repeats the issuer used above, and is null where the real root issued the
  // certificate directly, so that root is left out of the file. The rogue root, by contrast, is
  // included. Every stem that signerName and tsaName can return needs an entry here, apart from
  // tsaName's empty one.
  ok_ = chain("publisher", nullptr) && chain("via-intermediate", "intermediate") &&
        chain("other-publisher", nullptr) && chain("rogue-leaf", "rogue-root") &&
        chain("no-codesign", nullptr) && chain("no-eku", nullptr) && chain("expired", nullptr) &&
        chain("ca-leaf", nullptr) && chain("self-stamping", nullptr) &&
        chain("sha1-signed", nullptr) && chain("md5-signed", "rsa-intermediate") &&
        chain("via-rsa-intermediate", "rsa-intermediate") && chain("weak-rsa", nullptr) &&
        chain("via-serverauth-intermediate", "serverauth-intermediate") &&
        chain("via-codesign-intermediate", "codesign-intermediate") &&
        chain("no-digitalsignature", nullptr) && chain("tsa", nullptr) &&
        chain("rogue-tsa", "rogue-root") && chain("tsa-via-intermediate", "intermediate") &&
        chain("tsa-via-codesign-intermediate", "codesign-intermediate") &&
        chain("expired-key-tsa", nullptr) && chain("tsa-noncritical", nullptr);
  if (!ok_) error_ = "can't write the chain files";
}

std::string SigningPki::anchorPem() const { return readFile(path("root.pem")); }

std::string SigningPki::rogueAnchorPem() const { return readFile(path("rogue-root.pem")); }

std::string SigningPki::intermediatePem() const { return readFile(path("intermediate.pem")); }

// Pairs the expected publisher name with the real root only. Certificates under the rogue root
// match the name but not this anchor, and "other-publisher" matches the anchor but not the name.
TrustSettings SigningPki::trust() const { return {kPublisher, anchorPem()}; }

std::filesystem::path SigningPki::certificatesPath(Signer signer) const {
  return path(std::string(signerName(signer)) + ".chain.pem");
}

std::filesystem::path SigningPki::keyPath(Signer signer) const {
  return path(std::string(signerName(signer)) + ".key");
}

// A token comes from one of two places: osslsigncode adds it during signing through the TSA
// arguments, or stamp adds it to the finished file afterwards. stampedHere decides, and exactly
// one of the two happens when a timestamp is wanted.
bool SigningPki::signFile(const std::filesystem::path& in, const std::filesystem::path& out,
                          const SignOptions& options) {
  if (!ok_) return false;
  std::error_code ignored;
  std::filesystem::remove(out, ignored);  // osslsigncode won't replace an existing file
  std::vector<std::string> args = {"sign",
                                   "-certs",
                                   certificatesPath(options.signer).string(),
                                   "-key",
                                   keyPath(options.signer).string(),
                                   "-h",
                                   options.digest};
  if (options.timestamp != Timestamp::None && !stampedHere(options)) {
    const std::string tsa = tsaName(options.timestamp);
    args.insert(args.end(), {"-TSA-certs", path(tsa + ".chain.pem").string(), "-TSA-key",
                             path(tsa + ".key").string()});
    // A time of 0 means no explicit time; the argument is then left out, just as timestampToken
    // falls back to the current time.
    if (options.timestampTime != 0)
      args.insert(args.end(), {"-TSA-time", std::to_string(options.timestampTime)});
  }
  if (options.nest) args.push_back("-nest");
  args.insert(args.end(), {"-in", in.string(), "-out", out.string()});
  if (!run("osslsigncode", args)) return false;
  if (!stampedHere(options)) return true;
  // stamp changes the outer signature of the first table entry, whereas -nest places the new
  // signature inside an attribute of the existing one, so the token would land on the wrong
  // signature.
  if (options.nest) {
    error_ = "a token made here goes on the primary signature only, not with -nest";
    return false;
  }
  // A self-stamped signature uses the signer's own chain and key files for the token.
  const std::string tsa = options.timestamp == Timestamp::SelfStamped ? signerName(options.signer)
                                                                      : tsaName(options.timestamp);
  return stamp(out, tsa, options.timestampTime);
}

// Rewrites `file` in place with a token of `tsa` added to its first signature. It has to run after
// signing, because the token covers the signature value, which doesn't exist before.
bool SigningPki::stamp(const std::filesystem::path& file, const std::string& tsa,
                       std::time_t genTime) {
  const std::string text = readFile(file);
  const Bytes image(text.begin(), text.end());
  const auto spot = signatureOf(image);
  if (!spot) {
    error_ = "stamp: no signature in " + file.string();
    return false;
  }
  // d2i_PKCS7 advances the pointer it is given, so it gets a separate variable.
  const unsigned char* p = spot->der.data();
  const Pkcs7Ptr p7(d2i_PKCS7(nullptr, &p, static_cast<long>(spot->der.size())));
  STACK_OF(PKCS7_SIGNER_INFO)* signers = p7 ? PKCS7_get_signer_info(p7.get()) : nullptr;
  // The signer list and its entry are borrowed from p7, which must stay alive until the token has
  // been made from enc_digest.
  PKCS7_SIGNER_INFO* si = signers != nullptr ? sk_PKCS7_SIGNER_INFO_value(signers, 0) : nullptr;
  const Bytes token =
      si != nullptr && si->enc_digest != nullptr
          ? timestampToken({si->enc_digest->data, static_cast<std::size_t>(si->enc_digest->length)},
                           path(tsa + ".chain.pem"), path(tsa + ".key"), genTime)
          : Bytes{};
  ERR_clear_error();
  // Unsigned attributes lie outside what the signer signed, so adding one afterwards leaves the
  // signature valid. An empty token skips this step, and both failures end in the same error
  // below.
  const Bytes stamped =
      token.empty() ? Bytes{} : addUnsignedAttribute(image, kTimestampAttributeOid, token);
  if (stamped.empty()) {
    error_ = "stamp: can't make or add the token of " + tsa;
    return false;
  }
  return writeFile(file, stamped);
}

// osslsigncode works on files, so the image takes a round trip through the PKI's directory. An
// empty vector means that writing or signing failed.
std::vector<std::uint8_t> SigningPki::sign(std::span<const std::uint8_t> image,
                                           const SignOptions& options) {
  // The counter gives each call its own file names: the first uses image-1.in.exe and
  // image-1.signed.exe.
  const std::string stem = "image-" + std::to_string(++counter_);
  const auto in = path(stem + ".in.exe");
  const auto out = path(stem + ".signed.exe");
  if (!writeFile(in, image) || !signFile(in, out, options)) return {};
  const std::string text = readFile(out);
  std::error_code ignored;
  std::filesystem::remove(in, ignored);
  std::filesystem::remove(out, ignored);
  return {text.begin(), text.end()};
}

// `typeDer` must be a complete encoded object identifier, tag and length included, and `valuesDer`
// the complete encoded value or values, without the surrounding SET, which is added here. The
// result holds just the first certificate table entry, and is empty if the signature's structure
// can't be followed.
std::vector<std::uint8_t> addUnsignedAttribute(std::span<const std::uint8_t> signedImage,
                                               std::span<const std::uint8_t> typeDer,
                                               std::span<const std::uint8_t> valuesDer) {
  const auto spot = signatureOf(signedImage);
  if (!spot) return {};
  const Bytes& der = spot->der;
  // ContentInfo { contentType, [0] { SignedData { ..., signerInfos SET { SignerInfo } } } }
  const auto contentInfo = derAt(der, 0, der.size());
  if (!contentInfo) return {};
  // The path runs from the outermost element inwards, each entry a child of the one before, which
  // is what appendedInside requires.
  std::vector<Der> path{*contentInfo};
  // With `last` set, the final child is taken whatever the index, which then only demands a
  // minimum number of children.
  const auto descend = [&](std::size_t index, bool last) {
    const auto children = childrenOf(der, path.back());
    if (children.size() <= index) return false;
    path.push_back(last ? children.back() : children[index]);
    return true;
  };
  // The steps lead to [0], SignedData, signerInfos and the first SignerInfo. signerInfos is taken
  // as the last child because the optional certificates and CRLs before it shift its index.
  if (!descend(1, false) || !descend(0, false) || !descend(0, true) || !descend(0, false))
    return {};
  // SignerInfo's unsignedAttrs is its last element, [1] IMPLICIT SET OF Attribute.
  const auto signerInfo = childrenOf(der, path.back());
  // An Attribute is a SEQUENCE (0x30) of the type followed by a SET (0x31) of values.
  Bytes contents(typeDer.begin(), typeDer.end());
  const Bytes values = derElement(0x31, valuesDer);
  contents.insert(contents.end(), values.begin(), values.end());
  Bytes extra = derElement(0x30, contents);
  // If unsigned attributes exist, the path is extended by their element and the new one joins
  // them. Otherwise the attribute is wrapped in a new [1] element, which becomes the last child of
  // SignerInfo.
  if (!signerInfo.empty() && der[signerInfo.back().start] == 0xA1)
    path.push_back(signerInfo.back());
  else
    extra = derElement(0xA1, extra);
  // Starting at level 0 rebuilds every enclosing element up to ContentInfo, so all the lengths
  // account for the addition.
  return withSignature(signedImage, *spot, appendedInside(der, path, 0, extra));
}

}  // namespace pelmora::testing
