/*
 * Turns the command line into an unattended run or a window, and the outcome into an exit code.
 * Arguments that don't parse end in the usage text before anything starts. Both kinds of run need
 * OpenSSL started first, and only the window's creates Qt's application object.
 */
#include "window/qt/entry_qt.h"

#include <QApplication>
#include <QIcon>
#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "base/opensslinit.h"
#include "run/commandline.h"
#include "run/unattended.h"
#include "system/console.h"
#include "window/qt/pUpdate_qt.h"

namespace pelmora::qt {
namespace {

// The folder of the program's own file, as the window finds it through Qt.
std::filesystem::path ownFolder(const char* argv0) {
  std::error_code error;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", error);
  if (!error) return self.parent_path();
  // Without a readable link, a relative argv0 is resolved against the current directory.
  return std::filesystem::absolute(argv0, error).parent_path();
}

}  // namespace

int updaterMain(int argc, char** argv, pelmora::UpdaterSettings settings) {
  // Skips the program's name; the min keeps the range valid when argc is 0.
  const std::vector<std::string> args(argv + std::min(argc, 1), argv + argc);
  const auto mode = parseCommandLine(args, CommandStyle::Posix);
  if (!mode) {
    std::fprintf(stderr, "%s\n", usageText(CommandStyle::Posix).c_str());
    return static_cast<int>(ExitCode::Usage);
  }
  if (*mode != RunMode::Window) {
    if (!startOpenSsl()) {
      writeConsoleLine("PelmoraUpdate: failed: OpenSSL could not start");
      return static_cast<int>(ExitCode::CheckFailed);
    }
    const RunResult result =
        runUnattended(std::move(settings), *mode, ownFolder(argc > 0 ? argv[0] : ""));
    writeConsoleLine("PelmoraUpdate: " + resultLine(result));
    return static_cast<int>(exitCodeOf(result));
  }

  if (!startOpenSsl()) return 1;
  QApplication app(argc, argv);
  QApplication::setApplicationName(applicationTitleOf(QApplication::applicationFilePath()));
  QApplication::setWindowIcon(QIcon(QStringLiteral(":/pelmora.png")));
  // Declared after app, so it is destroyed first, as Qt requires of widgets.
  TfrmUpdate frmUpdate(std::move(settings));
  frmUpdate.show();
  QApplication::exec();
  // Returned however the update ended.
  return 0;
}

}  // namespace pelmora::qt
