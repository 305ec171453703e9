// pelmora-release: the maker's companion to the updater, sharing the updater's own code.
//   pelmora-release version FILE...   prints, one line per FILE, the installed version text the
//                                     updater would read from it ("0" when it has none)
//   pelmora-release verify [--ca PEM] [--publisher NAME] FILE...
//                                     says whether the updater's signature check accepts each
//                                     FILE and whether its names may replace Pelmora.exe (as
//                                     if none were installed), and which check failed if not
//   pelmora-release publish [--force] [--ca PEM] [--publisher NAME] FILE DOCROOT
//                                     verifies FILE (its names against the pelmora.exe already
//                                     published there, if any), then writes
//                                     DOCROOT/pelmora/pelmora.exe and
//                                     DOCROOT/pelmora/versioninfo.asp (its own version) so that
//                                     the two always agree; a version not newer than the one
//                                     published there only with --force
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/opensslinit.h"
#include "base/serverlayout.h"
#include "image/authenticode.h"
#include "image/imagereader.h"
#include "image/peversion.h"
#include "image/versiontext.h"
#include "run/settings.h"
#include "system/readonlyfile.h"
#include "system/oserror.h"
#include "system/tempfile.h"

#ifdef _WIN32
#include <windows.h>

#include "system/dllsearch_win32.h"
#endif

namespace {

using Args = std::span<const std::string>;

// Arguments and printed paths are UTF-8 on every platform, so that a folder named in Chinese
// works on Windows too, where the command line arrives as UTF-16.
std::filesystem::path pathOf(const std::string& utf8) {
  return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

std::string utf8Of(const std::filesystem::path& path) {
  const std::u8string text = path.u8string();
  return {text.begin(), text.end()};
}

constexpr char kSynopsis[] =
    "usage: pelmora-release version FILE...\n"
    "       pelmora-release verify [--ca PEM] [--publisher NAME] FILE...\n"
    "       pelmora-release publish [--force] [--ca PEM] [--publisher NAME] FILE DOCROOT\n"
    "       pelmora-release help\n";

constexpr char kHelp[] =
    "pelmora-release: the maker's companion to the Pelmora updater. It judges files with the\n"
    "updater's own checks, and publishes them so that the version text and the file agree.\n"
    "\n"
    "pelmora-release version FILE...\n"
    "    Prints, one line per FILE, the version text the updater reads from it (\"0\" when it\n"
    "    has no readable version).\n"
    "    example: pelmora-release version Pelmora.exe\n"
    "\n"
    "pelmora-release verify [--ca PEM] [--publisher NAME] FILE...\n"
    "    Says for each FILE whether the updater accepts it: its Authenticode signature against\n"
    "    the trust anchors and the publisher's name (this build's own unless given), and the\n"
    "    names in its version resource. A refusal names what was expected and what was found.\n"
    "    example: pelmora-release verify --ca anchors.pem --publisher \"Example Software Ltd\" "
    "Pelmora-signed.exe\n"
    "\n"
    "pelmora-release publish [--force] [--ca PEM] [--publisher NAME] FILE DOCROOT\n"
    "    Verifies FILE as the updater will (its names also against the file published there\n"
    "    before), then writes DOCROOT/pelmora/pelmora.exe and DOCROOT/pelmora/versioninfo.asp\n"
    "    (FILE's version), each by one rename, the executable first. A version not newer than\n"
    "    the one published needs --force.\n"
    "    example: pelmora-release publish Pelmora-signed.exe www\n"
    "\n"
    "pelmora-release help, --help, -h\n"
    "    This text.\n"
    "\n"
    "Options may stand before or after the files; --ca=PEM is --ca PEM; -- ends the options.\n"
    "Exit status: 0 done (every file accepted), 1 a file refused or a failure, 2 a usage error.\n";

// A usage error: what is wrong, then the synopsis; exit status 2.
int usage(const std::string& problem) {
  std::fprintf(stderr, "pelmora-release: %s\n%s(pelmora-release help says more)\n",
               problem.c_str(), kSynopsis);
  return 2;
}

int help() {
  std::fputs(kHelp, stdout);
  return std::fflush(stdout) == 0 ? 0 : 1;
}

// A command's options and its other arguments, in order. Options may stand anywhere; "--"
// ends them; "--name=value" is "--name value".
struct Parsed {
  std::optional<std::string> ca;
  std::optional<std::string> publisher;
  bool force = false;
  std::vector<std::string> operands;
  std::string error;  // a usage error, when not empty
};

Parsed parse(Args args, bool takesTrust, bool takesForce) {
  Parsed parsed;
  bool options = true;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string arg = args[i];
    if (!options || arg.size() < 2 || arg[0] != '-') {
      parsed.operands.push_back(arg);
      continue;
    }
    if (arg == "--") {
      options = false;
      continue;
    }
    std::optional<std::string> value;
    if (const std::size_t equals = arg.find('='); arg.starts_with("--") && equals != std::string::npos) {
      value = arg.substr(equals + 1);
      arg.resize(equals);
    }
    if (arg == "--force" && takesForce && !value) {
      parsed.force = true;
      continue;
    }
    if ((arg == "--ca" || arg == "--publisher") && takesTrust) {
      if (!value) {
        if (i + 1 == args.size()) {
          parsed.error = arg + " needs a value";
          return parsed;
        }
        value = args[++i];
      }
      (arg == "--ca" ? parsed.ca : parsed.publisher) = *value;
      continue;
    }
    parsed.error = "unknown option " + arg;
    return parsed;
  }
  return parsed;
}

// The trust to check with: this build's own, with what the options give in its place. Empty
// when the PEM file can't be read (it says why).
std::optional<pelmora::TrustSettings> trustOf(const Parsed& parsed) {
  pelmora::TrustSettings trust = pelmora::buildSettings().trust;
  if (parsed.publisher) trust.publisherName = *parsed.publisher;
  if (parsed.ca) {
    std::ifstream in(pathOf(*parsed.ca), std::ios::binary);
    if (!in) {
      std::fprintf(stderr, "pelmora-release: cannot read the trust anchors %s: %s\n",
                   parsed.ca->c_str(), std::strerror(errno));
      return std::nullopt;
    }
    trust.anchorPem.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  return trust;
}

// Nothing when `path` names a file that can be read; otherwise why not.
std::optional<std::string> unreadable(const std::filesystem::path& path) {
  std::error_code error;
  const auto status = std::filesystem::status(path, error);
  if (error || !std::filesystem::exists(status)) return "no such file";
  if (std::filesystem::is_directory(status)) return "a folder, not a file";
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::string("cannot be read: ") + std::strerror(errno);
  return std::nullopt;
}

int versionCommand(Args args) {
  const Parsed parsed = parse(args, false, false);
  if (!parsed.error.empty()) return usage("version: " + parsed.error);
  if (parsed.operands.empty()) return usage("version: no FILE given");
  bool allRead = true;
  for (const std::string& file : parsed.operands) {
    if (const auto why = unreadable(pathOf(file))) {
      std::fflush(stdout);
      std::fprintf(stderr, "pelmora-release: %s: %s\n", file.c_str(), why->c_str());
      allRead = false;
      continue;
    }
    std::printf("%s\n", pelmora::installedVersionText(pathOf(file)).c_str());
  }
  if (std::fflush(stdout) != 0) return 1;
  return allRead ? 0 : 1;
}

std::string namesText(const pelmora::VersionNames& names) {
  return "OriginalFilename \"" + names.originalFilename + "\", ProductName \"" + names.productName +
         "\"";
}

// Nothing when the updater takes a file named `offered` in place of one named `installed`;
// otherwise why it doesn't (the updater says "失败-下载文件版本不符.").
std::optional<std::string> namesRefusal(const pelmora::ImageReader& bytes,
                                        const std::optional<pelmora::VersionNames>& installed) {
  const auto offered = pelmora::readVersionNames(bytes);
  if (pelmora::sameProgram(installed, offered)) return std::nullopt;
  if (!offered)
    return pelmora::readFileVersion(bytes) ? "its version resource's names can't be read"
                                           : "it has no version resource (VERSIONINFO)";
  const bool named =
      installed && (!installed->originalFilename.empty() || !installed->productName.empty());
  return "it names another program (" + namesText(*offered) + "), where " +
         (named ? "the file it replaces has " + namesText(*installed)
                : std::string("an OriginalFilename must be \"Pelmora.exe\""));
}

// What the tool reads or writes of a file at a time: a release near the download cap is never
// held whole, so the 32-bit tool publishes it as the 64-bit one does.
constexpr std::size_t kBlockSize = std::size_t{1} << 20;

// Why the signature check refuses `bytes`, naming what it expected and what it found; nothing
// when it accepts them. The check takes the file as the updater takes its download.
std::optional<std::string> signatureRefusal(const pelmora::ImageReader& bytes,
                                            const pelmora::TrustSettings& trust) {
  using pelmora::SignatureCheck;
  if (trust.anchorPem.empty() || trust.publisherName.empty()) {
    std::string missing;
    if (trust.anchorPem.empty())
      missing = "no trust anchor (give --ca PEM, or build with PELMORA_PUBLISHER_CA)";
    if (trust.publisherName.empty())
      missing += std::string(missing.empty() ? "" : " and ") +
                 "no publisher's name (give --publisher NAME, or build with "
                 "PELMORA_PUBLISHER_NAME)";
    return missing;
  }
  pelmora::AuthenticodeStream check(trust);
  std::vector<std::uint8_t> block(kBlockSize);
  for (std::uint64_t at = 0; at < bytes.size(); at += block.size()) {
    const std::span<std::uint8_t> piece(
        block.data(), static_cast<std::size_t>(std::min<std::uint64_t>(bytes.size() - at, block.size())));
    if (!bytes.read(at, piece)) return std::string("the file could not be read");
    if (!check.update(piece)) break;
  }
  const SignatureCheck result = check.finish(std::time(nullptr), &bytes);
  if (result == SignatureCheck::Ok) return std::nullopt;
  const pelmora::SignatureDetail& detail = check.detail();
  std::string why = pelmora::describe(result);
  const std::string signer = detail.signer.empty() ? "none found" : detail.signer;
  switch (result) {
    case SignatureCheck::WrongPublisher:
      why += ": expected CN=" + trust.publisherName + ", found " + signer;
      break;
    case SignatureCheck::UntrustedChain:
      why += ": signer " + signer +
             (detail.chainError.empty() ? "" : ", OpenSSL says: " + detail.chainError);
      break;
    case SignatureCheck::WeakCertificate:
    case SignatureCheck::NoCodeSigningUsage:
    case SignatureCheck::BadTimestamp:
      if (!detail.signer.empty()) why += " (signer " + detail.signer + ")";
      if (!detail.chainError.empty()) why += ": " + detail.chainError;
      break;
    default:
      break;
  }
  return why;
}

int verifyCommand(Args args) {
  const Parsed parsed = parse(args, true, false);
  if (!parsed.error.empty()) return usage("verify: " + parsed.error);
  if (parsed.operands.empty()) return usage("verify: no FILE given");
  const auto trust = trustOf(parsed);
  if (!trust) return 1;
  bool allGood = true;
  for (const std::string& file : parsed.operands) {
    std::optional<std::string> refusal = unreadable(pathOf(file));
    const pelmora::ReadOnlyFile image(pathOf(file));
    if (!refusal && !image.ok()) refusal = "cannot be read (an empty file?)";
    if (!refusal) refusal = signatureRefusal(image.reader(), *trust);
    if (!refusal) refusal = namesRefusal(image.reader(), std::nullopt);
    if (refusal) {
      std::printf("%s: rejected: %s\n", file.c_str(), refusal->c_str());
      allGood = false;
    } else {
      std::printf("%s: accepted (version %s)\n", file.c_str(),
                  pelmora::installedVersionText(pathOf(file)).c_str());
    }
  }
  return allGood ? 0 : 1;
}

std::string osErrorText(const pelmora::OsError& error) {
  if (error.code == 0) return "no reason given by the system";
  return std::string(error.call) + ": " + std::to_string(error.code) + " " + error.text;
}

// Writes `content` under `target` through a temporary name beside it and one rename, so a
// client never reads a half-written file. Nothing on success; otherwise the system's reason.
std::optional<std::string> publishFile(const std::filesystem::path& target,
                                       const pelmora::ImageReader& content) {
  pelmora::TempFile temp;
  std::filesystem::path name = target.parent_path() / ".";
  name += target.filename();
  name += ".new";
  if (!temp.create(name)) return osErrorText(temp.lastError());
  std::vector<std::uint8_t> block(kBlockSize);
  for (std::uint64_t at = 0; at < content.size(); at += block.size()) {
    const std::span<std::uint8_t> piece(
        block.data(), static_cast<std::size_t>(std::min<std::uint64_t>(content.size() - at, block.size())));
    if (!content.read(at, piece)) return std::string("the file to publish could not be read");
    if (!temp.write({reinterpret_cast<const char*>(piece.data()), piece.size()}))
      return osErrorText(temp.lastError());
  }
  if (!temp.flush()) return osErrorText(temp.lastError());
  // A file published again keeps its permission bits; a new one is plain rw-r--r--.
  std::error_code error;
  if (std::filesystem::exists(target, error) && !temp.copyPermissions(target))
    return osErrorText(temp.lastError());
  if (temp.replace(target) != pelmora::TempFile::Placed::Ok) return osErrorText(temp.lastError());
  return std::nullopt;
}

// The version text the clients are offered now, as they read it; empty when nothing is.
std::string publishedVersionText(const std::filesystem::path& folder) {
  std::ifstream in(folder / pelmora::layout::kVersionFile, std::ios::binary);
  const std::string reply(std::istreambuf_iterator<char>(in), {});
  return std::string(pelmora::trimVersionReply(reply));
}

int publishCommand(Args args) {
  const Parsed parsed = parse(args, true, true);
  if (!parsed.error.empty()) return usage("publish: " + parsed.error);
  if (parsed.operands.size() != 2)
    return usage("publish: needs FILE and DOCROOT, got " + std::to_string(parsed.operands.size()) +
                 " argument" + (parsed.operands.size() == 1 ? "" : "s"));
  const auto trust = trustOf(parsed);
  if (!trust) return 1;
  const char* file = parsed.operands[0].c_str();
  const std::filesystem::path folder = pathOf(parsed.operands[1]) / pelmora::layout::kServerFolder;

  if (const auto why = unreadable(pathOf(parsed.operands[0]))) {
    std::fprintf(stderr, "pelmora-release: %s: %s\n", file, why->c_str());
    return 1;
  }
  const pelmora::ReadOnlyFile image(pathOf(parsed.operands[0]));
  if (!image.ok()) {
    std::fprintf(stderr, "pelmora-release: %s: cannot be read (an empty file?)\n", file);
    return 1;
  }
  const pelmora::ImageReader bytes = image.reader();
  if (const auto refusal = signatureRefusal(bytes, *trust)) {
    std::fprintf(stderr, "pelmora-release: %s is not accepted: %s\n", file, refusal->c_str());
    return 1;
  }
  const auto version = pelmora::readFileVersion(bytes);
  if (!version) {
    std::fprintf(stderr,
                 "pelmora-release: %s is not accepted: it has no file version (a VERSIONINFO "
                 "with FILEVERSION)\n",
                 file);
    return 1;
  }
  // Clients that installed the file published before hold this one to its names.
  if (const auto refusal = namesRefusal(bytes, pelmora::installedVersionNames(folder / pelmora::layout::kExecutableFile))) {
    std::fprintf(stderr, "pelmora-release: %s is not accepted: %s\n", file, refusal->c_str());
    return 1;
  }
  const std::string text = pelmora::versionText(*version);
  // Clients never take an older or the same version, so it would reach only new installs; and
  // putting it back over a newer one is a rollback, which must be meant.
  const std::string publishedText = publishedVersionText(folder);
  const auto published = pelmora::parseVersion(publishedText);
  if (!parsed.force && published && pelmora::versionOf(*version) <= *published) {
    std::fprintf(stderr,
                 "pelmora-release: %s is version %s, not newer than the published %s; "
                 "--force publishes it all the same\n",
                 file, text.c_str(), publishedText.c_str());
    return 1;
  }
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  if (error) {
    std::fprintf(stderr, "pelmora-release: cannot make the folder %s: %s\n",
                 utf8Of(folder).c_str(), error.message().c_str());
    return 1;
  }
  // The executable first: a client that sees the new version text must find the new file.
  const pelmora::ImageReader versionFile(
      std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  for (const auto& [name, content] : {std::pair{pelmora::layout::kExecutableFile, &bytes},
                                      std::pair{pelmora::layout::kVersionFile, &versionFile}}) {
    if (const auto why = publishFile(folder / name, *content)) {
      std::fprintf(stderr, "pelmora-release: cannot write %s: %s\n",
                   utf8Of(folder / name).c_str(), why->c_str());
      return 1;
    }
  }
  std::printf("published %s as version %s in %s\n", file, text.c_str(), utf8Of(folder).c_str());
  return 0;
}

int run(const std::vector<std::string>& args) {
  if (!pelmora::startOpenSsl()) {
    std::fprintf(stderr, "pelmora-release: OpenSSL could not start\n");
    return 1;
  }
  if (args.size() < 2) return usage("no command given");
  const std::string_view command = args[1];
  const Args rest = Args(args).subspan(2);
  if (command == "help" || command == "--help" || command == "-h") return help();
  if (command == "version") return versionCommand(rest);
  if (command == "verify") return verifyCommand(rest);
  if (command == "publish") return publishCommand(rest);
  return usage("unknown command " + std::string(command));
}

}  // namespace

#ifdef _WIN32
int wmain(int argc, wchar_t** argv) {
  // As the updater: DLLs come from System32 alone, never from the folder the tool sits in.
  if (!pelmora::win32::confineDllSearch()) return 1;
  ::SetConsoleOutputCP(CP_UTF8);
  std::vector<std::string> args;
  for (int i = 0; i < argc; ++i) args.push_back(utf8Of(std::filesystem::path(argv[i])));
  return run(args);
}
#else
int main(int argc, char** argv) { return run(std::vector<std::string>(argv, argv + argc)); }
#endif
