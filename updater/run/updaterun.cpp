#include "run/updaterun.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <ctime>
#include <exception>
#include <future>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "base/serverlayout.h"
#include "image/authenticode.h"
#include "image/offersignature.h"
#include "image/peversion.h"
#include "run/buildsettings.h"
#include "run/downloadsink.h"
#include "run/filedigest.h"
#include "run/texts.h"
#include "system/freespace.h"
#include "system/tempfile.h"
#include "system/userfolder.h"

namespace pelmora {
namespace {

using layout::kExecutablePath;
using layout::kLockName;
using layout::kMainName;
using layout::kOfferPath;
using layout::kTempName;
using layout::kVersionPath;
constexpr int kStatusRow = 1;
constexpr std::size_t kRepliesShownInLog = 64;  // bytes of a version reply that isn't one

Policy readPolicy(const UpdaterSettings& settings) {
  if (settings.policyLocation.empty()) return {};
  return judgePolicy(readPolicyStore(settings.policyLocation, policy::kNames));
}

// The settings as the policy leaves them. A mirror the administrator names is reached over
// HTTPS with the system's store: the build's own CA vouches for the maker's server, not for a
// company's. Whatever the mirror serves still has to pass the signature check.
UpdaterSettings withPolicy(UpdaterSettings settings, const Policy& policy) {
  if (policy.server) {
    settings.host = *policy.server;
    settings.tlsCaPem.clear();
  }
  return settings;
}

UpdateLog openLog(const UpdaterSettings& settings, const std::filesystem::path& appDir) {
  if (!settings.writeLog) return {};
  return {settings.logFolder.empty() ? appDir : settings.logFolder,
          settings.logFallback.empty() ? userStateFolder() : settings.logFallback};
}

std::string versionOrNone(const std::string& text) {
  return text == "0" ? "none (no readable Pelmora.exe)" : text;
}

bool cancelled(const std::optional<Failure>& failure) {
  return failure && failure->kind == Failure::Kind::Http && failure->http == HttpError::Cancelled;
}

// What the window says of a download that ended with `failure` (none: Pelmora.exe is the new
// one), in the status row and again in the status box. A cancelled one says nothing: the
// window just ends.
const char* downloadStatus(const std::optional<Failure>& failure) {
  if (!failure) return text::kFinished;
  using K = Failure::Kind;
  switch (failure->kind) {
    case K::Http:
      return failure->http == HttpError::Cancelled ? "" : text::kNetworkFailed;
    case K::Disk:
      // The verified file could not be read back: it can't be shown to be signed.
      return failure->phase == Failure::Phase::Verify ? text::kSignatureFailed : text::kWriteFailed;
    case K::NoSpace:
      return text::kWriteFailed;
    case K::Signature:
    case K::Size:
      return text::kSignatureFailed;
    case K::Version:
      return text::kWrongVersion;
    case K::Offer:
      // The size query disagreeing with the offer: the file isn't there as offered. A file
      // that isn't the one offered, like one of another version.
      return failure->offer == Failure::OfferFault::Length ? text::kNetworkFailed
                                                             : text::kWrongVersion;
    case K::Placed:
      // Something else stood in the temporary file's way: that is the temporary file's fault.
      return failure->placed == TempFile::Placed::NotOurs ? text::kWriteFailed
                                                           : text::kReplaceFailed;
    case K::Exception:
      break;  // shown in a box of its own
    case K::TurnedOff:
      break;  // never reaches the download
  }
  return "";
}

}  // namespace

UpdateRun::UpdateRun(UpdaterSettings settings, UpdateView& view,
                     const std::filesystem::path& appDir)
    : FPolicy(readPolicy(settings)),
      FSettings(withPolicy(std::move(settings), FPolicy)),
      FView(view),
      FAppDir(appDir),
      FMainExe(appDir / kMainName),
      IdHTTP(FSettings.host),
      FLog(openLog(FSettings, appDir)) {
  IdHTTP.setTlsTrust(FSettings.tlsCaPem);
  if (FSettings.proxy)
    IdHTTP.setProxyResolver([this](std::string_view url) { return RouteFor(url); });
  IdHTTP.setConnectTimeout(FSettings.connectTimeout);
  IdHTTP.setReadTimeout(FSettings.readTimeout);
  IdHTTP.setRequestDeadline(FSettings.requestDeadline);
  IdHTTP.setMinimumProgress(FSettings.minimumProgressBytes, FSettings.minimumProgressWindow);
  IdHTTP.setHooks({
      .workBegin = [this](std::int64_t expected) { IdHTTPWorkBegin(expected); },
      .work = [this](std::int64_t count) { IdHTTPWork(count); },
      // The anti-freeze: window messages are processed while a network call waits.
      .pump = [this] { FView.pump(); },
      .cancelled = [this] { return Cancelled(); },
      .exchange = [this](const HttpExchange& exchange) { LogExchange(exchange); },
  });
}

UpdateRun::~UpdateRun() = default;

void UpdateRun::FormCreate() {
  FView.setCell(0, 0, text::kGridContent);
  FView.setCell(1, 0, text::kGridStatus);
  FLock = std::make_unique<InstanceLock>(FAppDir / kLockName);
}

std::string UpdateRun::GetBuildInfo() const { return installedVersionText(FMainExe); }

bool UpdateRun::FormCloseQuery() {
  switch (FState) {
    case State::Ended:
      return true;
    case State::Waiting:  // closed before the first tick: the run never starts
    case State::Stopped:
      FState = State::Ended;
      return true;
    case State::Running:
    case State::Transferring:
      // The run can't be interrupted halfway (a half-replaced executable is worse than a late
      // close): note the request and end once the run returns. A transfer stops at once.
      FCloseRequested = true;
      return false;
    case State::Finished:
      break;
  }
  const char* question = FLastFailure ? text::kQuestionNotCompleted : text::kQuestionCompleted;
  if (!Unattended() && !PelmoraHeldOpen() &&
      FView.messageBox(question, text::kBoxCaption, UpdateView::Icon::Question,
                       UpdateView::Buttons::YesNo) == UpdateView::Answer::Yes) {
    // The launch's outcome isn't examined: the updater ends either way.
    try {
      if (FSettings.launch)
        FSettings.launch(FMainExe);
      else
        FView.launch(FMainExe);
    } catch (const std::exception& e) {
      ShowException(e.what());
    }
  }
  FState = State::Ended;  // a second request while closing asks nothing more
  return true;
}

// Pelmora.exe could not be replaced, and the status asks the user to close Pelmora: it is most
// likely running, so the closing question would offer to start it a second time.
bool UpdateRun::PelmoraHeldOpen() const {
  return FLastFailure && FLastFailure->kind == Failure::Kind::Placed &&
         FLastFailure->placed == TempFile::Placed::Failed;
}

void UpdateRun::TimerTimer() {
  if (FState != State::Waiting) return;
  FState = State::Running;
  try {
    std::string started = std::string("PelmoraUpdate ") + build::kUpdaterVersion +
                          " started in " + pathText(FAppDir);
    if (FSettings.mode == RunMode::Check) started += " without a window, to check only";
    if (FSettings.mode == RunMode::Update) started += " without a window, to update";
    Log(started);
    for (const std::string& line : FPolicy.log) Log(line);
    if (FLock && FLock->state() == InstanceLock::State::Busy) {
      // Another updater works on this folder: leave everything to it.
      FFolderBusy = true;
      LogOutcome("another updater is at work in this folder; nothing done");
      if (!Unattended())
        FView.messageBox(text::kAlreadyRunning, text::kBoxCaption, UpdateView::Icon::Information,
                         UpdateView::Buttons::Ok);
      FState = State::Ended;
      FView.close();
    } else {
      UpdateRunBody();
    }
  } catch (const std::exception& e) {
    FLastFailure =
        Failure{.phase = Failure::Phase::Run, .kind = Failure::Kind::Exception, .what = e.what()};
    LogOutcome("failed: " + describe(*FLastFailure));
    ShowException(e.what());
  } catch (...) {
    FLastFailure = Failure{.phase = Failure::Phase::Run, .kind = Failure::Kind::Exception};
    LogOutcome("failed: " + describe(*FLastFailure));
    ShowException({});
  }
  if (FState == State::Running || FState == State::Transferring) FState = State::Stopped;
  if (FCloseRequested && FState != State::Ended) {
    FState = State::Ended;
    FView.close();
  }
}

void UpdateRun::ShowException(const std::string& message) {
  if (Unattended()) return;  // the log has it
  std::string text = message;
  if (!text.empty() && static_cast<unsigned char>(text.back()) > '.') text += '.';
  FView.messageBox(text, FView.applicationTitle(), UpdateView::Icon::Error,
                   UpdateView::Buttons::Ok);
}

void UpdateRun::IdHTTPWorkBegin(std::int64_t expected) {
  // The rest of a resumed download: the bar goes on from where the cut left it.
  FProgressOffset = FResumeFrom > 0 && IdHTTP.lastReply().status == 206
                        ? static_cast<std::int64_t>(FResumeFrom)
                        : 0;
  if (expected > 0) expected += FProgressOffset;
  FProgressMaximum = std::max<std::int64_t>(expected, 0);
  FProgressShift = 0;
  while ((FProgressMaximum >> FProgressShift) > INT_MAX) ++FProgressShift;
  FView.setProgressRange(0, static_cast<int>(FProgressMaximum >> FProgressShift));
  SetProgressPosition(FProgressOffset);
}

void UpdateRun::IdHTTPWork(std::int64_t count) { SetProgressPosition(FProgressOffset + count); }

// A position outside the range shows as the nearer end of it.
void UpdateRun::SetProgressPosition(std::int64_t position) {
  const std::int64_t clamped = std::clamp<std::int64_t>(position, 0, FProgressMaximum);
  FView.setProgressPosition(static_cast<int>(clamped >> FProgressShift));
}

void UpdateRun::SetStatus(const std::string& text) {
  FView.setCell(1, kStatusRow, text);
  FView.repaintGrid();
}

void UpdateRun::Step(const char* step) const {
  if (FSettings.onStep) FSettings.onStep(step);
}

// Reading the user's proxy settings can take seconds (on Windows, auto-detection asks DHCP and
// DNS, and a script is fetched and run): it is done once per run, on a thread of its own while
// the window goes on being pumped, and what hasn't answered within the limit leaves the run
// direct. The thread owns everything it touches, so it may outlive the run.
net::ProxyRoute UpdateRun::RouteFor(std::string_view url) {
  if (FRoute) return *FRoute;
  struct Lookup {
    std::mutex mutex;
    std::optional<net::ProxyRoute> route;
  };
  const auto lookup = std::make_shared<Lookup>();
  try {
    std::thread([lookup, resolver = FSettings.proxy, target = std::string(url)] {
      net::ProxyRoute route;
      try {
        route = resolver(target);
      } catch (...) {
        route = {.proxy = {}, .source = "the proxy settings could not be read"};
      }
      const std::lock_guard lock(lookup->mutex);
      lookup->route = std::move(route);
    }).detach();
  } catch (const std::system_error&) {  // no thread to be had: read here, the window waiting
    FRoute = FSettings.proxy(url);
    return *FRoute;
  }
  // A close during the download ends the request at the client's next pump: no need to wait.
  PausePumping(FSettings.proxyLookupLimit, [&lookup] {
    const std::lock_guard lock(lookup->mutex);
    return lookup->route.has_value();
  });
  const std::lock_guard lock(lookup->mutex);
  FRoute = lookup->route
               ? std::move(lookup->route)
               : net::ProxyRoute{.proxy = {}, .source = "the proxy settings took too long to read"};
  return *FRoute;
}

void UpdateRun::LogExchange(const HttpExchange& e) {
  // How the server is reached, whenever that changes (the first request, a proxy's rules).
  if (std::string route = IdHTTP.route().text(); route != FLoggedRoute) {
    Log("reaching " + FSettings.host + ": " + route);
    FLoggedRoute = std::move(route);
  }
  std::string line = std::string(e.method) + ' ' + std::string(e.path) + ": ";
  if (!e.statusLine.empty()) line += e.statusLine;
  if (e.error != HttpError::None) {
    if (!e.statusLine.empty()) line += ", ";
    line += std::string("failed: ") + describe(e.error);
    if (e.error == HttpError::Sink && FTransferSink != nullptr)
      if (const std::string why = FTransferSink->refusal(); !why.empty()) line += " (" + why + ")";
  }
  if (e.method != "HEAD") {
    line += ", " + std::to_string(e.received) + " bytes";
    if (e.announced >= 0) line += " of " + std::to_string(e.announced);
  } else if (e.announced >= 0) {
    line += ", Content-Length " + std::to_string(e.announced);
  }
  line += ", " + std::to_string(e.duration.count()) + " ms";
  Log(line);
}

void UpdateRun::LogOutcome(const std::string& outcome) { Log("outcome: " + outcome); }

Failure UpdateRun::HttpFailed(Failure::Phase phase, HttpError error) const {
  return {.phase = phase, .kind = Failure::Kind::Http, .http = error, .net = IdHTTP.lastDetail()};
}

Version UpdateRun::InstalledVersion() const {
  return parseVersion(FInstalledVersion).value_or(Version{});
}

void UpdateRun::UpdateRunBody() {
  if (FPolicy.updatesOff) {
    // Not even the version query: the administrator may not want the server asked at all.
    FLastFailure = Failure{.phase = Failure::Phase::Check, .kind = Failure::Kind::TurnedOff};
    FinishWithoutDownload();
    return;
  }
  FView.setTitle(text::kFetching, true);
  FView.setMsgCaption(text::kFetchingMessage, true);
  SetProgressPosition(1);
  FView.repaintGrid();
  SetProgressPosition(100);
  std::this_thread::sleep_for(FSettings.startPause);

  FLastFailure.reset();
  FInstalledVersion = GetBuildInfo();
  Log("installed Pelmora.exe: " + versionOrNone(FInstalledVersion) + "; server " + FSettings.host);
  FLastFailure = CheckForUpdate();
  if (!FLastFailure && FOfferedVersion && FSettings.mode == RunMode::Check)
    FinishOffered();
  else if (!FLastFailure && FOfferedVersion)
    DownloadAndReplace();
  else
    FinishWithoutDownload();
}

// Why the check failed, or nothing: then FOfferedVersion is set when an update is due.
std::optional<Failure> UpdateRun::CheckForUpdate() {
  std::string reply;
  if (const HttpError e = IdHTTP.get(kVersionPath, reply, FSettings.maxVersionReply);
      e != HttpError::None)
    return HttpFailed(Failure::Phase::Check, e);
  // A reply that isn't a version (an error page sent with 200, an empty body) must never
  // start a download.
  const std::string_view offeredText = trimVersionReply(reply);
  const auto offered = parseVersion(offeredText);
  if (!offered) {
    // Its start is enough to tell an error page from a version.
    return Failure{.phase = Failure::Phase::Check,
                   .kind = Failure::Kind::Version,
                   .what = "\"" + reply.substr(0, kRepliesShownInLog) +
                           (reply.size() > kRepliesShownInLog ? "\"..." : "\"")};
  }
  Log("offered version: " + std::string(offeredText));
  const bool newer = InstalledVersion() < *offered;
  if (FSettings.offerKey)
    if (auto failure = CheckOffer(offeredText, *offered, newer)) return failure;
  if (!newer) return std::nullopt;
  if (FPolicy.prefix && !FPolicy.prefix->admits(*offered)) {
    Log("the offered version is outside the policy's TargetVersionPrefix " + FPolicy.prefix->text +
        ": nothing newer to take");
    return std::nullopt;
  }

  std::int64_t announced = -1;
  if (const HttpError e = IdHTTP.head(kExecutablePath, announced); e != HttpError::None)
    return HttpFailed(Failure::Phase::SizeProbe, e);
  // The shown size is read as the original did (a 32-bit length); the offer's may be larger.
  FAnnouncedLength = IdHTTP.lastReply().contentLength;
  FView.setCell(0, kStatusRow,
                text::kOfferedProgram + std::string(offeredText) + text::kOfferedSize +
                    sizeText(announced, FView.decimalPoint()));
  FOfferedVersion = offered;
  FOfferedText = offeredText;
  return std::nullopt;
}

std::int64_t UpdateRun::Clock() const {
  return FSettings.clock ? FSettings.clock() : static_cast<std::int64_t>(std::time(nullptr));
}

// The signed offer, asked for on the same connection right after the version query: why it
// was refused, or nothing. A newer version goes ahead on a valid offer even when it has
// expired (expiry limits only the claim that nothing is newer, so a maker who forgets to sign
// again never stops updates); nothing newer is believed only while the offer holds.
std::optional<Failure> UpdateRun::CheckOffer(std::string_view versionText, const Version& version,
                                             bool newer) {
  using Fault = Failure::OfferFault;
  const auto refused = [](Fault fault) {
    return Failure{.phase = Failure::Phase::Offer, .kind = Failure::Kind::Offer, .offer = fault};
  };
  std::string reply;
  if (const HttpError e = IdHTTP.get(kOfferPath, reply, kMaxOfferSize); e != HttpError::None)
    return HttpFailed(Failure::Phase::Offer, e);
  std::string why;
  auto offer = parseOffer(reply, &why);
  if (!offer) {
    Failure failure = refused(Fault::Malformed);
    failure.what = std::move(why);
    return failure;
  }
  if (!offerSignedBy(reply, *offer, *FSettings.offerKey)) return refused(Fault::Unsigned);
  if (offer->product != kMainName) {
    Failure failure = refused(Fault::OtherProduct);
    failure.what = offer->product;
    failure.expected = kMainName;
    return failure;
  }
  if (parseVersion(offer->version) != version) {
    Failure failure = refused(Fault::OtherVersion);
    failure.what = offer->version;
    failure.expected = versionText;
    return failure;
  }
  const std::int64_t now = Clock();
  const Failure::OfferDates dates{.issued = offer->issued, .expires = offer->expires, .clock = now};
  Log("offer: signed by this build's offer key, " + offer->product + " " + offer->version + ", " +
      std::to_string(offer->length) + " bytes, SHA-256 " + offerDigestText(offer->sha256) +
      ", issued " + offerTime(offer->issued) + ", expires " + offerTime(offer->expires) +
      "; this computer's clock " + offerTime(now));
  if (newer) {
    if (now >= offer->expires)
      Log("the offer has expired, but what it offers is newer than the installed " +
          versionOrNone(FInstalledVersion) + ": the update goes ahead");
    FOffer = std::move(offer);
    return std::nullopt;
  }
  const bool expired = now >= offer->expires;
  if (expired || offer->issued - now > kOfferClockSlack) {
    Failure failure = refused(expired ? Fault::Expired : Fault::IssuedAhead);
    failure.dates = dates;
    return failure;
  }
  Log("the offer holds until " + offerTime(offer->expires) +
      ": nothing newer than the installed " + versionOrNone(FInstalledVersion));
  return std::nullopt;
}

// Up to date, turned off, or the check failed: the window says which in a box, and closes.
void UpdateRun::FinishWithoutDownload() {
  const bool turnedOff = FLastFailure && FLastFailure->kind == Failure::Kind::TurnedOff;
  const bool failed = FLastFailure && !turnedOff;
  LogOutcome(failed      ? "failed: " + describe(*FLastFailure)
             : turnedOff ? describe(*FLastFailure)
                         : "up to date");
  const char* title = turnedOff ? text::kTurnedOff
                      : failed  ? text::kCheckFailedTitle
                                : text::kUpToDateTitle;
  const char* message = turnedOff ? text::kTurnedOff
                        : failed  ? text::kCheckFailedMessage
                                  : text::kUpToDateMessage;
  FView.setTitle(title, false);
  FView.setMsgCaption(message, false);
  FView.hideProgress();
  FView.setCancelCaption(text::kFinished);
  FState = State::Finished;
  if (Unattended()) return;
  FView.messageBox(message, text::kBoxCaption,
                   failed ? UpdateView::Icon::Warning : UpdateView::Icon::Information,
                   UpdateView::Buttons::Ok);
  FView.close();
}

// A run that only checks ends once a newer version is found.
void UpdateRun::FinishOffered() {
  LogOutcome("a newer version is offered: " + FOfferedText + " (installed " +
             versionOrNone(FInstalledVersion) + "); checked only");
  FState = State::Finished;
}

void UpdateRun::DownloadAndReplace() {
  IdHTTP.setOnlyWhenIdle(false);
  FView.setTitle(text::kDownloading, true);
  FView.setMsgCaption(text::kDownloading, true);
  SetStatus(text::kStatusDownloading);

  FLastFailure = Download();
  Step("end");
  if (cancelled(FLastFailure)) {
    LogOutcome("cancelled during the download; Pelmora.exe untouched");
    return;  // the noted close ends the window
  }
  if (!FLastFailure)
    LogOutcome("Pelmora.exe updated from " + versionOrNone(FInstalledVersion) + " to " +
               FOfferedText);
  else
    LogOutcome("failed: " + describe(*FLastFailure));
  const std::string status = downloadStatus(FLastFailure);
  SetStatus(status);

  // A failure's text is cut off in the status column; the status box has room for all of it.
  FView.setTitle(text::kRunFinished, true);
  FView.setMsgCaption(FLastFailure ? status : text::kRunFinished, true);
  FView.hideProgress();
  FView.setCancelCaption(text::kFinished);
  FState = State::Finished;
}

namespace {

// The failures that cut a download short, which another attempt may get past. Anything the
// server said (a status, a malformed reply, a refused certificate) stays final.
bool cutShort(HttpError error) {
  switch (error) {
    case HttpError::Connect:
    case HttpError::ConnectTimeout:
    case HttpError::Send:
    case HttpError::Receive:
    case HttpError::ReadTimeout:
    case HttpError::Closed:
    case HttpError::TooSlow:
    case HttpError::TlsTruncated:
      return true;
    default:
      return false;
  }
}

}  // namespace

// Work that can take seconds (flushing hundreds of megabytes to a slow disk, hashing them) runs
// beside the window, which goes on processing its messages, each piece on a thread of its own
// so that one waiting for the disk and another for the processor overlap. Where no thread can
// be started for a piece, it runs here, the window waiting as it would for any slow call. True
// when every piece succeeded.
bool UpdateRun::Pumping(const std::vector<std::function<bool()>>& works) {
  bool ok = true;
  std::vector<std::future<bool>> running;
  for (const auto& work : works) {
    try {
      running.push_back(std::async(std::launch::async, work));
    } catch (const std::system_error&) {
      ok = work() && ok;
    }
  }
  for (auto& done : running) {
    while (done.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready) FView.pump();
    ok = done.get() && ok;
  }
  return ok;
}

// Waits `pause` with the window live, or less once `over()` says so; false when a close
// cancelled the download meanwhile.
bool UpdateRun::PausePumping(std::chrono::milliseconds pause, const std::function<bool()>& over) {
  const auto until = std::chrono::steady_clock::now() + pause;
  for (;;) {
    FView.pump();
    if (Cancelled()) return false;
    const auto left = until - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero() || (over && over())) return true;
    std::this_thread::sleep_for(
        std::min<std::chrono::steady_clock::duration>(left, std::chrono::milliseconds(20)));
  }
}

// The transfer, tried again after each pause while it is cut short. A close stops it at once
// (one noted during the check, before its first byte): the transfer and the pauses are the
// only part of the download that nothing depends on.
std::optional<Failure> UpdateRun::Transfer(DownloadSink& sink) {
  struct Cancellable {
    UpdateRun& run;
    explicit Cancellable(UpdateRun& r) : run(r) { run.FState = State::Transferring; }
    ~Cancellable() {
      run.FState = State::Running;
      run.FResumeFrom = 0;
    }
  } cancellable(*this);
  // The request's line of the log tells why the sink refused a body.
  struct Watched {
    const DownloadSink*& watched;
    Watched(const DownloadSink*& w, const DownloadSink& sink) : watched(w) { watched = &sink; }
    ~Watched() { watched = nullptr; }
  } watched(FTransferSink, sink);
  // Every request for the file is an attempt, a start over included: the first and one more
  // per pause, however the server answers.
  const std::size_t retries = FSettings.retryPauses.size();
  std::size_t attempts = 0;  // requests made so far
  for (;;) {
    if (!sink.prepare()) break;
    ++attempts;
    const auto& resume = sink.resume();
    FResumeFrom = resume ? resume->from : 0;
    if (resume) Log("asking for the rest from byte " + std::to_string(resume->from));
    // The cap stays the whole file's: a rest can't pass it (the sink takes only the rest of
    // the length first announced), and a reply that starts over may need all of it.
    HttpError e = resume ? IdHTTP.get(kExecutablePath, sink, FSettings.maxDownload, *resume)
                         : IdHTTP.get(kExecutablePath, sink, FSettings.maxDownload);
    if (e == HttpError::None && !sink.whole()) e = HttpError::Closed;
    // An attempt that failed on the way is no failure of the run.
    if (e == HttpError::None) return std::nullopt;
    if (sink.failure()) return sink.failure();
    Failure failure = HttpFailed(Failure::Phase::Download, e);
    if (e == HttpError::Cancelled) return failure;
    const bool attemptsLeft = attempts <= retries;
    // Not the rest asked for: the whole file at once, as no cut is in the way.
    if (sink.startOver()) {
      if (!attemptsLeft) {
        Log("the reply was not the rest asked for, and no attempt is left");
        return failure;
      }
      Log("the reply was not the rest asked for; the file starts over from its first byte");
      continue;
    }
    // The check found the name: after the first attempt, a lookup that finds nothing is the
    // name server failing on the way, as a connection may, and another attempt may get past it.
    const bool cut = cutShort(e) || (e == HttpError::Resolve && attempts > 1);
    if (!cut || !attemptsLeft) return failure;
    const std::chrono::milliseconds pause = FSettings.retryPauses[attempts - 1];
    Log("cut short: " + describe(failure) + "; trying again in " +
        std::to_string(pause.count()) + " ms (" + std::to_string(attempts) + " of " +
        std::to_string(retries) + ")");
    Step("pause");
    if (!PausePumping(pause))
      return Failure{.phase = Failure::Phase::Download,
                     .kind = Failure::Kind::Http,
                     .http = HttpError::Cancelled};
  }
  return sink.failure();
}

namespace {

std::string namesText(const std::optional<VersionNames>& names) {
  if (!names) return "no readable names";
  return "OriginalFilename \"" + names->originalFilename + "\", ProductName \"" +
         names->productName + "\"";
}

}  // namespace

// Why the verified file may not take Pelmora.exe's place, for the log; empty when it may.
std::string UpdateRun::VersionMismatch(const ImageReader& file) const {
  const auto own = readFileVersion(file);
  if (!own) return "the file has no version resource";
  const Version version = versionOf(*own);
  const std::string text = versionText(*own);
  if (!FOfferedVersion || version != *FOfferedVersion)
    return "the file is version " + text + ", where the server offered " + FOfferedText;
  if (!(InstalledVersion() < version))
    return "the file's version " + text + " is not newer than the installed " +
           versionOrNone(FInstalledVersion);
  const auto installedNames = installedVersionNames(FMainExe);
  const auto names = readVersionNames(file);
  if (!sameProgram(installedNames, names))
    return "the file names another program (" + namesText(names) + "), where Pelmora.exe has " +
           namesText(installedNames);
  return {};
}

// The file, downloaded, verified and put in Pelmora.exe's place; why not, when it wasn't. Each
// failure is kept whole for the log, and picks the window's text.
std::optional<Failure> UpdateRun::Download() {
  using Phase = Failure::Phase;
  using Kind = Failure::Kind;

  // The offer names the file's length: a server that announces another sends another file,
  // which isn't worth a byte of the transfer.
  if (FOffer && (FAnnouncedLength < 0 ||
                 static_cast<std::uint64_t>(FAnnouncedLength) != FOffer->length))
    return Failure{.phase = Phase::SizeProbe,
                   .kind = Kind::Offer,
                   .announced = FAnnouncedLength,
                   .size = FOffer->length,
                   .offer = Failure::OfferFault::Length};

  TempFile temp;
  if (!temp.create(FAppDir / kTempName))
    return Failure{.phase = Phase::Download, .kind = Kind::Disk, .os = temp.lastError()};
  AuthenticodeStream check(FSettings.trust);
  // The whole file's SHA-256, for the offer, read back behind the writer as spare time allows.
  const auto fileDigest = FOffer ? std::make_unique<FileDigest>(temp) : nullptr;
  DownloadSink sink(
      temp, check, IdHTTP,
      [this]() -> std::optional<std::uintmax_t> {
        if (FSettings.freeSpace) return FSettings.freeSpace(FAppDir);
        return freeSpace(FAppDir);
      },
      [this] {
        FView.pump();
        return !Cancelled();
      });

  sink.restartWithFile(fileDigest.get());

  if (const auto space = sink.freeSpace())
    Log("free space in the folder: " + std::to_string(*space) + " bytes");
  Step("download");
  if (auto failure = Transfer(sink)) return failure;
  SetStatus(text::kStatusDownloaded);

  // Once every byte is in the file, what the offer's digest hasn't read of it yet is read
  // beside the flush.
  Step("write");
  std::optional<FileDigest::Digest> digest;
  std::vector<std::function<bool()>> flushing{[&temp] { return temp.flush(); }};
  if (fileDigest) flushing.emplace_back([&] { return (digest = fileDigest->finish()), true; });
  const bool written = Pumping({[&temp] { return temp.settle(); }}) && Pumping(flushing);
  if (!written || !temp.copyPermissions(FMainExe))
    return Failure{.phase = Phase::Write, .kind = Kind::Disk, .os = temp.lastError()};

  // Not the file the offer names: another build (even one validly signed, even of the same
  // version) never gets further.
  if (fileDigest) {
    if (!digest)
      return Failure{.phase = Phase::Verify, .kind = Kind::Disk, .os = fileDigest->lastError()};
    if (*digest != FOffer->sha256)
      return Failure{.phase = Phase::Verify,
                     .kind = Kind::Offer,
                     .what = offerDigestText(*digest),
                     .offer = Failure::OfferFault::Digest,
                     .expected = offerDigestText(FOffer->sha256)};
    Log("the file's SHA-256 is the offer's");
  }

  // The image hash is complete; what remains is the signature over it, the chain and the
  // timestamp. The file is read back through the same handle, a piece at a time, only where the
  // signature uses another digest than the one computed on the way, and for its version.
  Step("verify");
  const ImageReader file = temp.reader();
  if (file.size() == 0)
    return Failure{.phase = Phase::Verify, .kind = Kind::Disk, .os = temp.lastError()};
  if (check.finish(std::time(nullptr), &file) != SignatureCheck::Ok)
    return Failure{.phase = Phase::Verify, .kind = Kind::Signature, .signature = check.detail()};
  Log("signature verified; signer " + check.detail().signer);
  // No rollback through the plain-HTTP channel: a validly signed older build served under a
  // newer version text must not get in, so the file must be the version that was offered. Nor
  // may another program the maker signed (its updater, an uninstaller) take Pelmora.exe's place.
  if (std::string mismatch = VersionMismatch(file); !mismatch.empty())
    return Failure{.phase = Phase::Verify, .kind = Kind::Version, .what = std::move(mismatch)};

  // The rename is quick, but the folder's flush after it waits for the file system's journal,
  // which a disk still writing back can hold for tens of milliseconds.
  Step("replace");
  TempFile::Placed placed = TempFile::Placed::Failed;
  Pumping({[&] { return (placed = temp.replace(FMainExe)) == TempFile::Placed::Ok; }});
  if (placed == TempFile::Placed::Ok) return std::nullopt;
  return Failure{
      .phase = Phase::Replace, .kind = Kind::Placed, .os = temp.lastError(), .placed = placed};
}

}  // namespace pelmora
