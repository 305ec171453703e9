// bench-windows-large PROGRAM [SIZE_MIB]: one whole update of a signed executable of SIZE_MIB
// (default 2600: more than a 32-bit process can map) through the Windows window under Wine.
// PROGRAM is a Windows build's bench-large-update.exe (x86 or x64); the prefix is WINEPREFIX's.
// nginx serves the file on loopback, the program updates a folder holding version 1.0.0.3 to
// 1.0.0.4, and this prints what it measured, then checks that Pelmora.exe is the served file.
#include <QCoreApplication>
#include <QTemporaryDir>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "base/serverlayout.h"
#include "files.h"
#include "largeupdate.h"
#include "pewriter.h"
#include "signing.h"
#include "tlsfixtures.h"

using namespace pelmora;
using namespace pelmora::testing;

namespace {

// The path as a Windows program under Wine names it (Wine's drive Z: is /).
std::string windowsPath(const std::filesystem::path& path) {
  std::string text = "Z:" + std::filesystem::absolute(path).string();
  for (char& c : text)
    if (c == '/') c = '\\';
  return text;
}

std::string quoted(const std::string& text) { return "'" + text + "'"; }

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    std::fprintf(stderr, "usage: bench-windows-large PROGRAM [SIZE_MIB]\n");
    return 2;
  }
  const std::filesystem::path program = std::filesystem::absolute(argv[1]);
  const std::size_t mib = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 2600;
  QCoreApplication app(argc, argv);

  SigningPki pki;
  QTemporaryDir work;
  const std::filesystem::path root = work.path().toStdString();
  const auto docroot = root / "docroot";
  const auto folder = root / "app";
  const auto anchor = root / "anchor.pem";
  const auto served = docroot / layout::kServerFolder / layout::kExecutableFile;
  std::filesystem::create_directories(served.parent_path());
  std::filesystem::create_directories(folder);
  if (!writeLargeUpdate(pki, mib, served)) return 1;
  if (!writeFile(folder / layout::kMainName, installedProgram(pki)) ||
      !writeFile(docroot / layout::kServerFolder / layout::kVersionFile, "1.0.0.4") ||
      !writeFile(anchor, pki.anchorPem()))
    return 1;
  const auto size = std::filesystem::file_size(served);
  std::printf("the update: %llu bytes (%.2f GiB)\n", static_cast<unsigned long long>(size),
              static_cast<double>(size) / (1024.0 * 1024.0 * 1024.0));

  TlsPki tlsPki;  // unused by a plain-HTTP site, but the fixture wants one
  Nginx nginx(tlsPki, docroot, {Site{.tls = false}});
  if (!tlsPki.ok() || !nginx.ok()) {
    std::fprintf(stderr, "nginx: %s%s\n", tlsPki.error().c_str(), nginx.error().c_str());
    return 1;
  }
  const std::string host = "127.0.0.1:" + std::to_string(nginx.port(0));
  const std::filesystem::path wineRun =
      std::filesystem::path(PELMORA_SOURCE_DIR) / "cmake" / "wine-run.sh";
  std::fflush(stdout);
  const std::string command = "bash " + quoted(wineRun.string()) + " " + quoted(program.string()) +
                              " " + host + " " + quoted(windowsPath(folder)) + " " +
                              quoted(windowsPath(anchor));
  const int status = std::system(command.c_str());
  const std::string compare = "cmp -s " + quoted(served.string()) + " " +
                              quoted((folder / layout::kMainName).string());
  const bool same = std::system(compare.c_str()) == 0;
  std::printf("Pelmora.exe %s the served file\n", same ? "is" : "is NOT");
  if (status != 0 || !same) {
    std::printf("the run's log:\n%s\n", readFile(folder / "PelmoraUpdate.log").c_str());
    return 1;
  }
  return 0;
}
