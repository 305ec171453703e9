/*
 * Keeps a folder as the state of an `openssl ca` authority and issues certificates in it, each
 * through two openssl runs: a request, which also makes the key unless one is reused, then the
 * signing. The files are what links one call to the next: an issuer is found by the .pem and .key
 * that its own makeCertificate call left there, so issuers come before what they issue. Failures
 * set error_; after construction nothing here changes ok_.
 */
#include "testca.h"

#include <QProcess>
#include <QStringList>

#include "files.h"

namespace pelmora::testing {
namespace {

// What every certificate shares; the extension sections come from the fixture.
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
)";

}  // namespace

TestCa::TestCa(std::string_view extensionSections) {
  if (!dir_.isValid()) {
    error_ = "no temporary folder";
    return;
  }
  // openssl ca needs its database file to exist, even empty. The serial file holds the next number
  // in hexadecimal, shared by all issuers: the first certificate gets 1000, the next 1001.
  if (!writeFile(path("ca.cnf"), kCaConfig + std::string(extensionSections)) ||
      !writeFile(path("index.txt"), "") || !writeFile(path("serial"), "1000\n")) {
    error_ = "can't write the CA files";
    return;
  }
  std::error_code error;
  std::filesystem::create_directory(path("issued"), error);
  ok_ = !error;
  if (error) error_ = "can't make the folder for issued certificates";
}

std::filesystem::path TestCa::folder() const { return dir_.path().toStdString(); }

std::filesystem::path TestCa::path(const std::string& name) const { return folder() / name; }

bool TestCa::run(const char* program, const std::vector<std::string>& arguments) {
  QStringList args;
  for (const std::string& a : arguments) args << QString::fromStdString(a);
  QProcess process;
  // ca.cnf and the arguments of makeCertificate name files relative to the folder.
  process.setWorkingDirectory(dir_.path());
  process.setProcessChannelMode(QProcess::MergedChannels);
  process.start(QString::fromLatin1(program), args);
  // A program that can't be started also ends up here, with the reason in errorString(). The exit
  // code means something only after a normal exit, so a crash is tested first.
  if (!process.waitForFinished(60000) || process.exitStatus() != QProcess::NormalExit ||
      process.exitCode() != 0) {
    error_ = std::string(program) + " " + args.join(' ').toStdString() + ": " +
             process.readAll().toStdString() + process.errorString().toStdString();
    return false;
  }
  return true;
}

bool TestCa::makeCertificate(const std::string& name, const std::string& subject,
                             const std::string& issuer, const std::string& extensions,
                             const Issue& issue) {
  // -utf8: a subject's bytes are its UTF-8 characters, not one Latin-1 character each.
  std::vector<std::string> req = {"req",   "-new",  "-config", "ca.cnf",     "-utf8",
                                  "-subj", subject, "-out",    name + ".csr"};
  if (issue.key == "ec") {
    req.insert(req.end(), {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                           "-keyout", name + ".key"});
  } else if (issue.key.starts_with("rsa:")) {
    req.insert(req.end(), {"-newkey", issue.key, "-nodes", "-keyout", name + ".key"});
  } else {
    // The reused key is copied under the new name, so that this certificate can be an issuer or be
    // served like the others. copy_file refuses to overwrite: `name`.key must not exist yet.
    std::error_code error;
    if (!std::filesystem::copy_file(path(issue.key + ".key"), path(name + ".key"), error)) {
      error_ = "can't copy the key " + issue.key;
      return false;
    }
    req.insert(req.end(), {"-key", name + ".key"});
  }
  if (!run("openssl", req)) return false;
  // openssl 3.0 still signs with MD5 and SHA-1 when asked; only verifiers refuse them.
  std::vector<std::string> ca = {
      "ca",          "-batch",     "-notext",     "-config",     "ca.cnf",   "-in",
      name + ".csr", "-out",       name + ".pem", "-extensions", extensions, "-md",
      issue.digest,  "-startdate", issue.start,   "-enddate",    issue.end};
  // With -selfsign the request's own key signs, and the subject becomes the issuer too.
  if (issuer.empty()) {
    ca.insert(ca.end(), {"-selfsign", "-keyfile", name + ".key"});
  } else {
    ca.insert(ca.end(), {"-cert", issuer + ".pem", "-keyfile", issuer + ".key"});
  }
  return run("openssl", ca);
}

}  // namespace pelmora::testing
