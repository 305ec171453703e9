// x11shot: saves what the X display in $DISPLAY shows, for the demo under Xvfb.
//   x11shot OUT.png [--crop X,Y,W,H]
// Without --crop the whole screen is saved; with it, only that rectangle of the root window
// (so a message box lying over the window is in the picture too).
#include <QGuiApplication>
#include <QPixmap>
#include <QScreen>
#include <QString>
#include <QStringList>
#include <cstdio>
#include <cstdlib>
#include <optional>

namespace {

int usage() {
  std::fprintf(stderr, "usage: x11shot OUT.png [--crop X,Y,W,H]\n");
  return 2;
}

struct Crop {
  int x, y, width, height;
};

std::optional<Crop> parseCrop(const QString& text) {
  const QStringList parts = text.split(QLatin1Char(','));
  if (parts.size() != 4) return std::nullopt;
  int values[4];
  for (int i = 0; i < 4; ++i) {
    bool ok = false;
    values[i] = parts[i].trimmed().toInt(&ok);
    if (!ok) return std::nullopt;
  }
  if (values[2] <= 0 || values[3] <= 0) return std::nullopt;
  return Crop{values[0], values[1], values[2], values[3]};
}

}  // namespace

int main(int argc, char** argv) {
  if (std::getenv("DISPLAY") == nullptr || *std::getenv("DISPLAY") == '\0') {
    std::fprintf(stderr, "x11shot: DISPLAY is not set\n");
    return 1;
  }
  // The screen of the X server is what is wanted, whatever platform the caller's environment
  // asks Qt programs to use.
  qputenv("QT_QPA_PLATFORM", "xcb");
  QGuiApplication app(argc, argv);

  const QStringList args = QGuiApplication::arguments().mid(1);
  QString out;
  std::optional<Crop> crop;
  for (qsizetype i = 0; i < args.size(); ++i) {
    if (args[i] == QLatin1String("--crop") && i + 1 < args.size()) {
      crop = parseCrop(args[++i]);
      if (!crop) return usage();
    } else if (!args[i].startsWith(QLatin1String("--")) && out.isEmpty()) {
      out = args[i];
    } else {
      return usage();
    }
  }
  if (out.isEmpty()) return usage();

  QScreen* screen = QGuiApplication::primaryScreen();
  if (screen == nullptr) {
    std::fprintf(stderr, "x11shot: no screen\n");
    return 1;
  }
  // Window 0 is the root window: every window on the screen, as the display shows it.
  const QPixmap shot = crop ? screen->grabWindow(0, crop->x, crop->y, crop->width, crop->height)
                            : screen->grabWindow(0);
  if (shot.isNull() || !shot.save(out, "PNG")) {
    std::fprintf(stderr, "x11shot: could not grab the screen or write %s\n", qPrintable(out));
    return 1;
  }
  return 0;
}
