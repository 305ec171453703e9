#include "signing.h"

#include <QProcess>
#include <QStringList>

#include <fstream>
#include <iterator>

#include "pewriter.h"

namespace pelmora::testing {
namespace {

// A minimal `openssl ca` setup: it is the OpenSSL 3.0 way to give certificates explicit
// validity dates (-startdate/-enddate), which the tests need for expired and timestamped cases.
constexpr const char* kCaConfig = R"(
[ ca ]
default_ca = ca_default
[ ca_default ]
dir = .
database = index.txt
new_certs_dir = issued
serial = serial
default_md = sha256
policy = policy_any
unique_subject = no
copy_extensions = none
[ policy_any ]
commonName = supplied
[ req ]
distinguished_name = req_dn
prompt = no
[ req_dn ]
CN = unused
[ ext_root ]
basicConstraints = critical,CA:true
keyUsage = critical,keyCertSign,cRLSign
subjectKeyIdentifier = hash
[ ext_intermediate ]
basicConstraints = critical,CA:true,pathlen:0
keyUsage = critical,keyCertSign,cRLSign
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
)";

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
  }
  return "publisher";
}

const char* tsaName(Timestamp timestamp) {
  switch (timestamp) {
    case Timestamp::Good:
      return "tsa";
    case Timestamp::RogueTsa:
      return "rogue-tsa";
    case Timestamp::None:
      break;
  }
  return "";
}

std::string readText(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

bool writeText(const std::filesystem::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  return static_cast<bool>(out.flush());
}

}  // namespace

SigningPki::SigningPki() {
  if (!dir_.isValid()) {
    error_ = "no temporary folder";
    return;
  }
  if (!writeText(path("ca.cnf"), kCaConfig) || !writeText(path("index.txt"), "") ||
      !writeText(path("serial"), "1000\n")) {
    error_ = "can't write the CA files";
    return;
  }
  std::filesystem::create_directory(path("issued"));

  const std::string root = "/CN=Pelmora Test Root";
  ok_ =
      makeCertificate("root", root, "", "ext_root") &&
      makeCertificate("rogue-root", root, "", "ext_root") &&
      makeCertificate("intermediate", "/CN=Pelmora Test Intermediate", "root",
                      "ext_intermediate") &&
      makeCertificate("publisher", std::string("/CN=") + kPublisher, "root", "ext_codesign") &&
      makeCertificate("via-intermediate", std::string("/CN=") + kPublisher, "intermediate",
                      "ext_codesign") &&
      makeCertificate("other-publisher", "/CN=Someone Else", "root", "ext_codesign") &&
      makeCertificate("rogue-leaf", std::string("/CN=") + kPublisher, "rogue-root",
                      "ext_codesign") &&
      makeCertificate("no-codesign", std::string("/CN=") + kPublisher, "root", "ext_serverauth") &&
      makeCertificate("no-eku", std::string("/CN=") + kPublisher, "root", "ext_noeku") &&
      makeCertificate("expired", std::string("/CN=") + kPublisher, "root", "ext_codesign",
                      "20200101000000Z", "20210101000000Z") &&
      makeCertificate("ca-leaf", std::string("/CN=") + kPublisher, "root", "ext_codesign_ca") &&
      makeCertificate("tsa", "/CN=Pelmora Test TSA", "root", "ext_tsa") &&
      makeCertificate("rogue-tsa", "/CN=Pelmora Test TSA", "rogue-root", "ext_tsa");
  if (!ok_) return;

  // What osslsigncode embeds: the signer, then the certificates that lead to a root.
  const auto chain = [this](const char* name, const char* extra) {
    return writeText(path(std::string(name) + ".chain.pem"),
                     readText(path(std::string(name) + ".pem")) +
                         (extra != nullptr ? readText(path(std::string(extra) + ".pem")) : ""));
  };
  ok_ = chain("publisher", nullptr) && chain("via-intermediate", "intermediate") &&
        chain("other-publisher", nullptr) && chain("rogue-leaf", "rogue-root") &&
        chain("no-codesign", nullptr) && chain("no-eku", nullptr) && chain("expired", nullptr) &&
        chain("ca-leaf", nullptr) && chain("tsa", nullptr) && chain("rogue-tsa", "rogue-root");
  if (!ok_) error_ = "can't write the chain files";
}

std::filesystem::path SigningPki::folder() const { return dir_.path().toStdString(); }

std::filesystem::path SigningPki::path(const std::string& name) const { return folder() / name; }

std::string SigningPki::anchorPem() const { return readText(path("root.pem")); }

std::string SigningPki::rogueAnchorPem() const { return readText(path("rogue-root.pem")); }

std::string SigningPki::intermediatePem() const { return readText(path("intermediate.pem")); }

TrustSettings SigningPki::trust() const { return {kPublisher, anchorPem()}; }

std::filesystem::path SigningPki::certificatesPath(Signer signer) const {
  return path(std::string(signerName(signer)) + ".chain.pem");
}

std::filesystem::path SigningPki::keyPath(Signer signer) const {
  return path(std::string(signerName(signer)) + ".key");
}

bool SigningPki::run(const char* program, const std::vector<std::string>& arguments) {
  QStringList args;
  for (const std::string& a : arguments) args << QString::fromStdString(a);
  QProcess process;
  process.setWorkingDirectory(dir_.path());
  process.setProcessChannelMode(QProcess::MergedChannels);
  process.start(QString::fromLatin1(program), args);
  if (!process.waitForFinished(60000) || process.exitStatus() != QProcess::NormalExit ||
      process.exitCode() != 0) {
    error_ = std::string(program) + " " + args.join(' ').toStdString() + ": " +
             process.readAll().toStdString() + process.errorString().toStdString();
    return false;
  }
  return true;
}

bool SigningPki::makeCertificate(const std::string& name, const std::string& subject,
                                 const std::string& issuer, const std::string& extensions,
                                 const std::string& start, const std::string& end) {
  if (!run("openssl", {"req", "-new", "-config", "ca.cnf", "-newkey", "ec", "-pkeyopt",
                       "ec_paramgen_curve:P-256", "-nodes", "-keyout", name + ".key", "-subj",
                       subject, "-out", name + ".csr"}))
    return false;
  std::vector<std::string> ca = {"ca",       "-batch",      "-notext", "-config",     "ca.cnf",
                                 "-in",      name + ".csr", "-out",    name + ".pem", "-extensions",
                                 extensions, "-startdate",  start,     "-enddate",    end};
  if (issuer.empty()) {
    ca.insert(ca.end(), {"-selfsign", "-keyfile", name + ".key"});
  } else {
    ca.insert(ca.end(), {"-cert", issuer + ".pem", "-keyfile", issuer + ".key"});
  }
  return run("openssl", ca);
}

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
  if (options.timestamp != Timestamp::None) {
    const std::string tsa = tsaName(options.timestamp);
    args.insert(args.end(), {"-TSA-certs", path(tsa + ".chain.pem").string(), "-TSA-key",
                             path(tsa + ".key").string()});
    if (options.timestampTime != 0)
      args.insert(args.end(), {"-TSA-time", std::to_string(options.timestampTime)});
  }
  if (options.nest) args.push_back("-nest");
  args.insert(args.end(), {"-in", in.string(), "-out", out.string()});
  return run("osslsigncode", args);
}

std::vector<std::uint8_t> SigningPki::sign(std::span<const std::uint8_t> image,
                                           const SignOptions& options) {
  const std::string stem = "image-" + std::to_string(++counter_);
  const auto in = path(stem + ".in.exe");
  const auto out = path(stem + ".signed.exe");
  if (!writeFile(in, image) || !signFile(in, out, options)) return {};
  const std::string text = readText(out);
  std::error_code ignored;
  std::filesystem::remove(in, ignored);
  std::filesystem::remove(out, ignored);
  return {text.begin(), text.end()};
}

}  // namespace pelmora::testing
