// Pelmora's online updater: one window that brings Pelmora.exe up to date and closes.
#include <QApplication>
#include <QIcon>

#include "base/opensslinit.h"
#include "window/qt/pUpdate_qt.h"

int main(int argc, char** argv) {
  if (!pelmora::startOpenSsl()) return 1;
  QApplication app(argc, argv);
  QApplication::setApplicationName(
      pelmora::qt::applicationTitleOf(QApplication::applicationFilePath()));
  QApplication::setWindowIcon(QIcon(QStringLiteral(":/pelmora.png")));
  pelmora::qt::TfrmUpdate frmUpdate(pelmora::buildSettings());
  frmUpdate.show();
  QApplication::exec();
  return 0;
}
