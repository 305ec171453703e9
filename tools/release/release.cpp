// pelmora-release: the maker's companion to the updater, sharing the updater's own code.
//   pelmora-release version FILE...   prints, one line per FILE, the installed version text the
//                                     updater would read from it ("0" when it has none)
//   pelmora-release verify [--ca PEM] [--publisher NAME] FILE...
//                                     says whether the updater's signature check accepts each
//                                     FILE and whether its names may replace Pelmora.exe (as
//                                     if none were installed), and which check failed if not
//   pelmora-release publish [--force] [--ca PEM] [--publisher NAME]
//                           [--offer-key KEY [--valid-days N]] FILE DOCROOT
//                                     verifies FILE (its names against the pelmora.exe already
//                                     published there, if any), then writes
//                                     DOCROOT/pelmora/pelmora.exe, with a key its signed offer
//                                     DOCROOT/pelmora/offer, and DOCROOT/pelmora/versioninfo.asp
//                                     (its own version) so that they always agree; a version
//                                     not newer than the one published there only with --force
//   pelmora-release refresh-offer --offer-key KEY [--valid-days N] DOCROOT
//                                     signs the published offer again with new dates, once the
//                                     files still agree with it (a daily job)
//   pelmora-release verify-offer --offer-pub PEM DOCROOT
//                                     checks the published offer as an updater built with the
//                                     key would: signature, product, version, file, dates
#include <algorithm>
#include <array>
#include <cerrno>
#include <cinttypes>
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
#include "base/opensslptr.h"
#include "base/serverlayout.h"
#include "image/authenticode.h"
#include "image/imagereader.h"
#include "image/offer.h"
#include "image/offersignature.h"
#include "image/peversion.h"
#include "image/sha256stream.h"
#include "image/versiontext.h"
#include "run/settings.h"
#include "system/readonlyfile.h"
#include "system/oserror.h"
#include "system/tempfile.h"

#include "offerkeyfile.h"

#ifdef _WIN32
#include <windows.h>

#include "system/dllsearch_win32.h"
#endif

namespace {

using Args = std::span<const std::string>;
using pelmora::layout::kOfferFile;
using pelmora::offerDigestText;
using pelmora::Sha256Stream;

// Arguments and printed paths are UTF-8 on every platform, so that a folder named in Chinese
// works on Windows too, where the command line arrives as UTF-16.
std::filesystem::path pathOf(const std::string& utf8) {
  return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

std::string utf8Of(const std::filesystem::path& path) {
  const std::u8string text = path.u8string();
  return {text.begin(), text.end()};
}

// The signed offer beside the server's two files.

// How long a signed offer says "up to date" by default, and at most: the longest a client can
// be held on an old version by an offer replayed to it.
constexpr int kDefaultValidDays = 30;
constexpr int kMaxValidDays = 365;

// (The help text names both.)
static_assert(kDefaultValidDays == 30 && kMaxValidDays == 365);

constexpr char kSynopsis[] =
    "usage: pelmora-release version FILE...\n"
    "       pelmora-release verify [--ca PEM] [--publisher NAME] FILE...\n"
    "       pelmora-release publish [--force] [--ca PEM] [--publisher NAME]\n"
    "                               [--offer-key KEY [--valid-days N]] FILE DOCROOT\n"
    "       pelmora-release refresh-offer --offer-key KEY [--valid-days N] DOCROOT\n"
    "       pelmora-release verify-offer --offer-pub PEM DOCROOT\n"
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
    "pelmora-release publish [--force] [--ca PEM] [--publisher NAME]\n"
    "                        [--offer-key KEY [--valid-days N]] FILE DOCROOT\n"
    "    Verifies FILE as the updater will (its names also against the file published there\n"
    "    before), then writes DOCROOT/pelmora/pelmora.exe and DOCROOT/pelmora/versioninfo.asp\n"
    "    (FILE's version), each by one rename, the executable first. A version not newer than\n"
    "    the one published needs --force. With --offer-key, the Ed25519 private key in PEM\n"
    "    (openssl genpkey -algorithm ed25519), it also writes DOCROOT/pelmora/offer between the\n"
    "    two: FILE's version, length and SHA-256, signed, valid for N days from now (default\n"
    "    30, at most 365). A DOCROOT that has an offer is published with --offer-key only.\n"
    "    example: pelmora-release publish --offer-key offer-key.pem Pelmora-signed.exe www\n"
    "\n"
    "pelmora-release refresh-offer --offer-key KEY [--valid-days N] DOCROOT\n"
    "    Signs DOCROOT's offer again, issued now and valid for N days (default 30), once it\n"
    "    is signed by KEY, pelmora.exe still has its length and SHA-256 and versioninfo.asp\n"
    "    its version; refuses otherwise, writing nothing. For a daily job: an offer that\n"
    "    expires makes the updaters that are up to date fail their check.\n"
    "    example: pelmora-release refresh-offer --offer-key offer-key.pem www\n"
    "\n"
    "pelmora-release verify-offer --offer-pub PEM DOCROOT\n"
    "    Checks DOCROOT's offer as an updater built with that public key would: its form, its\n"
    "    signature, the product, its version against versioninfo.asp, the length and SHA-256\n"
    "    of pelmora.exe, and its dates against this computer's clock. Each fault on a line.\n"
    "    Exit status 0 good, 1 refused (every such updater fails its check), 3 good but\n"
    "    expired or issued more than a day ahead (those that are up to date fail theirs).\n"
    "    example: pelmora-release verify-offer --offer-pub offer-pub.pem www\n"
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

// The options a command takes.
enum Option : unsigned {
  kForce = 1,
  kTrust = 2,     // --ca, --publisher
  kOfferKey = 4,  // --offer-key, --valid-days
  kOfferPub = 8,
};

// A command's options and its other arguments, in order. Options may stand anywhere; "--"
// ends them; "--name=value" is "--name value".
struct Parsed {
  std::optional<std::string> ca;
  std::optional<std::string> publisher;
  std::optional<std::string> offerKey;
  std::optional<std::string> offerPub;
  std::optional<int> validDays;
  bool force = false;
  std::vector<std::string> operands;
  std::string error;  // a usage error, when not empty
};

// The days of `text`, a whole number from 1 to kMaxValidDays; nothing for anything else.
std::optional<int> daysOf(const std::string& text) {
  if (text.empty() || text.size() > 3 ||
      !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  const int days = std::stoi(text);
  if (days < 1 || days > kMaxValidDays) return std::nullopt;
  return days;
}

Parsed parse(Args args, unsigned accepted) {
  Parsed parsed;
  const std::pair<const char*, unsigned> valued[] = {{"--ca", kTrust},
                                                     {"--publisher", kTrust},
                                                     {"--offer-key", kOfferKey},
                                                     {"--valid-days", kOfferKey},
                                                     {"--offer-pub", kOfferPub}};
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
    if (arg == "--force" && (accepted & kForce) && !value) {
      parsed.force = true;
      continue;
    }
    const auto option = std::find_if(std::begin(valued), std::end(valued), [&](const auto& known) {
      return arg == known.first && (accepted & known.second);
    });
    if (option == std::end(valued)) {
      parsed.error = "unknown option " + arg;
      return parsed;
    }
    if (!value) {
      if (i + 1 == args.size()) {
        parsed.error = arg + " needs a value";
        return parsed;
      }
      value = args[++i];
    }
    if (arg == "--ca") parsed.ca = *value;
    if (arg == "--publisher") parsed.publisher = *value;
    if (arg == "--offer-key") parsed.offerKey = *value;
    if (arg == "--offer-pub") parsed.offerPub = *value;
    if (arg == "--valid-days") {
      parsed.validDays = daysOf(*value);
      if (!parsed.validDays) {
        parsed.error = "--valid-days takes a whole number of days from 1 to " +
                       std::to_string(kMaxValidDays) + ", not \"" + *value + "\"";
        return parsed;
      }
    }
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
  const Parsed parsed = parse(args, 0);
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
  const Parsed parsed = parse(args, kTrust);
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

// The SHA-256 of all of `bytes`; nothing when they can't be read.
std::optional<std::array<std::uint8_t, 32>> sha256Of(const pelmora::ImageReader& bytes) {
  Sha256Stream hash;
  std::vector<std::uint8_t> block(kBlockSize);
  for (std::uint64_t at = 0; at < bytes.size(); at += block.size()) {
    const std::span<std::uint8_t> piece(
        block.data(),
        static_cast<std::size_t>(std::min<std::uint64_t>(bytes.size() - at, block.size())));
    if (!bytes.read(at, piece)) return std::nullopt;
    hash.update(piece);
  }
  return hash.finish();
}

// Writes `content` under `target` through a temporary name beside it and one rename, so a
// client never reads a half-written file. Nothing on success; otherwise the system's reason.
// `hash`, when given, takes the bytes as they are written.
std::optional<std::string> publishFile(const std::filesystem::path& target,
                                       const pelmora::ImageReader& content,
                                       Sha256Stream* hash = nullptr) {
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
    if (hash) hash->update(piece);
  }
  if (!temp.flush()) return osErrorText(temp.lastError());
  // A file published again keeps its permission bits; a new one is plain rw-r--r--.
  std::error_code error;
  if (std::filesystem::exists(target, error) && !temp.copyPermissions(target))
    return osErrorText(temp.lastError());
  if (temp.replace(target) != pelmora::TempFile::Placed::Ok) return osErrorText(temp.lastError());
  return std::nullopt;
}

pelmora::ImageReader readerOf(std::string_view text) {
  return pelmora::ImageReader(
      std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// The version text the clients are offered now, as they read it; empty when nothing is.
std::string publishedVersionText(const std::filesystem::path& folder) {
  std::ifstream in(folder / pelmora::layout::kVersionFile, std::ios::binary);
  const std::string reply(std::istreambuf_iterator<char>(in), {});
  return std::string(pelmora::trimVersionReply(reply));
}

// The whole of a small file the server serves, read as a client would take it: nothing, with
// `*why` set, when it is missing, unreadable or over `limit` bytes (a client stops there).
std::optional<std::string> readServedFile(const std::filesystem::path& path, std::size_t limit,
                                          std::string* why) {
  if (const auto problem = unreadable(path)) {
    *why = *problem;
    return std::nullopt;
  }
  std::ifstream in(path, std::ios::binary);
  std::string text(limit + 1, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<std::size_t>(in.gcount()));
  if (in.bad()) {
    *why = "cannot be read";
    return std::nullopt;
  }
  if (text.size() > limit) {
    *why = "larger than " + std::to_string(limit) + " bytes";
    return std::nullopt;
  }
  return text;
}

// The offer key named by --offer-key; empty after saying why it can't be used.
pelmora::EvpPkeyPtr offerKeyOf(const std::string& file) {
  std::string why;
  pelmora::EvpPkeyPtr key = pelmora::release::readOfferPrivateKey(pathOf(file), &why);
  if (!key)
    std::fprintf(stderr, "pelmora-release: the offer key %s %s\n", file.c_str(), why.c_str());
  return key;
}

// The signed text of `offer`, dated from now for `days`; empty after saying why not. It is
// read back and checked against the key's public half as an updater would, so that the
// tool never publishes an offer no updater built for this key accepts.
std::optional<std::string> signedOffer(pelmora::Offer offer, int days, EVP_PKEY* key) {
  offer.issued = static_cast<std::int64_t>(std::time(nullptr));
  offer.expires = offer.issued + std::int64_t{days} * 24 * 60 * 60;
  const auto signature = pelmora::release::signWith(key, pelmora::offerBody(offer));
  const auto publicKey = pelmora::release::publicKeyOf(key);
  if (!signature || !publicKey) {
    std::fprintf(stderr, "pelmora-release: OpenSSL could not sign the offer\n");
    return std::nullopt;
  }
  offer.signature = *signature;
  std::string text = pelmora::offerText(offer);
  std::string why;
  const auto back = pelmora::parseOffer(text, &why);
  if (!back || !pelmora::offerSignedBy(text, *back, *publicKey)) {
    std::fprintf(stderr, "pelmora-release: the signed offer does not check out%s%s\n",
                 why.empty() ? "" : ": ", why.c_str());
    return std::nullopt;
  }
  return text;
}

int publishCommand(Args args) {
  const Parsed parsed = parse(args, kTrust | kForce | kOfferKey);
  if (!parsed.error.empty()) return usage("publish: " + parsed.error);
  if (parsed.operands.size() != 2)
    return usage("publish: needs FILE and DOCROOT, got " + std::to_string(parsed.operands.size()) +
                 " argument" + (parsed.operands.size() == 1 ? "" : "s"));
  if (parsed.validDays && !parsed.offerKey)
    return usage("publish: --valid-days dates the offer, which only --offer-key KEY signs");
  const auto trust = trustOf(parsed);
  if (!trust) return 1;
  pelmora::EvpPkeyPtr offerKey;
  if (parsed.offerKey && !(offerKey = offerKeyOf(*parsed.offerKey))) return 1;
  const char* file = parsed.operands[0].c_str();
  const std::filesystem::path folder = pathOf(parsed.operands[1]) / pelmora::layout::kServerFolder;
  // Updaters built with the offer's key would hold the new version text to the old offer and
  // fail every check until someone noticed.
  std::error_code exists;
  if (!offerKey && std::filesystem::exists(folder / kOfferFile, exists)) {
    std::fprintf(stderr,
                 "pelmora-release: %s has a signed offer, which this file's version would not "
                 "match: publish with --offer-key KEY (or remove the offer if no updater is built "
                 "with PELMORA_OFFER_KEY)\n",
                 utf8Of(folder).c_str());
    return 1;
  }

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
  // The executable first, then its offer, then the version text: a client that sees the new
  // version text finds the offer and the file that go with it.
  const auto write = [&](const char* name, const pelmora::ImageReader& content,
                         Sha256Stream* hash) {
    const auto why = publishFile(folder / name, content, hash);
    if (why)
      std::fprintf(stderr, "pelmora-release: cannot write %s: %s\n",
                   utf8Of(folder / name).c_str(), why->c_str());
    return !why;
  };
  Sha256Stream hash;
  if (!write(pelmora::layout::kExecutableFile, bytes, offerKey ? &hash : nullptr)) return 1;
  std::optional<std::string> offer;
  if (offerKey) {
    const auto digest = hash.finish();
    if (!digest) {
      std::fprintf(stderr, "pelmora-release: OpenSSL could not hash %s\n", file);
      return 1;
    }
    pelmora::Offer claim;
    claim.product = pelmora::layout::kMainName;
    claim.version = text;
    claim.length = bytes.size();
    claim.sha256 = *digest;
    offer = signedOffer(claim, parsed.validDays.value_or(kDefaultValidDays), offerKey.get());
    if (!offer || !write(kOfferFile, readerOf(*offer), nullptr)) return 1;
  }
  if (!write(pelmora::layout::kVersionFile, readerOf(text), nullptr)) return 1;
  std::printf("published %s as version %s in %s\n", file, text.c_str(), utf8Of(folder).c_str());
  if (offer) {
    const auto signedClaim = pelmora::parseOffer(*offer, nullptr);
    std::printf("offer signed for %" PRIu64 " bytes of SHA-256 %s, until %s\n", signedClaim->length,
                offerDigestText(signedClaim->sha256).c_str(),
                pelmora::offerTime(signedClaim->expires).c_str());
  }
  return 0;
}

// The published offer, the version text and the executable of `folder`, as refresh-offer and
// verify-offer judge them.
struct Published {
  std::string offerBytes;
  std::optional<pelmora::Offer> offer;
  std::string versionText;
  std::vector<std::string> faults;  // each a reason no updater built with the key accepts it
};

// Reads `folder`'s offer and version text and checks them against each other and the
// executable, as an updater checks what it is served; the signature is the caller's.
Published readPublished(const std::filesystem::path& folder) {
  Published result;
  std::string why;
  const auto offerBytes = readServedFile(folder / kOfferFile, pelmora::kMaxOfferSize, &why);
  if (!offerBytes) {
    result.faults.push_back(std::string(kOfferFile) + ": " + why);
    return result;
  }
  result.offerBytes = *offerBytes;
  result.offer = pelmora::parseOffer(result.offerBytes, &why);
  if (!result.offer) {
    result.faults.push_back(std::string(kOfferFile) + ": not an offer: " + why);
    return result;
  }
  const pelmora::Offer& offer = *result.offer;
  if (offer.product != pelmora::layout::kMainName)
    result.faults.push_back("the offer is for another product (" + offer.product + ", not " +
                            pelmora::layout::kMainName + ")");
  const auto versionReply =
      readServedFile(folder / pelmora::layout::kVersionFile,
                     static_cast<std::size_t>(pelmora::buildSettings().maxVersionReply), &why);
  if (!versionReply) {
    result.faults.push_back(std::string(pelmora::layout::kVersionFile) + ": " + why);
  } else {
    result.versionText = pelmora::trimVersionReply(*versionReply);
    // Compared as versions, as the updater compares them: 1.2 is 1.2.0.0.
    const auto served = pelmora::parseVersion(result.versionText);
    if (!served)
      result.faults.push_back(std::string(pelmora::layout::kVersionFile) + " offers \"" +
                              result.versionText + "\", which is no version");
    else if (pelmora::parseVersion(offer.version) != served)
      result.faults.push_back("the offer is for version " + offer.version + ", but " +
                              pelmora::layout::kVersionFile + " offers \"" + result.versionText +
                              "\"");
  }
  const std::filesystem::path exe = folder / pelmora::layout::kExecutableFile;
  const pelmora::ReadOnlyFile image(exe);
  if (const auto problem = unreadable(exe); problem || !image.ok()) {
    result.faults.push_back(std::string(pelmora::layout::kExecutableFile) + ": " +
                            (problem ? *problem : "cannot be read"));
  } else if (image.size() != offer.length) {
    result.faults.push_back(std::string(pelmora::layout::kExecutableFile) + " is " +
                            std::to_string(image.size()) + " bytes, the offer says " +
                            std::to_string(offer.length));
  } else if (const auto digest = sha256Of(image.reader()); !digest) {
    result.faults.push_back(std::string(pelmora::layout::kExecutableFile) + " could not be read");
  } else if (*digest != offer.sha256) {
    result.faults.push_back(std::string(pelmora::layout::kExecutableFile) + "'s SHA-256 is " +
                            offerDigestText(*digest) + ", the offer says " +
                            offerDigestText(offer.sha256));
  }
  return result;
}

int refreshOfferCommand(Args args) {
  const Parsed parsed = parse(args, kOfferKey);
  if (!parsed.error.empty()) return usage("refresh-offer: " + parsed.error);
  if (parsed.operands.size() != 1)
    return usage("refresh-offer: needs DOCROOT, got " + std::to_string(parsed.operands.size()) +
                 " arguments");
  if (!parsed.offerKey) return usage("refresh-offer: needs --offer-key KEY");
  const pelmora::EvpPkeyPtr key = offerKeyOf(*parsed.offerKey);
  if (!key) return 1;
  const std::filesystem::path folder = pathOf(parsed.operands[0]) / pelmora::layout::kServerFolder;
  Published published = readPublished(folder);
  // Only what publish signed with this key is kept alive: someone who can write the docroot
  // but hasn't the key must not have the daily job vouch for their files.
  const auto publicKey = pelmora::release::publicKeyOf(key.get());
  if (published.offer &&
      (!publicKey || !pelmora::offerSignedBy(published.offerBytes, *published.offer, *publicKey)))
    published.faults.insert(published.faults.begin(),
                            "the offer is not signed by the key in " + *parsed.offerKey);
  if (!published.faults.empty()) {
    for (const std::string& fault : published.faults)
      std::fprintf(stderr, "pelmora-release: %s: %s\n", utf8Of(folder).c_str(), fault.c_str());
    std::fprintf(stderr,
                 "pelmora-release: the offer was not re-signed: it would vouch for what wasn't "
                 "published with it; publish the release again with --offer-key\n");
    return 1;
  }
  const auto offer =
      signedOffer(*published.offer, parsed.validDays.value_or(kDefaultValidDays), key.get());
  if (!offer) return 1;
  // A publish that ran meanwhile has put its own offer and version text there; this one, for
  // the release before, must not go over them.
  std::string why;
  if (readServedFile(folder / kOfferFile, pelmora::kMaxOfferSize, &why) != published.offerBytes ||
      publishedVersionText(folder) != published.versionText) {
    std::fprintf(stderr,
                 "pelmora-release: %s changed while the offer was being re-signed (a publish at "
                 "the same time?); nothing written, run it again\n",
                 utf8Of(folder).c_str());
    return 1;
  }
  if (const auto failure = publishFile(folder / kOfferFile, readerOf(*offer))) {
    std::fprintf(stderr, "pelmora-release: cannot write %s: %s\n",
                 utf8Of(folder / kOfferFile).c_str(), failure->c_str());
    return 1;
  }
  const auto renewed = pelmora::parseOffer(*offer, nullptr);
  std::printf("re-signed the offer for version %s in %s: issued %s, expires %s\n",
              renewed->version.c_str(), utf8Of(folder).c_str(),
              pelmora::offerTime(renewed->issued).c_str(),
              pelmora::offerTime(renewed->expires).c_str());
  return 0;
}

// How far ahead of this computer's clock an offer's issue may be, as the updater allows.

int verifyOfferCommand(Args args) {
  const Parsed parsed = parse(args, kOfferPub);
  if (!parsed.error.empty()) return usage("verify-offer: " + parsed.error);
  if (parsed.operands.size() != 1)
    return usage("verify-offer: needs DOCROOT, got " + std::to_string(parsed.operands.size()) +
                 " arguments");
  if (!parsed.offerPub) return usage("verify-offer: needs --offer-pub PEM");
  std::string why;
  const auto publicKey = pelmora::release::readOfferPublicKey(pathOf(*parsed.offerPub), &why);
  if (!publicKey) {
    std::fprintf(stderr, "pelmora-release: the offer's public key %s %s\n",
                 parsed.offerPub->c_str(), why.c_str());
    return 1;
  }
  const std::string& docroot = parsed.operands[0];
  Published published = readPublished(pathOf(docroot) / pelmora::layout::kServerFolder);
  if (published.offer &&
      !pelmora::offerSignedBy(published.offerBytes, *published.offer, *publicKey))
    published.faults.insert(published.faults.begin(),
                            "the offer is not signed by the key in " + *parsed.offerPub);
  for (const std::string& fault : published.faults)
    std::printf("%s: refused: %s\n", docroot.c_str(), fault.c_str());
  if (!published.faults.empty()) return 1;

  const pelmora::Offer& offer = *published.offer;
  const auto now = static_cast<std::int64_t>(std::time(nullptr));
  const std::string clock = " (this computer's clock: " + pelmora::offerTime(now) + ")";
  std::vector<std::string> dates;
  if (offer.expires <= now)
    dates.push_back("the offer expired at " + pelmora::offerTime(offer.expires) + clock +
                    ": updaters that have this version fail their check; run refresh-offer");
  if (offer.issued > now + pelmora::kOfferClockSlack)
    dates.push_back("the offer is issued at " + pelmora::offerTime(offer.issued) +
                    ", more than a day ahead" + clock + ": a clock is wrong");
  for (const std::string& fault : dates)
    std::printf("%s: out of date: %s\n", docroot.c_str(), fault.c_str());
  if (!dates.empty()) return 3;
  std::printf("%s: offer good: version %s, %" PRIu64 " bytes, issued %s, expires %s (in %" PRId64
              " days)\n",
              docroot.c_str(), offer.version.c_str(), offer.length,
              pelmora::offerTime(offer.issued).c_str(), pelmora::offerTime(offer.expires).c_str(),
              (offer.expires - now + 12 * 60 * 60) / (24 * 60 * 60));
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
  if (command == "refresh-offer") return refreshOfferCommand(rest);
  if (command == "verify-offer") return verifyOfferCommand(rest);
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
