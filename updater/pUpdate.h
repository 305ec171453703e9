// The update window: its controls, the one-shot start timer, and the update run, which checks
// the update server, downloads and verifies the new Pelmora.exe and puts it in place.
// Everything runs on the user-interface thread; the HTTP calls block it and pump its messages
// while they wait, so the window's handlers can be re-entered during the run.
#pragma once

#include <QString>
#include <QWidget>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "httpclient.h"
#include "settings.h"
#include "versiontext.h"

class QCloseEvent;
class QFrame;
class QGroupBox;
class QLabel;
class QProgressBar;
class QPushButton;
class QTableWidget;
class QTimer;

class TfrmUpdate : public QWidget {
  Q_OBJECT

 public:
  explicit TfrmUpdate(pelmora::UpdaterSettings settings, QWidget* parent = nullptr);
  ~TfrmUpdate() override;

  // The installed version text of FMainExe, or "0".
  QString GetBuildInfo() const;

 protected:
  void closeEvent(QCloseEvent* event) override;

 private slots:
  void TimerTimer();
  void CancelClick();

 private:
  enum class CheckOutcome { UpdateDue, UpToDate, Failed };

  void FormCreate();
  void FormCloseQuery(QCloseEvent* event);
  void IdHTTPWorkBegin(std::int64_t expected);
  void IdHTTPWork(std::int64_t count);

  // The two halves of the update run.
  void UpdateRun();
  CheckOutcome CheckForUpdate();
  void DownloadAndReplace();
  void FinishWithoutDownload(CheckOutcome outcome);
  bool VerifyDownload(const std::filesystem::path& temp) const;
  pelmora::Version InstalledVersion() const;
  void Step(const char* step) const;

  // Window operations of the run; "now" repaints at once, since the run keeps the message
  // loop from painting.
  void SetTitle(const QString& text, bool now);
  void SetMsgCaption(const QString& text, bool now);
  void SetProgressPosition(std::int64_t position);
  void SetCell(int column, int row, const QString& text);
  void ShowException(const QString& message);

  pelmora::UpdaterSettings FSettings;
  QString FAppDir;
  QString FMainExe;
  QString FInstalledVersion;
  std::optional<pelmora::Version> FOfferedVersion;  // the server's version once an update is due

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
  pelmora::HttpClient IdHTTP;

  bool FRunning = false;         // inside the update run
  bool FCloseRequested = false;  // the user asked to close while the run was under way
  bool FEndWithoutQuestion = false;
};

// The application's title: the executable's name without extension, first letter kept and
// the rest in lower case ("PelmoraUpdate" -> "Pelmoraupdate").
QString applicationTitle(const QString& executablePath);
