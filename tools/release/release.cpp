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
#include <cstdio>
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
#include "image/authenticode.h"
#include "image/peversion.h"
#include "image/versiontext.h"
#include "run/settings.h"
#include "system/mappedfile.h"
#include "system/tempfile.h"

#ifdef _WIN32
#include <windows.h>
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

int usage() {
  std::fprintf(stderr,
               "usage: pelmora-release version FILE...\n"
               "       pelmora-release verify [--ca PEM] [--publisher NAME] FILE...\n"
               "       pelmora-release publish [--force] [--ca PEM] [--publisher NAME] FILE "
               "DOCROOT\n");
  return 2;
}

int versionCommand(Args files) {
  if (files.empty()) return usage();
  for (const std::string& file : files)
    std::printf("%s\n", pelmora::installedVersionText(pathOf(file)).c_str());
  return std::fflush(stdout) == 0 ? 0 : 1;
}

// Takes --ca and --publisher (and --force, where `force` is given) off the front of `args`;
// the built-in trust otherwise.
bool trustOptions(Args& args, pelmora::TrustSettings& trust, bool* force = nullptr) {
  trust = pelmora::buildSettings().trust;
  while (!args.empty()) {
    const std::string_view option = args[0];
    if (option == "--force" && force != nullptr) {
      *force = true;
      args = args.subspan(1);
      continue;
    }
    if (args.size() < 2) break;
    if (option == "--publisher") {
      trust.publisherName = args[1];
    } else if (option == "--ca") {
      std::ifstream in(pathOf(args[1]), std::ios::binary);
      if (!in) {
        std::fprintf(stderr, "pelmora-release: cannot read %s\n", args[1].c_str());
        return false;
      }
      trust.anchorPem.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    } else {
      break;
    }
    args = args.subspan(2);
  }
  return true;
}

std::string namesText(const pelmora::VersionNames& names) {
  return "OriginalFilename \"" + names.originalFilename + "\", ProductName \"" + names.productName +
         "\"";
}

// Nothing when the updater takes a file named `offered` in place of one named `installed`;
// otherwise why it doesn't (the updater says "失败-下载文件版本不符.").
std::optional<std::string> namesRefusal(const std::optional<pelmora::VersionNames>& installed,
                                        const std::optional<pelmora::VersionNames>& offered) {
  if (pelmora::sameProgram(installed, offered)) return std::nullopt;
  if (!offered) return "its version resource's names can't be read";
  const bool named =
      installed && (!installed->originalFilename.empty() || !installed->productName.empty());
  return "it names another program (" + namesText(*offered) + "), where " +
         (named ? "the file it replaces has " + namesText(*installed)
                : std::string("an OriginalFilename must be \"Pelmora.exe\""));
}

int verifyCommand(Args args) {
  pelmora::TrustSettings trust;
  if (!trustOptions(args, trust)) return 2;
  if (args.empty()) return usage();
  bool allGood = true;
  for (const std::string& file : args) {
    const auto result = pelmora::verifyFile(pathOf(file), trust);
    const auto refusal =
        result != pelmora::SignatureCheck::Ok
            ? std::optional<std::string>(pelmora::describe(result))
            : namesRefusal(std::nullopt, pelmora::installedVersionNames(pathOf(file)));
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

// Writes `bytes` under `target` through a temporary name beside it and one rename, so a client
// never reads a half-written file.
bool publishFile(const std::filesystem::path& target, std::span<const char> bytes) {
  pelmora::TempFile temp;
  std::filesystem::path name = target.parent_path() / ".";
  name += target.filename();
  name += ".new";
  if (!temp.create(name) || !temp.write(bytes) || !temp.flush()) return false;
  // A file published again keeps its permission bits; a new one is plain rw-r--r--.
  std::error_code error;
  if (std::filesystem::exists(target, error) && !temp.copyPermissions(target)) return false;
  return temp.replace(target) == pelmora::TempFile::Placed::Ok;
}

// The version text the clients are offered now, as they read it; empty when nothing is.
std::string publishedVersionText(const std::filesystem::path& folder) {
  std::ifstream in(folder / "versioninfo.asp", std::ios::binary);
  const std::string reply(std::istreambuf_iterator<char>(in), {});
  return std::string(pelmora::trimVersionReply(reply));
}

int publishCommand(Args args) {
  pelmora::TrustSettings trust;
  bool force = false;
  if (!trustOptions(args, trust, &force)) return 2;
  if (args.size() != 2) return usage();
  const char* file = args[0].c_str();
  const std::filesystem::path folder = pathOf(args[1]) / "pelmora";

  const pelmora::MappedFile image(pathOf(args[0]));
  if (!image.ok()) {
    std::fprintf(stderr, "pelmora-release: cannot read %s\n", file);
    return 1;
  }
  const auto bytes = image.bytes();
  const auto result = pelmora::verifyAuthenticode(bytes, trust, std::time(nullptr));
  if (result != pelmora::SignatureCheck::Ok) {
    std::fprintf(stderr, "pelmora-release: %s is not accepted: %s\n", file,
                 pelmora::describe(result));
    return 1;
  }
  const auto version = pelmora::readFileVersion(bytes);
  if (!version) {
    std::fprintf(stderr, "pelmora-release: %s has no file version\n", file);
    return 1;
  }
  // Clients that installed the file published before hold this one to its names.
  const auto refusal = namesRefusal(pelmora::installedVersionNames(folder / "pelmora.exe"),
                                    pelmora::readVersionNames(bytes));
  if (refusal) {
    std::fprintf(stderr, "pelmora-release: %s is not accepted: %s\n", file, refusal->c_str());
    return 1;
  }
  const std::string text = pelmora::versionText(*version);
  // Clients never take an older or the same version, so it would reach only new installs; and
  // putting it back over a newer one is a rollback, which must be meant.
  const std::string publishedText = publishedVersionText(folder);
  const auto published = pelmora::parseVersion(publishedText);
  if (!force && published && pelmora::versionOf(*version) <= *published) {
    std::fprintf(stderr,
                 "pelmora-release: %s is version %s, not newer than the published %s; "
                 "--force publishes it all the same\n",
                 file, text.c_str(), publishedText.c_str());
    return 1;
  }
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  // The executable first: a client that sees the new version text must find the new file.
  const std::span<const char> exe(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  if (error || !publishFile(folder / "pelmora.exe", exe) ||
      !publishFile(folder / "versioninfo.asp", text)) {
    std::fprintf(stderr, "pelmora-release: cannot write into %s\n", utf8Of(folder).c_str());
    return 1;
  }
  std::printf("published %s as version %s in %s\n", file, text.c_str(), utf8Of(folder).c_str());
  return 0;
}

int run(const std::vector<std::string>& args) {
  if (!pelmora::startOpenSsl()) {
    std::fprintf(stderr, "pelmora-release: OpenSSL could not start\n");
    return 1;
  }
  if (args.size() < 2) return usage();
  const std::string_view command = args[1];
  const Args rest = Args(args).subspan(2);
  if (command == "version") return versionCommand(rest);
  if (command == "verify") return verifyCommand(rest);
  if (command == "publish") return publishCommand(rest);
  return usage();
}

}  // namespace

#ifdef _WIN32
int wmain(int argc, wchar_t** argv) {
  // As the updater: DLLs come from System32 alone, never from the folder the tool sits in.
  if (!::SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32)) return 1;
  ::SetConsoleOutputCP(CP_UTF8);
  std::vector<std::string> args;
  for (int i = 0; i < argc; ++i) args.push_back(utf8Of(std::filesystem::path(argv[i])));
  return run(args);
}
#else
int main(int argc, char** argv) { return run(std::vector<std::string>(argv, argv + argc)); }
#endif
