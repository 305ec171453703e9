/*
 * Runs the update window without a person at it. A timer polls for message boxes and clicks them
 * while the test waits in Qt's event loop, so the run can get past its questions. The folder's
 * settings point the updater at the test server and record launches, and the window's controls are
 * looked up by object name to read the outcome.
 */
#include "windowharness.h"

#include <QAbstractButton>
#include <QApplication>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QTableWidget>
#include <QTest>

#include "files.h"
#include "window/qt/pUpdate_qt.h"

using pelmora::qt::TfrmUpdate;

namespace pelmora::testing {

BoxAnswerer::BoxAnswerer(QMessageBox::StandardButton answer) : answer_(answer) {
  // A timer still fires inside the nested event loop of a modal box, where the test's own code is
  // blocked.
  timer_.setInterval(10);
  connect(&timer_, &QTimer::timeout, this, &BoxAnswerer::poll);
  timer_.start();
}

bool BoxAnswerer::sawQuestion() const {
  for (const auto& box : boxes_)
    if (box.icon == QMessageBox::Question) return true;
  return false;
}

void BoxAnswerer::poll() {
  for (QWidget* widget : QApplication::topLevelWidgets()) {
    auto* box = qobject_cast<QMessageBox*>(widget);
    if (!box || !box->isVisible() || box->property("answered").toBool()) continue;
    // Marked before the click, so a box still visible at a later poll is neither recorded nor
    // clicked twice.
    box->setProperty("answered", true);
    boxes_.push_back({box->text(), box->windowTitle(), box->icon()});
    const auto which = box->icon() == QMessageBox::Question ? answer_ : QMessageBox::Ok;
    if (QAbstractButton* button = box->button(which)) button->click();
  }
}

UpdaterSettings UpdaterFolder::settings(const std::string& host) {
  UpdaterSettings s;
  s.host = host;
  s.appDir = path();
  // Never the tester's own folder, should the test's folder refuse the log.
  s.logFallback = path() / "user-state";
  s.startPause = std::chrono::milliseconds(0);
  s.connectTimeout = std::chrono::milliseconds(5000);
  s.readTimeout = std::chrono::milliseconds(3000);
  // The lambda keeps a pointer to this folder, so the folder must outlive the settings and stay
  // where it is.
  s.launch = [this](const std::filesystem::path& exe) { launched.push_back(exe); };
  return s;
}

bool UpdaterFolder::logged(std::string_view reason) const {
  const std::string text = readFile(log());
  if (text.find(reason) != std::string::npos) return true;
  // A string_view need not end in a null, hence the explicit length.
  qWarning("PelmoraUpdate.log holds no \"%.*s\":\n%s", int(reason.size()), reason.data(),
           text.c_str());
  return false;
}

WindowControls::WindowControls(TfrmUpdate& window)
    : title(window.findChild<QLabel*>(QStringLiteral("_Title"))),
      msgCaption(window.findChild<QLabel*>(QStringLiteral("_MsgCaption"))),
      progressBar(window.findChild<QProgressBar*>(QStringLiteral("_ProgressBar"))),
      cancel(window.findChild<QPushButton*>(QStringLiteral("_Cancel"))),
      grid(window.findChild<QTableWidget*>(QStringLiteral("_StringGrid"))) {}

QString WindowControls::cell(int column, int row) const {
  if (row == 0) return grid->horizontalHeaderItem(column)->text();
  // Row 1 is the table's item row 0, because the header is counted as row 0.
  return grid->item(row - 1, column)->text();
}

bool waitForFinish(TfrmUpdate& window, int timeoutMs) {
  WindowControls controls(window);
  // Events are processed while waiting, and a timeout gives false. Visibility is tested first, so
  // the button is read only while the window shows.
  return QTest::qWaitFor(
      [&] { return !window.isVisible() || controls.cancel->text() == QStringLiteral("完成"); },
      timeoutMs);
}

}  // namespace pelmora::testing
