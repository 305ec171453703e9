// Pelmora's online updater: one window that brings Pelmora.exe up to date and closes; with
// --check or --update, the same without a window, for scripts and timers.
#include "window/qt/entry_qt.h"

int main(int argc, char** argv) {
  return pelmora::qt::updaterMain(argc, argv, pelmora::buildSettings());
}
