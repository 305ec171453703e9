// The update window on Qt: its controls as designed, the one-shot start timer, and the
// window's events, which it hands to the toolkit-free update run (updaterun.h). The run shows
// everything through this window's view of its controls.
// Everything runs on the user-interface thread; the HTTP calls block it and pump its messages
// while they wait, so the window's handlers can be re-entered during the run.
#pragma once

#include <QString>
#include <QWidget>
#include <memory>

#include "run/settings.h"
#include "run/updaterun.h"
#include "window/formdesign.h"

class QCloseEvent;
class QFrame;
class QGroupBox;
class QLabel;
class QProgressBar;
class QPushButton;
class QTableWidget;
class QTimer;

namespace pelmora::qt {

class TfrmUpdate : public QWidget {
  Q_OBJECT

 public:
  explicit TfrmUpdate(pelmora::UpdaterSettings settings, QWidget* parent = nullptr);
  ~TfrmUpdate() override;

  // The installed version text of Pelmora.exe, or "0".
  QString GetBuildInfo() const;

 protected:
  void closeEvent(QCloseEvent* event) override;

 private slots:
  void TimerTimer();
  void CancelClick();

 private:
  class View;

  void setupWindow();
  template <class Widget>
  Widget* make(pelmora::form::Control control);
  void createControls();
  void createGrid();
  void applyLayout();
  QWidget* control(pelmora::form::Control control) const;
  void FormCreate();
  void FormCloseQuery(QCloseEvent* event);

  QFrame* Panel1;
  QLabel* Image1;
  QLabel* Label1;
  QLabel* Title;
  QGroupBox* GroupBox1;
  QLabel* MsgCaption;
  QProgressBar* ProgressBar;
  QPushButton* Cancel;
  QTableWidget* StringGrid;
  QTimer* Timer;

  std::unique_ptr<View> FView;
  std::unique_ptr<pelmora::UpdateRun> FRun;
};

// The application's title: the executable's name without extension, first letter kept and
// the rest in lower case ("PelmoraUpdate" -> "Pelmoraupdate").
QString applicationTitleOf(const QString& executablePath);

}  // namespace pelmora::qt
