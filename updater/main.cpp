// Pelmora's online updater: one window that brings Pelmora.exe up to date and closes.
#include <QApplication>
#include <QIcon>

#include "pUpdate.h"

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QApplication::setApplicationName(applicationTitle(QApplication::applicationFilePath()));
  QApplication::setWindowIcon(QIcon(QStringLiteral(":/pelmora.png")));
  TfrmUpdate frmUpdate(pelmora::buildSettings());
  frmUpdate.show();
  QApplication::exec();
  return 0;
}
