// render-window: saves a picture of the update window as it first appears, waiting to begin,
// for docs/window.png.
//   render-window OUT.png
// Run it with QT_QPA_PLATFORM=offscreen. The window looks at an empty temporary folder and a
// server address where nothing listens, and is pictured before its start timer first fires,
// so no update run ever begins.
#include <QApplication>
#include <QPixmap>
#include <QStringList>
#include <QTemporaryDir>
#include <cstdio>

#include "window/qt/pUpdate_qt.h"

using pelmora::qt::TfrmUpdate;

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  // The window's picture lives in a static library's resources, which the linker only keeps
  // when something refers to them.
  const QStringList args = QApplication::arguments().mid(1);
  if (args.size() != 1 || args[0].startsWith(QLatin1String("--"))) {
    std::fprintf(stderr, "usage: render-window OUT.png\n");
    return 2;
  }

  QTemporaryDir emptyDir;
  if (!emptyDir.isValid()) {
    std::fprintf(stderr, "render-window: no temporary folder\n");
    return 1;
  }
  pelmora::UpdaterSettings settings = pelmora::buildSettings();
  settings.appDir = emptyDir.path().toStdString();
  settings.host = "127.0.0.1:1";  // the discard port: nothing listens there
  settings.launch = [](const std::filesystem::path&) {};

  TfrmUpdate window(std::move(settings));
  window.show();
  // Drawn straight away: the event loop never runs, so the start timer never fires.
  const QPixmap picture = window.grab();
  if (picture.isNull() || !picture.save(args[0], "PNG")) {
    std::fprintf(stderr, "render-window: could not write %s\n", qPrintable(args[0]));
    return 1;
  }
  return 0;
}
