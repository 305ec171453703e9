// bench-update [SIZE_MIB]: runs one whole update of a signed executable of SIZE_MIB (default
// 256) from a loopback server through the real window offscreen, three times, and prints the
// best time of each step, the throughput and the peak memory beside curl's download from the
// same server and sha256sum over the same file.
//
// The server runs in a child process (this program started again with --serve), so its copy
// of the file doesn't count in the updater's memory.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <QApplication>
#include <QPushButton>
#include <QTest>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

#include "httpserver.h"
#include "pUpdate.h"
#include "pewriter.h"
#include "signing.h"
#include "windowharness.h"

using namespace pelmora;
using namespace pelmora::testing;
using Clock = std::chrono::steady_clock;

namespace {

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

long peakRssKiB() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

long currentRssKiB() {
  long pages = 0, resident = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// The child: serves the file and its version, prints the port, and runs until stdin closes.
int serve(const char* file, const char* version) {
  const auto bytes = readAll(file);
  HttpServer server;
  server.on("GET", "/pelmora/versioninfo.asp", {.bytes = response(200, version)});
  server.on(
      "HEAD", "/pelmora/pelmora.exe",
      {.bytes = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(bytes.size()) + "\r\n\r\n"});
  server.on("GET", "/pelmora/pelmora.exe",
            {.bytes = response(200, std::string_view(bytes.data(), bytes.size()))});
  std::printf("%u\n", server.port());
  std::fflush(stdout);
  char c;
  while (::read(STDIN_FILENO, &c, 1) > 0) {
  }
  return 0;
}

// Runs a command through the shell `runs` times; the best wall time in seconds.
double bestOf(int runs, const std::string& command) {
  double best = 1e9;
  for (int i = 0; i < runs; ++i) {
    const auto start = Clock::now();
    if (std::system(command.c_str()) != 0) return -1;
    best = std::min(best, seconds(Clock::now() - start));
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--serve") return serve(argv[2], argv[3]);
  const std::size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 256;
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);

  std::printf("preparing a signed %zu MiB executable...\n", mib);
  std::fflush(stdout);
  SigningPki pki;
  if (!pki.ok()) {
    std::fprintf(stderr, "signing fixtures failed: %s\n", pki.error().c_str());
    return 1;
  }
  QTemporaryDir work;
  const std::filesystem::path served = work.path().toStdString() + "/served.exe";
  const std::filesystem::path installed = work.path().toStdString() + "/installed.exe";
  PeOptions options;
  options.fileVersion = makeVersion(1, 0, 0, 4);
  options.codeSize = mib * 1024 * 1024;
  const std::filesystem::path unsignedFile = served.string() + ".unsigned";
  if (!writeFile(unsignedFile, buildPe(options)) || !pki.signFile(unsignedFile, served)) {
    std::fprintf(stderr, "signing failed: %s\n", pki.error().c_str());
    return 1;
  }
  std::filesystem::remove(unsignedFile);
  options.fileVersion = makeVersion(1, 0, 0, 3);
  options.codeSize = 4096;
  if (!writeFile(installed, pki.sign(buildPe(options)))) return 1;
  const auto fileSize = std::filesystem::file_size(served);

  // The server, in a child process that lives as long as its stdin pipe.
  int toChild[2], fromChild[2];
  if (::pipe(toChild) != 0 || ::pipe(fromChild) != 0) return 1;
  const pid_t child = ::fork();
  if (child == 0) {
    ::dup2(toChild[0], STDIN_FILENO);
    ::dup2(fromChild[1], STDOUT_FILENO);
    ::close(toChild[1]);
    ::close(fromChild[0]);
    ::execl("/proc/self/exe", argv[0], "--serve", served.c_str(), "1.0.0.4",
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(toChild[0]);
  ::close(fromChild[1]);
  char portText[16] = {};
  if (::read(fromChild[0], portText, sizeof portText - 1) <= 0) return 1;
  const std::string host = "127.0.0.1:" + std::to_string(std::atoi(portText));

  std::map<std::string, double> best;
  double bestTotal = 1e9;
  long idleRss = 0;
  for (int run = 0; run < 3; ++run) {
    UpdaterFolder folder;
    std::filesystem::copy_file(installed, folder.mainExe());
    auto settings = folder.settings(host);
    settings.trust = pki.trust();
    settings.readTimeout = std::chrono::seconds(60);
    std::map<std::string, Clock::time_point> at;
    settings.onStep = [&](const char* step) { at[step] = Clock::now(); };
    TfrmUpdate window(std::move(settings));
    window.show();
    QApplication::processEvents();
    if (run == 0) idleRss = currentRssKiB();
    if (!waitForFinish(window, 600000) ||
        WindowControls(window).cell(1, 1) != QStringLiteral("完成")) {
      std::fprintf(stderr, "the update did not finish: %s\n",
                   WindowControls(window).cell(1, 1).toStdString().c_str());
      return 1;
    }
    const char* steps[] = {"download", "write", "verify", "replace", "end"};
    for (int i = 0; i + 1 < 5; ++i) {
      const double t = seconds(at[steps[i + 1]] - at[steps[i]]);
      best[steps[i]] = best.count(steps[i]) ? std::min(best[steps[i]], t) : t;
    }
    bestTotal = std::min(bestTotal, seconds(at["end"] - at["download"]));
    window.hide();
  }
  const long peakRss = peakRssKiB();

  const std::string url = "http://" + host + "/pelmora/pelmora.exe";
  const double curl = bestOf(3, "curl -sf -o /dev/null " + url);
  const double sha = bestOf(3, "sha256sum " + served.string() + " >/dev/null");
  ::close(toChild[1]);
  ::waitpid(child, nullptr, 0);

  const double mibSize = double(fileSize) / (1024.0 * 1024.0);
  std::printf("\nwhole update of a %.1f MiB signed executable, best of 3 runs:\n", mibSize);
  std::printf("  %-10s %8s %10s\n", "step", "seconds", "MiB/s");
  for (const char* step : {"download", "write", "verify", "replace"})
    std::printf("  %-10s %8.3f %10.0f\n", step, best[step], mibSize / best[step]);
  std::printf("  %-10s %8.3f %10.0f\n", "total", bestTotal, mibSize / bestTotal);
  std::printf("\nsame bytes, same server, best of 3:\n");
  std::printf("  curl download      %8.3f s   updater/curl      = %.2f\n", curl,
              best["download"] / curl);
  std::printf("  sha256sum          %8.3f s   verify/sha256sum  = %.2f\n", sha,
              best["verify"] / sha);
  std::printf("\nmemory:\n");
  std::printf("  idle window RSS       %8.1f MiB\n", static_cast<double>(idleRss) / 1024.0);
  std::printf("  peak RSS              %8.1f MiB\n", static_cast<double>(peakRss) / 1024.0);
  std::printf("  peak - idle           %8.1f MiB  (file %.1f MiB, ratio %.2f)\n",
              static_cast<double>(peakRss - idleRss) / 1024.0, mibSize,
              static_cast<double>(peakRss - idleRss) / 1024.0 / mibSize);
  return 0;
}
