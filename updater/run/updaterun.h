// The update run and the close handling of the update window, written once for every
// toolkit: it reads the installed version, asks the update server for the newest one, and
// when an update is due downloads, verifies and puts in place the new Pelmora.exe, showing
// everything through an UpdateView. The window forwards its events to the handlers below.
//
// Everything runs on the user-interface thread. The run is one long handler; the HTTP client
// pumps the window's messages while it waits, so FormCloseQuery (and clicks) can come in
// while TimerTimer is still running.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "image/imagereader.h"
#include "image/offer.h"
#include "image/versiontext.h"
#include "net/httpclient.h"
#include "run/failure.h"
#include "run/policy.h"
#include "run/settings.h"
#include "run/updatelog.h"
#include "run/updateview.h"
#include "system/instancelock.h"

namespace pelmora {

class DownloadSink;
class TempFile;

class UpdateRun {
 public:
  // `appDir` is the updater's own folder (where Pelmora.exe lives).
  UpdateRun(UpdaterSettings settings, UpdateView& view, const std::filesystem::path& appDir);
  ~UpdateRun();
  UpdateRun(const UpdateRun&) = delete;
  UpdateRun& operator=(const UpdateRun&) = delete;

  // Window creation: the header row, and the claim on the folder (one updater at a time).
  void FormCreate();
  // The first timer tick: the whole update run. Returns when it is over.
  void TimerTimer();
  // Any request to close the window. True when the window may close now; a close asked for
  // while the run is under way is noted and carried out once the run returns. During the
  // download's transfer (and its pauses) it also stops the transfer at once.
  bool FormCloseQuery();
  // Transfer notifications of the HTTP client.
  void IdHTTPWorkBegin(std::int64_t expected);
  void IdHTTPWork(std::int64_t count);

  // The installed version text of FMainExe, or "0".
  std::string GetBuildInfo() const;

  // Why the last run did not bring Pelmora.exe up to date, in full; nothing while it hasn't
  // failed. It is the run's one result: the window's texts and the log's outcome follow from it.
  const std::optional<Failure>& lastFailure() const { return FLastFailure; }
  // Another updater held the folder, so this one did nothing.
  bool folderBusy() const { return FFolderBusy; }
  // The check found a newer version, as the server wrote it; empty when it found none.
  const std::string& offeredText() const { return FOfferedText; }
  // The installed version text the last run read, "0" for none.
  const std::string& installedText() const { return FInstalledVersion; }

 private:
  // Where the window is in its life; each tells what a close does.
  enum class State {
    Waiting,       // before the first tick: a close ends the window, and the run never starts
    Running,       // the run is under way: a close is noted and carried out once it returns
    Transferring,  // ... in the download's transfer or its pauses, which a noted close stops
    Finished,      // the run has ended, its texts shown: a close asks whether to start Pelmora
    Stopped,       // an exception ended the run: a close ends the window without a question
    Ended,         // closing: nothing more is asked
  };

  void UpdateRunBody();
  std::optional<Failure> CheckForUpdate();
  std::optional<Failure> CheckOffer(std::string_view versionText, const Version& version,
                                    bool newer);
  std::int64_t Clock() const;
  net::ProxyRoute RouteFor(std::string_view url);
  void FinishWithoutDownload();
  void FinishOffered();
  bool Unattended() const { return FSettings.mode != RunMode::Window; }
  void DownloadAndReplace();
  std::optional<Failure> Download();
  std::optional<Failure> Transfer(DownloadSink& sink);
  bool PausePumping(std::chrono::milliseconds pause, const std::function<bool()>& over = {});
  bool Pumping(const std::vector<std::function<bool()>>& works);
  Version InstalledVersion() const;
  void SetProgressPosition(std::int64_t position);
  void SetStatus(const std::string& text);
  void ShowException(const std::string& message);
  void Step(const char* step) const;
  Failure HttpFailed(Failure::Phase phase, HttpError error) const;
  void Log(std::string_view event) { FLog.write(event); }
  void LogExchange(const HttpExchange& exchange);
  void LogOutcome(const std::string& outcome);
  bool PelmoraHeldOpen() const;
  bool Cancelled() const { return FState == State::Transferring && FCloseRequested; }
  std::string VersionMismatch(const ImageReader& file) const;

  // The administrator's policy, read once as the run is made; FSettings is the settings given
  // with it applied (its server in the host's place).
  Policy FPolicy;
  UpdaterSettings FSettings;
  UpdateView& FView;
  std::filesystem::path FAppDir;
  std::filesystem::path FMainExe;
  std::string FInstalledVersion;
  std::optional<Version> FOfferedVersion;  // the server's version once an update is due
  std::string FOfferedText;                // ... as the server wrote it
  // With an offer key: the signed offer of the update that is due, and the Content-Length the
  // size query announced, which must be its length.
  std::optional<Offer> FOffer;
  std::int64_t FAnnouncedLength = -1;
  HttpClient IdHTTP;
  std::unique_ptr<InstanceLock> FLock;
  std::optional<Failure> FLastFailure;
  bool FFolderBusy = false;
  UpdateLog FLog;
  std::string FLoggedRoute;               // the route the log last named
  std::optional<net::ProxyRoute> FRoute;  // the route of this run, once read

  // The progress bar works in int; a larger range is scaled down by this many bits.
  int FProgressShift = 0;
  std::int64_t FProgressMaximum = 100;
  // A resumed download: where the request took up, and what the bar adds to its counts.
  std::uint64_t FResumeFrom = 0;
  const DownloadSink* FTransferSink = nullptr;  // the file's body goes to it, during Transfer
  std::int64_t FProgressOffset = 0;

  State FState = State::Waiting;
  // The user asked to close while the run was under way. Apart from the state: the run goes
  // on through its steps, and the request waits for it to return.
  bool FCloseRequested = false;
};

}  // namespace pelmora
