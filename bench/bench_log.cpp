// bench-log: what the run's log costs. Appends lines like a run's to PelmoraUpdate.log in a
// fresh folder, each opened, written and closed as the run does, and prints the time of one
// line, of a whole run's worth (10 lines), and of the line that turns the file over at 1 MiB.
// Not a test: run it by hand after a build (build/bench/bench-log).
#include <QTemporaryDir>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "run/updatelog.h"

using Clock = std::chrono::steady_clock;

namespace {

double microseconds(Clock::duration d) {
  return std::chrono::duration<double, std::micro>(d).count();
}

}  // namespace

int main() {
  QTemporaryDir dir;
  const std::filesystem::path folder = dir.path().toStdString();
  pelmora::UpdateLog log(folder, {});
  const std::string line =
      "GET /pelmora/pelmora.exe: HTTP/1.1 200 OK, 209715200 bytes of 209715200, 812 ms";
  constexpr int kLines = 20000;  // about 1.9 MiB: the file turns over once
  std::vector<double> each;
  each.reserve(kLines);
  const auto older = folder / "PelmoraUpdate.log.1";
  double turnover = 0;
  for (int i = 0; i < kLines; ++i) {
    const bool turned = std::filesystem::exists(older);
    const auto started = Clock::now();
    log.write(line);
    const double took = microseconds(Clock::now() - started);
    if (!turned && std::filesystem::exists(older)) turnover = took;
    each.push_back(took);
  }
  std::sort(each.begin(), each.end());
  const double median = each[each.size() / 2];
  const double p99 = each[each.size() * 99 / 100];
  std::printf("PelmoraUpdate.log, %d lines of %zu bytes, each opened, appended and closed:\n",
              kLines, line.size() + 24);
  std::printf("  one line, median      %8.1f us\n", median);
  std::printf("  one line, 99th pct    %8.1f us\n", p99);
  std::printf("  the line that turns the file over at 1 MiB  %8.1f us\n", turnover);
  std::printf("  a run's 10 lines      %8.3f ms  (a 200 MiB update here takes about 600 ms)\n",
              median * 10 / 1000);
  return 0;
}
