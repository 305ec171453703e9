// bench-resume [SIZE_MIB]: what a dropped connection costs, and how fast a close stops a
// download. A signed executable of SIZE_MIB (default 200) is served from the scripted loopback
// server to the real window (offscreen, in this process):
//  - cut once at half, then answered with the rest (206): the bytes the server sent, against
//    the file's size;
//  - the same without a validator, so the second attempt fetches it whole again;
//  - a slow download (64 KiB every 50 ms) of an 8 MiB build closed with "取消" at several
//    points: the time from the click until the window has closed (where the program ends).
#include <QApplication>
#include <QElapsedTimer>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "files.h"
#include "httpserver.h"
#include "largeupdate.h"
#include "pewriter.h"
#include "signing.h"
#include "window/qt/pUpdate_qt.h"
#include "windowharness.h"

using pelmora::qt::TfrmUpdate;

using namespace pelmora;
using namespace pelmora::testing;

namespace {

struct Served {
  std::string installed;  // the old signed build
  std::string offered;    // the new one
  TrustSettings trust;
};

// The version query and the size probe, answered with the offered build.
void offerUpdate(HttpServer& server, const Served& s) {
  server.on("GET", "/pelmora/versioninfo.asp", {.bytes = response(200, "1.0.0.4")});
  server.on("HEAD", "/pelmora/pelmora.exe",
            {.bytes = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(s.offered.size()) +
                      "\r\n\r\n"});
}

// The bytes the server sent for one whole update whose download is answered by `replies` in
// turn; 0 when the update did not end with the new file in place.
std::uint64_t sentForUpdate(const Served& s, const std::vector<Reply>& replies) {
  UpdaterFolder folder;
  if (!writeFile(folder.mainExe(), s.installed)) return 0;
  HttpServer server;
  offerUpdate(server, s);
  for (const Reply& reply : replies) server.on("GET", "/pelmora/pelmora.exe", reply);
  auto settings = folder.settings(server.host());
  settings.trust = s.trust;
  TfrmUpdate window(std::move(settings));
  window.show();
  if (!waitForFinish(window, 600000) || WindowControls(window).cell(1, 1) != QStringLiteral("完成"))
    return 0;
  if (readFile(folder.mainExe()) != s.offered) return 0;
  return server.bytesSent();
}

// Milliseconds from a click on "取消" once the bar has reached `percent` until the window has
// closed; -1 when that did not happen.
double closeTime(const Served& s, int percent) {
  UpdaterFolder folder;
  if (!writeFile(folder.mainExe(), s.installed)) return -1;
  HttpServer server;
  offerUpdate(server, s);
  server.on("GET", "/pelmora/pelmora.exe",
            {.bytes = response(200, s.offered),
             .piece = 64 * 1024,
             .pieceDelay = std::chrono::milliseconds(50)});
  auto settings = folder.settings(server.host());
  settings.trust = s.trust;
  TfrmUpdate window(std::move(settings));
  window.show();
  const WindowControls c(window);
  QElapsedTimer sinceClick;
  QTimer clicker;
  clicker.setInterval(5);
  QObject::connect(&clicker, &QTimer::timeout, [&] {
    const qint64 due = qint64(c.progressBar->maximum()) * percent / 100;
    if (c.progressBar->value() <= 0 || c.progressBar->value() < due) return;
    clicker.stop();
    sinceClick.start();
    c.cancel->click();
  });
  clicker.start();
  (void)QTest::qWaitFor([&] { return !window.isVisible(); }, 120000);
  if (!sinceClick.isValid() || window.isVisible()) return -1;
  const double ms = double(sinceClick.nsecsElapsed()) / 1e6;
  if (readFile(folder.mainExe()) != s.installed || std::filesystem::exists(folder.temp()))
    return -1;
  return ms;
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 200;
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);

  SigningPki pki;
  QTemporaryDir work;
  const auto signedFile = std::filesystem::path(work.path().toStdString()) / "served.exe";
  if (!writeLargeUpdate(pki, mib, signedFile)) return 1;
  PeOptions options;
  options.fileVersion = makeVersion(1, 0, 0, 3);
  options.codeSize = 4096;
  const auto old = pki.sign(buildPe(options));
  Served s{.installed = std::string(old.begin(), old.end()),
           .offered = readFile(signedFile),
           .trust = pki.trust()};
  // The close needs no large file, only a slow one.
  if (!writeLargeUpdate(pki, 8, signedFile)) return 1;
  const Served slow{.installed = s.installed, .offered = readFile(signedFile), .trust = s.trust};
  std::filesystem::remove(signedFile);
  const double size = double(s.offered.size());

  // The version reply and the size probe's head, sent in every run.
  const double others =
      double(response(200, "1.0.0.4").size() +
             ("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(s.offered.size()) + "\r\n\r\n")
                 .size());
  const auto cutAtHalf = [&](std::vector<std::pair<std::string, std::string>> headers) {
    Reply reply{.bytes = response(200, s.offered, std::move(headers))};
    reply.cutAfter = reply.bytes.size() - (s.offered.size() - s.offered.size() / 2);
    return reply;
  };
  const std::size_t half = s.offered.size() / 2;
  const Reply rest{.bytes =
                       response(206, std::string_view(s.offered).substr(half),
                                {{"Content-Range", "bytes " + std::to_string(half) + "-" +
                                                       std::to_string(s.offered.size() - 1) + "/" +
                                                       std::to_string(s.offered.size())}})};
  const double resumed =
      double(sentForUpdate(s, {cutAtHalf({{"ETag", "\"a\""}, {"Accept-Ranges", "bytes"}}), rest}));
  const double restarted =
      double(sentForUpdate(s, {cutAtHalf({}), Reply{.bytes = response(200, s.offered)}}));
  if (resumed == 0 || restarted == 0) {
    std::fprintf(stderr, "an update with a cut did not end with the new file\n");
    return 1;
  }

  std::printf("\na %.1f MiB update cut once at 50 %%, bytes the server sent for the executable:\n",
              size / (1024.0 * 1024.0));
  std::printf("  resumed (Range, If-Range, 206)   %12.0f  = %.3f x the file\n", resumed - others,
              (resumed - others) / size);
  std::printf("  started over (no validator)      %12.0f  = %.3f x the file\n", restarted - others,
              (restarted - others) / size);

  std::printf("\na close during a slow download (64 KiB / 50 ms), click to window closed:\n");
  std::vector<double> times;
  for (const int percent : {5, 20, 40, 60, 80}) {
    const double ms = closeTime(slow, percent);
    if (ms < 0) {
      std::fprintf(stderr, "the close at %d %% did not end the program cleanly\n", percent);
      return 1;
    }
    std::printf("  at %2d %%   %8.1f ms\n", percent, ms);
    times.push_back(ms);
  }
  std::printf("  worst     %8.1f ms\n", *std::max_element(times.begin(), times.end()));
  return 0;
}
