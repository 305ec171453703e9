// bench-update [SIZE_MIB]: whole updates of a signed executable of SIZE_MIB (default 200) from a
// loopback server, each in a fresh updater process with the real window offscreen, three
// times, beside curl's download of the same file from the same server and sha256sum over it;
// then the same updates through squid on loopback (as through a company proxy), beside
// curl through the same squid; and the same updates by a build with an offer key, which also
// fetches the signed offer and takes the whole file's SHA-256 against it, each run beside one
// without, seven pairs in all: on two cores the disk's flush varies more from run to run than
// the offer costs, so the comparison gives both the best and the median of each side.
// For each run it measures, in the updater process: the time from the start of the process to
// the end of the run (less the window's fixed 100 ms start timer), each step of the download
// phase, the peak memory beside the idle window, and the longest gap between two turns of the
// message loop (the worst lateness of a 10 ms timer; the design's start pause, which processes
// no messages, is set to 0 here).
//
// nginx serves the file from its own processes, so its copy of the file is counted nowhere.
#include <sys/resource.h>
#include <unistd.h>
#include <QApplication>
#include <QPushButton>
#include <QTest>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "files.h"
#include "image/offer.h"
#include "image/sha256stream.h"
#include "largeupdate.h"
#include "offerkey.h"
#include "pewriter.h"
#include "signing.h"
#include "squid.h"
#include "tlsfixtures.h"
#include "window/qt/pUpdate_qt.h"
#include "windowharness.h"

using pelmora::qt::TfrmUpdate;

using namespace pelmora;
using namespace pelmora::testing;
using Clock = std::chrono::steady_clock;

namespace {

constexpr double kStartTimer = 0.100;  // the window's one-shot start timer

// The parts of a run: the check, then the steps of the download phase as the run names them.
constexpr int kParts = 7;
constexpr const char* kPart[kParts] = {"check",  "download", "pause", "write",
                                       "verify", "replace",  "end"};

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

// The updater child: one whole update in `folder`, figures on stdout as "name value" lines;
// through the proxy at 127.0.0.1:`proxyPort` unless it is 0, with the offer key in
// `offerKeyFile` (32 bytes) unless it is empty.
int update(int argc, char** argv, const std::string& host, const std::string& folder,
           const std::string& anchorFile, const std::string& publisher,
           Clock::time_point::rep startedAt, std::uint16_t proxyPort,
           const std::string& offerKeyFile) {
  const Clock::time_point started{Clock::duration(startedAt)};
  QApplication app(argc, argv);
  UpdaterSettings settings;
  if (!offerKeyFile.empty()) {
    const std::string key = readFile(offerKeyFile);
    if (key.size() != 32) return 1;
    settings.offerKey.emplace();
    std::copy(key.begin(), key.end(), settings.offerKey->begin());
  }
  settings.host = host;
  settings.appDir = folder;
  settings.startPause = std::chrono::milliseconds(0);
  settings.trust.publisherName = publisher;
  settings.trust.anchorPem = readFile(anchorFile);
  settings.launch = [](const std::filesystem::path&) {};
  if (proxyPort != 0)
    settings.proxy = [proxyPort](std::string_view) {
      return net::ProxyRoute{net::ProxyServer{"127.0.0.1", proxyPort, "", ""}, "bench"};
    };
  std::map<std::string, Clock::time_point> at;
  // The part of the run the message loop is in, by its index in kParts, so that a long gap can
  // be put down to its part.
  int part = 0;
  settings.onStep = [&](const char* step) {
    at[step] = Clock::now();
    for (int i = 0; i < kParts; ++i)
      if (std::string_view(step) == kPart[i]) part = i;
  };

  // The message loop's pulse: a 10 ms timer is late by as much as the loop was held. A gap runs
  // from the part of the previous turn to the part of this one.
  double worstGap = 0;
  int worstGapFrom = 0, worstGapPart = 0, lastPart = 0;
  auto last = Clock::now();
  QTimer pulse;
  pulse.setInterval(10);
  pulse.setTimerType(Qt::PreciseTimer);
  QObject::connect(&pulse, &QTimer::timeout, [&] {
    const auto now = Clock::now();
    if (seconds(now - last) > worstGap) {
      worstGap = seconds(now - last);
      worstGapFrom = lastPart;
      worstGapPart = part;
    }
    last = now;
    lastPart = part;
  });

  TfrmUpdate window(std::move(settings));
  window.show();
  QApplication::processEvents();
  const long idleRss = currentRssKiB();
  last = Clock::now();
  pulse.start();
  // The application's own loop, as in the shipped program, until the run has finished.
  QTimer finished;
  finished.setInterval(10);
  const WindowControls controls(window);
  QObject::connect(&finished, &QTimer::timeout, [&] {
    if (controls.cancel->text() == QStringLiteral("完成")) QCoreApplication::exit(0);
  });
  finished.start();
  QApplication::exec();
  if (controls.cell(1, 1) != QStringLiteral("完成")) {
    std::fprintf(stderr, "the update did not finish: %s\n",
                 WindowControls(window).cell(1, 1).toStdString().c_str());
    return 1;
  }
  const auto end = at.count("end") ? at["end"] : Clock::now();
  std::printf("total %.6f\n", seconds(end - started) - kStartTimer);
  const char* steps[] = {"download", "write", "verify", "replace", "end"};
  for (int i = 0; i + 1 < 5; ++i)
    std::printf("%s %.6f\n", steps[i], seconds(at[steps[i + 1]] - at[steps[i]]));
  std::printf("gap %.6f\ngapfrom %d\ngapin %d\n", worstGap, worstGapFrom, worstGapPart);

  std::printf("idle %ld\npeak %ld\n", idleRss, peakRssKiB());
  return 0;
}

// The SHA-256 of the whole file at `path`, as a maker's publish takes it.
std::optional<Sha256Stream::Digest> sha256Of(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  Sha256Stream hash;
  std::vector<char> block(1 << 20);
  while (in.read(block.data(), static_cast<std::streamsize>(block.size())) || in.gcount() > 0)
    if (!hash.update({reinterpret_cast<const std::uint8_t*>(block.data()),
                      static_cast<std::size_t>(in.gcount())}))
      return std::nullopt;
  return in.eof() ? hash.finish() : std::nullopt;
}

// Updates with and without the offer, in pairs: the three of the main runs and more.
constexpr int kOfferPairs = 7;
// The same pairs over a link of this rate (about 420 Mbit/s), for files up to kLinkMaxSize.
constexpr int kLinkMiB = 50;
constexpr int kLinkPairs = 5;
constexpr std::uintmax_t kLinkMaxSize = std::uintmax_t{256} << 20;

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// The best and the median of updates without and with the offer, and their ratios.
void printPairs(const std::vector<double>& without, const std::vector<double>& with) {
  const double bestWithout = *std::min_element(without.begin(), without.end());
  const double bestWith = *std::min_element(with.begin(), with.end());
  std::printf("  %-30s %8s %8s\n", "", "best", "median");
  std::printf("  %-30s %8.3f %8.3f s\n", "whole update without an offer", bestWithout,
              median(without));
  std::printf("  %-30s %8.3f %8.3f s\n", "whole update with the offer", bestWith, median(with));
  std::printf("  %-30s %8.2f %8.2f\n", "with / without", bestWith / bestWithout,
              median(with) / median(without));
}

// Runs `command` through the shell; its wall time in seconds, or -1.
double timed(const std::string& command) {
  const auto start = Clock::now();
  if (std::system(command.c_str()) != 0) return -1;
  return seconds(Clock::now() - start);
}

}  // namespace

int main(int argc, char** argv) {
  // --update HOST FOLDER ANCHORS PUBLISHER STARTED [PROXY_PORT [OFFER_KEY]]
  if (argc >= 7 && argc <= 9 && std::string(argv[1]) == "--update")
    return update(argc, argv, argv[2], argv[3], argv[4], argv[5], std::atoll(argv[6]),
                  static_cast<std::uint16_t>(argc >= 8 ? std::atoi(argv[7]) : 0),
                  argc == 9 ? argv[8] : "");
  const std::size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 200;
  const auto self = std::filesystem::read_symlink("/proc/self/exe");
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QCoreApplication app(argc, argv);

  SigningPki pki;
  QTemporaryDir work;
  const std::filesystem::path root = work.path().toStdString();
  const auto served = root / "served.exe";
  const auto installed = root / "installed.exe";
  const auto anchor = root / "anchor.pem";
  if (!writeLargeUpdate(pki, mib, served)) return 1;
  if (!writeFile(installed, installedProgram(pki))) return 1;
  if (!writeFile(anchor, pki.anchorPem())) return 1;
  const auto fileSize = std::filesystem::file_size(served);

  // nginx from Debian's packages serves the update, as a maker's server would, in processes
  // of its own.
  const auto docroot = root / "docroot";
  std::filesystem::create_directories(docroot / "pelmora");
  std::filesystem::rename(served, docroot / "pelmora" / "pelmora.exe");
  if (!writeFile(docroot / "pelmora" / "versioninfo.asp", "1.0.0.4")) return 1;
  TlsPki tlsPki;  // unused by a plain-HTTP site, but the fixture wants one
  // The second site holds each reply to a link's rate, as a user's connection would.
  Nginx nginx(
      tlsPki, docroot,
      {Site{.tls = false}, Site{.tls = false, .limitRate = std::to_string(kLinkMiB) + "m"}});
  if (!tlsPki.ok() || !nginx.ok()) {
    std::fprintf(stderr, "nginx: %s%s\n", tlsPki.error().c_str(), nginx.error().c_str());
    return 1;
  }
  const std::string host = "127.0.0.1:" + std::to_string(nginx.port(0));
  const std::string linkHost = "127.0.0.1:" + std::to_string(nginx.port(1));
  const auto servedFile = docroot / "pelmora" / "pelmora.exe";
  const std::string url = "http://" + host + "/pelmora/pelmora.exe";

  // The signed offer of the same file, as pelmora-release publishes it, and the key's public
  // half as a build with the offer key holds it.
  OfferKey offerKey;
  const auto offerKeyFile = root / "offer-key.bin";
  {
    const auto digest = sha256Of(servedFile);
    const std::int64_t now = std::time(nullptr);
    const auto key = offerKey.publicKey();
    if (!offerKey.ok() || !digest ||
        !writeFile(docroot / "pelmora" / "offer",
                   offerKey.signedText(Offer{.product = "Pelmora.exe",
                                             .version = "1.0.0.4",
                                             .length = fileSize,
                                             .sha256 = *digest,
                                             .issued = now,
                                             .expires = now + 30 * 24 * 60 * 60})) ||
        !writeFile(offerKeyFile, std::span<const std::uint8_t>(key))) {
      std::fprintf(stderr, "the signed offer could not be made\n");
      return 1;
    }
  }

  // squid as a company's proxy would stand between: no cache, so every byte goes through it.
  Squid squid(SquidConfig{});
  if (!squid.ok()) {
    std::fprintf(stderr, "squid: %s\n", squid.error().c_str());
    return 1;
  }
  const std::string proxy = "127.0.0.1:" + std::to_string(squid.openPort());

  // The longest gap of the message loop in any update of the whole run, and its parts.
  int updates = 0;
  double anyGap = 0, anyGapFrom = 0, anyGapIn = 0;

  // One whole update in a fresh process and folder, directly (proxyPort 0) or through squid.
  auto runUpdate = [&](int run, std::uint16_t proxyPort, bool withOffer = false,
                       bool overLink = false) {
    const auto folder = root / ("run" + std::to_string(run));
    std::filesystem::create_directory(folder);
    std::filesystem::copy_file(installed, folder / "Pelmora.exe");
    // The clock starts before the process does, so its start-up counts.
    const auto started = Clock::now().time_since_epoch().count();
    const std::string command =
        self.string() + " --update " + (overLink ? linkHost : host) + " " + folder.string() + " " +
        anchor.string() + " '" + SigningPki::kPublisher + "' " + std::to_string(started) + " " +
        std::to_string(proxyPort) + (withOffer ? " " + offerKeyFile.string() : "");
    std::map<std::string, double> figures;
    FILE* out = ::popen(command.c_str(), "r");
    if (out == nullptr) return figures;
    char name[32];
    double value = 0;
    while (std::fscanf(out, "%31s %lf", name, &value) == 2) figures[name] = value;
    if (::pclose(out) != 0) figures.clear();
    std::filesystem::remove_all(folder);
    if (figures.count("gap")) {
      ++updates;
      if (figures["gap"] > anyGap) {
        anyGap = figures["gap"];
        anyGapFrom = figures["gapfrom"];
        anyGapIn = figures["gapin"];
      }
    }
    return figures;
  };

  std::map<std::string, double> best;
  double curl = 1e9, curlToDisk = 1e9, sha = 1e9;
  double viaSquid = 1e9, curlViaSquid = 1e9;
  // Every update of the comparison with the offer, in pairs: without, then with.
  std::vector<double> withoutOffer, withOffer;
  double withOfferGap = 0, withOfferMemory = 0;
  auto offerPair = [&](int run, const std::map<std::string, double>& without) {
    const std::map<std::string, double> offered = runUpdate(run, 0, true);
    if (!offered.count("total")) return false;
    withoutOffer.push_back(without.at("total"));
    withOffer.push_back(offered.at("total"));
    withOfferGap = std::max(withOfferGap, offered.at("gap"));
    withOfferMemory = std::max(withOfferMemory, offered.at("peak") - offered.at("idle"));
    return true;
  };
  for (int run = 0; run < 3; ++run) {
    std::map<std::string, double> figures = runUpdate(run, 0);
    if (!figures.count("total")) {
      std::fprintf(stderr, "run %d failed\n", run);
      return 1;
    }
    if (figures["gap"] > best["gap"]) {
      best["gapfrom"] = figures["gapfrom"];
      best["gapin"] = figures["gapin"];
    }
    for (const auto& [key, v] : figures) {
      if (key == "gapin" || key == "gapfrom") continue;
      const bool worseIsBigger = key == "gap" || key == "peak" || key == "idle";
      if (!best.count(key))
        best[key] = v;
      else
        best[key] = worseIsBigger ? std::max(best[key], v) : std::min(best[key], v);
    }
    best["peak-idle"] = std::max(best["peak-idle"], figures["peak"] - figures["idle"]);
    if (!offerPair(run, figures)) {
      std::fprintf(stderr, "run %d with the signed offer failed\n", run);
      return 1;
    }
    const std::map<std::string, double> proxied = runUpdate(run, squid.openPort());
    if (!proxied.count("total")) {
      std::fprintf(stderr, "run %d through squid failed\n", run);
      return 1;
    }
    viaSquid = std::min(viaSquid, proxied.at("total"));
    curlViaSquid = std::min(curlViaSquid, timed("curl -sf -x " + proxy + " -o /dev/null " + url));
    curl = std::min(curl, timed("curl -sf -o /dev/null " + url));
    const auto saved = root / "curl.out";
    curlToDisk = std::min(curlToDisk, timed("curl -sf -o " + saved.string() + " " + url +
                                            " && sync -d " + saved.string()));
    std::filesystem::remove(saved);
    sha = std::min(sha, timed("sha256sum " + servedFile.string() + " >/dev/null"));
  }

  for (int run = 3; run < kOfferPairs; ++run) {
    const std::map<std::string, double> without = runUpdate(run, 0);
    if (!without.count("total") || !offerPair(run, without)) {
      std::fprintf(stderr, "pair %d of the comparison with the offer failed\n", run);
      return 1;
    }
  }

  // Over a link, where the processor waits for the network, at the smaller sizes only (a GiB
  // would take half a minute a run).
  std::vector<double> linkWithout, linkWith;
  for (int run = 0; fileSize <= kLinkMaxSize && run < kLinkPairs; ++run) {
    const auto without = runUpdate(run, 0, false, true);
    const auto with = runUpdate(run, 0, true, true);
    if (!without.count("total") || !with.count("total")) {
      std::fprintf(stderr, "pair %d over the held link failed\n", run);
      return 1;
    }
    linkWithout.push_back(without.at("total"));
    linkWith.push_back(with.at("total"));
  }

  const double size = double(fileSize) / (1024.0 * 1024.0);
  std::printf("\nwhole update of a %.1f MiB signed executable, best of 3 fresh processes:\n", size);
  std::printf("  %-42s %8s %10s\n", "step", "seconds", "MiB/s");
  std::printf("  %-42s %8.3f\n", "download (written and hashed as it arrives)", best["download"]);
  std::printf("  %-42s %8.3f\n", "flush to disk", best["write"]);
  std::printf("  %-42s %8.3f\n", "signature, chain, version", best["verify"]);
  std::printf("  %-42s %8.3f\n", "replace (rename, folder flush)", best["replace"]);
  std::printf("  %-42s %8.3f %10.0f\n", "whole update (process start to end, less 100 ms timer)",
              best["total"], size / best["total"]);
  std::printf("\nsame file, same server, best of 3:\n");
  std::printf("  curl download              %8.3f s   whole update / curl = %.2f\n", curl,
              best["total"] / curl);
  std::printf("  curl to a file, synced     %8.3f s   whole update / that = %.2f\n", curlToDisk,
              best["total"] / curlToDisk);
  std::printf("  sha256sum                  %8.3f s\n", sha);
  std::printf("\nthrough squid on loopback (no cache), best of 3:\n");
  std::printf("  whole update direct        %8.3f s\n", best["total"]);
  std::printf("  whole update through squid %8.3f s   through / direct = %.2f\n", viaSquid,
              viaSquid / best["total"]);
  std::printf("  curl through squid         %8.3f s   curl through / direct = %.2f\n", curlViaSquid,
              curlViaSquid / curl);
  std::printf(
      "\nby a build with an offer key (the offer fetched and checked, the whole file's "
      "SHA-256 read back beside the writes), %zu pairs:\n",
      withOffer.size());
  printPairs(withoutOffer, withOffer);
  std::printf("  with the offer, worst of %zu: longest gap %.1f ms, peak - idle %.1f MiB\n",
              withOffer.size(), withOfferGap * 1000, withOfferMemory / 1024.0);
  if (!linkWith.empty()) {
    std::printf(
        "\nthe same over a link held to %d MiB/s by nginx (which lets the first second's "
        "worth go at once), %zu pairs:\n",
        kLinkMiB, linkWith.size());
    printPairs(linkWithout, linkWith);
  }
  std::printf("\nmessage loop, worst of 3:\n");
  auto printGap = [](const char* what, double gap, double from, double in) {
    const char* gapFrom = kPart[std::clamp(static_cast<int>(from), 0, kParts - 1)];
    const char* gapTo = kPart[std::clamp(static_cast<int>(in), 0, kParts - 1)];
    if (gapFrom == gapTo)
      std::printf("  %-30s %6.1f ms  (in the run's %s)\n", what, gap * 1000, gapFrom);
    else
      std::printf("  %-30s %6.1f ms  (from the run's %s to its %s)\n", what, gap * 1000, gapFrom,
                  gapTo);
  };
  printGap("longest gap between two turns", best["gap"], best["gapfrom"], best["gapin"]);
  printGap(("... in any of the " + std::to_string(updates) + " updates").c_str(), anyGap,
           anyGapFrom, anyGapIn);
  std::printf("\nmemory of the updater process, worst of 3:\n");
  std::printf("  idle window RSS       %8.1f MiB\n", best["idle"] / 1024.0);
  std::printf("  peak RSS              %8.1f MiB\n", best["peak"] / 1024.0);
  std::printf("  peak - idle           %8.1f MiB  (file %.1f MiB)\n", best["peak-idle"] / 1024.0,
              size);
  return 0;
}
