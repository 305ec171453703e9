// Drives the real update window in tests: answers its message boxes, lays out the folder the
// updater lives in, and waits for the run to reach its end.
#pragma once

#include <QMessageBox>
#include <QObject>
#include <QString>
#include <QTemporaryDir>
#include <QTimer>
#include <filesystem>
#include <memory>
#include <string_view>
#include <vector>

#include "base/serverlayout.h"
#include "run/settings.h"

class QLabel;
class QProgressBar;
class QPushButton;
class QTableWidget;
namespace pelmora::qt {
class TfrmUpdate;
}

namespace pelmora::testing {

struct SeenBox {
  QString text;
  QString caption;
  QMessageBox::Icon icon;
};

// Watches for message boxes, records each, and answers it with the button given for its icon
// (question boxes get `answer`, every other box its OK button).
class BoxAnswerer : public QObject {
 public:
  explicit BoxAnswerer(QMessageBox::StandardButton answer = QMessageBox::No);
  void setAnswer(QMessageBox::StandardButton answer) { answer_ = answer; }
  const std::vector<SeenBox>& boxes() const { return boxes_; }
  bool sawQuestion() const;

 private:
  void poll();
  QTimer timer_;
  QMessageBox::StandardButton answer_;
  std::vector<SeenBox> boxes_;
};

// A temporary folder standing in for the updater's own, with settings pointing at it.
struct UpdaterFolder {
  QTemporaryDir dir;
  std::vector<std::filesystem::path> launched;

  std::filesystem::path path() const { return dir.path().toStdString(); }
  std::filesystem::path mainExe() const { return path() / layout::kMainName; }
  std::filesystem::path temp() const { return path() / layout::kTempName; }
  std::filesystem::path log() const { return path() / "PelmoraUpdate.log"; }
  // The run's log holds `reason`; when it doesn't, the whole log goes to the test's output.
  bool logged(std::string_view reason) const;
  // Settings for a loopback server at `host`: no start pause, short read limit, and a
  // launcher that records instead of starting anything.
  UpdaterSettings settings(const std::string& host);
};

// The window's controls by their object names.
struct WindowControls {
  explicit WindowControls(pelmora::qt::TfrmUpdate& window);
  QLabel* title;
  QLabel* msgCaption;
  QProgressBar* progressBar;
  QPushButton* cancel;
  QTableWidget* grid;
  QString cell(int column, int row) const;  // row 0 is the header row
};

// Waits until the run has set the button to "完成" (or the window is gone).
bool waitForFinish(pelmora::qt::TfrmUpdate& window, int timeoutMs = 20000);

}  // namespace pelmora::testing
