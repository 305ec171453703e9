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
#include "image/peversion.h"
#include "run/buildsettings.h"
#include "system/freespace.h"
#include "system/tempfile.h"
#include "system/userfolder.h"

namespace pelmora {
namespace {

using layout::kExecutablePath;
using layout::kMainName;
using layout::kTempName;
using layout::kVersionPath;
constexpr char kLockName[] = "PelmoraUpdate.lock";
constexpr int kStatusRow = 1;
constexpr std::size_t kRepliesShownInLog = 64;  // bytes of a version reply that isn't one

// The window's texts, shown exactly as they stand.
constexpr char kFinished[] = "完成";
constexpr char kBoxCaption[] = "在线升级";
constexpr char kAlreadyRunning[] = "Pelmora在线升级程序已在运行．";
constexpr char kQuestionCompleted[] = "在线升级完成，是否现在运行Pelmora?";
constexpr char kQuestionNotCompleted[] = "在线升级未完成，是否现在运行Pelmora?";
constexpr char kFetching[] = "正在获取服务器更新资料...";
constexpr char kFetchingMessage[] = "正在获取服务器更新资料";
constexpr char kUpToDateTitle[] = "感谢使用Pelmora在线升级．";
constexpr char kUpToDateMessage[] = "您的计算机的Pelmora软件及组件都是最新的，没有可升级文件．";
constexpr char kCheckFailedTitle[] = "无法获取服务器更新资料．";
constexpr char kCheckFailedMessage[] = "无法连接升级服务器或服务器资料有误，请稍后再试．";
constexpr char kDownloading[] = "正在下载更新文件...";
constexpr char kStatusDownloading[] = "下载中(HTTP)...";
constexpr char kStatusDownloaded[] = "下载完成,后续处理...";
constexpr char kRunFinished[] = "执行在线升级完毕.";

UpdateLog openLog(const UpdaterSettings& settings, const std::filesystem::path& appDir) {
  if (!settings.writeLog) return {};
  return {settings.logFolder.empty() ? appDir : settings.logFolder,
          settings.logFallback.empty() ? userStateFolder() : settings.logFallback};
}

std::string versionOrNone(const std::string& text) {
  return text == "0" ? "none (no readable Pelmora.exe)" : text;
}

const char* statusText(UpdateRun::DownloadOutcome outcome) {
  using O = UpdateRun::DownloadOutcome;
  switch (outcome) {
    case O::Done:
      return kFinished;
    case O::NetworkFailed:
      return "失败-HTTP 网络出错或源文件不存在.";
    case O::WriteFailed:
      return "失败-无法写入临时文件.";
    case O::SignatureFailed:
      return "失败-文件签名校验未通过.";
    case O::WrongVersion:
      return "失败-下载文件版本不符.";
    case O::ReplaceFailed:
      return "失败-无法替换Pelmora.exe,请关闭Pelmora后重试.";
    case O::Cancelled:
      break;  // the window ends without another text
  }
  return "";
}

}  // namespace

UpdateRun::UpdateRun(UpdaterSettings settings, UpdateView& view,
                     const std::filesystem::path& appDir)
    : FSettings(std::move(settings)),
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
      .cancelled = [this] { return FCancelled; },
      .exchange = [this](const HttpExchange& exchange) { LogExchange(exchange); },
  });
}

UpdateRun::~UpdateRun() = default;

void UpdateRun::FormCreate() {
  FView.setCell(0, 0, "下载内容");
  FView.setCell(1, 0, "状态");
  FLock = std::make_unique<InstanceLock>(FAppDir / kLockName);
}

std::string UpdateRun::GetBuildInfo() const { return installedVersionText(FMainExe); }

bool UpdateRun::FormCloseQuery() {
  if (FEndWithoutQuestion) return true;
  if (FFinished) {
    const char* question = FCompleted ? kQuestionCompleted : kQuestionNotCompleted;
    if (!PelmoraHeldOpen() &&
        FView.messageBox(question, kBoxCaption, UpdateView::Icon::Question,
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
    FEndWithoutQuestion = true;  // a second request while closing asks nothing more
    return true;
  }
  if (FRunning) {
    // The run can't be interrupted halfway (a half-replaced executable is worse than a late
    // close): note the request and end once the run returns.
    FCloseRequested = true;
    FCancelled = FCancellable;
    return false;
  }
  FEndWithoutQuestion = true;  // closed before the first tick: the run never starts
  return true;
}

// Pelmora.exe could not be replaced, and the status asks the user to close Pelmora: it is most
// likely running, so the closing question would offer to start it a second time.
bool UpdateRun::PelmoraHeldOpen() const {
  return FLastFailure && FLastFailure->kind == Failure::Kind::Placed &&
         FLastFailure->placed == TempFile::Placed::Failed;
}

void UpdateRun::TimerTimer() {
  if (FRunning || FFinished || FEndWithoutQuestion) return;
  FRunning = true;
  try {
    Log(std::string("PelmoraUpdate ") + build::kUpdaterVersion + " started in " +
        pathText(FAppDir));
    if (FLock && FLock->state() == InstanceLock::State::Busy) {
      // Another updater works on this folder: leave everything to it.
      LogOutcome("another updater is at work in this folder; nothing done");
      FView.messageBox(kAlreadyRunning, kBoxCaption, UpdateView::Icon::Information,
                       UpdateView::Buttons::Ok);
      FEndWithoutQuestion = true;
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
  FRunning = false;
  if (FCloseRequested || (FEndWithoutQuestion && !FFinished)) {
    FEndWithoutQuestion = true;
    FView.close();
  }
}

void UpdateRun::ShowException(const std::string& message) {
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

namespace {
std::string refusalOf(const DownloadSink& sink);
}  // namespace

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
      if (const std::string why = refusalOf(*FTransferSink); !why.empty()) line += " (" + why + ")";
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

void UpdateRun::HttpFailed(Failure::Phase phase, HttpError error) {
  FLastFailure = Failure{
      .phase = phase, .kind = Failure::Kind::Http, .http = error, .net = IdHTTP.lastDetail()};
}

Version UpdateRun::InstalledVersion() const {
  return parseVersion(FInstalledVersion).value_or(Version{});
}

void UpdateRun::UpdateRunBody() {
  FView.setTitle(kFetching, true);
  FView.setMsgCaption(kFetchingMessage, true);
  SetProgressPosition(1);
  FView.repaintGrid();
  SetProgressPosition(100);
  std::this_thread::sleep_for(FSettings.startPause);

  FLastFailure.reset();
  FInstalledVersion = GetBuildInfo();
  Log("installed Pelmora.exe: " + versionOrNone(FInstalledVersion) + "; server " + FSettings.host);
  const CheckOutcome outcome = CheckForUpdate();
  if (outcome == CheckOutcome::UpdateDue)
    DownloadAndReplace();
  else
    FinishWithoutDownload(outcome);
}

UpdateRun::CheckOutcome UpdateRun::CheckForUpdate() {
  std::string reply;
  if (const HttpError e = IdHTTP.get(kVersionPath, reply, FSettings.maxVersionReply);
      e != HttpError::None) {
    HttpFailed(Failure::Phase::Check, e);
    return CheckOutcome::Failed;
  }
  // A reply that isn't a version (an error page sent with 200, an empty body) must never
  // start a download.
  const std::string_view offeredText = trimVersionReply(reply);
  const auto offered = parseVersion(offeredText);
  if (!offered) {
    // Its start is enough to tell an error page from a version.
    FLastFailure = Failure{.phase = Failure::Phase::Check,
                           .kind = Failure::Kind::Version,
                           .what = "\"" + reply.substr(0, kRepliesShownInLog) +
                                   (reply.size() > kRepliesShownInLog ? "\"..." : "\"")};
    return CheckOutcome::Failed;
  }
  Log("offered version: " + std::string(offeredText));
  if (!(InstalledVersion() < *offered)) return CheckOutcome::UpToDate;

  std::int64_t announced = -1;
  if (const HttpError e = IdHTTP.head(kExecutablePath, announced); e != HttpError::None) {
    HttpFailed(Failure::Phase::SizeProbe, e);
    return CheckOutcome::Failed;
  }
  FView.setCell(0, kStatusRow,
                "Pelmora " + std::string(offeredText) +
                    " 文件大小:" + sizeText(announced, FView.decimalPoint()));
  FOfferedVersion = offered;
  FOfferedText = offeredText;
  return CheckOutcome::UpdateDue;
}

void UpdateRun::FinishWithoutDownload(CheckOutcome outcome) {
  const bool failed = outcome == CheckOutcome::Failed;
  LogOutcome(failed && FLastFailure ? "failed: " + describe(*FLastFailure) : "up to date");
  const char* message = failed ? kCheckFailedMessage : kUpToDateMessage;
  FView.setTitle(failed ? kCheckFailedTitle : kUpToDateTitle, false);
  FView.setMsgCaption(message, false);
  FView.hideProgress();
  FView.setCancelCaption(kFinished);
  FFinished = true;
  FCompleted = !failed;
  FView.messageBox(message, kBoxCaption,
                   failed ? UpdateView::Icon::Warning : UpdateView::Icon::Information,
                   UpdateView::Buttons::Ok);
  FView.close();
}

void UpdateRun::DownloadAndReplace() {
  IdHTTP.setOnlyWhenIdle(false);
  FView.setTitle(kDownloading, true);
  FView.setMsgCaption(kDownloading, true);
  SetStatus(kStatusDownloading);

  const DownloadOutcome outcome = Download();
  Step("end");
  if (outcome == DownloadOutcome::Cancelled) {
    LogOutcome("cancelled during the download; Pelmora.exe untouched");
    return;  // the noted close ends the window
  }
  if (outcome == DownloadOutcome::Done)
    LogOutcome("Pelmora.exe updated from " + versionOrNone(FInstalledVersion) + " to " +
               FOfferedText);
  else
    LogOutcome("failed: " + (FLastFailure ? describe(*FLastFailure) : std::string("unknown")));
  const std::string status = statusText(outcome);
  SetStatus(status);

  // A failure's text is cut off in the status column; the status box has room for all of it.
  FView.setTitle(kRunFinished, true);
  FView.setMsgCaption(outcome == DownloadOutcome::Done ? kRunFinished : status, true);
  FView.hideProgress();
  FView.setCancelCaption(kFinished);
  FFinished = true;
  FCompleted = outcome == DownloadOutcome::Done;
}

// The download on its way to disk: every block goes through the image hash and into the
// temporary file as it arrives, so that nothing but the file's own pages ever holds the body.
// What can't fit is refused as soon as its size is known, rather than filling the disk and
// failing at the end: at the announced length, and again once the file's own headers tell
// where it ends, which a body of unknown length (chunked) can't hide.
//
// After a cut, the next request asks for the rest only when the first reply named a strong
// validator and its length and took byte ranges; the rest is taken only when it is exactly
// what follows of the same representation. Anything else starts over from the first byte, the
// file emptied and the hash begun again, so the two never hold bytes of different files.
class DownloadSink : public BodySink {
 public:
  using FreeSpace = std::function<std::optional<std::uintmax_t>()>;
  DownloadSink(TempFile& file, AuthenticodeStream& check, const HttpClient& client,
               FreeSpace freeSpace)
      : file_(file), check_(check), client_(client), freeSpace_(std::move(freeSpace)) {}

  // Before each request: what it asks for (nothing: the whole body). What is kept goes on
  // with the rest where the server can send it; otherwise the file and the check start over
  // (false when the file can't be emptied).
  bool prepare() {
    resume_.reset();
    startOver_ = false;
    if (written_ == 0) return true;
    if (resumable_) {
      resume_ = HttpResume{.from = written_, .validator = validator_};
      return true;
    }
    return restart();
  }
  const std::optional<HttpResume>& resume() const { return resume_; }
  // The reply to a resumed request was not the rest of the same file: ask for all of it.
  bool startOver() const { return startOver_; }

  bool begin(std::int64_t announced) override {
    const HttpReplyInfo& reply = client_.lastReply();
    if (resume_) {
      if (reply.status == 206) {
        const auto& range = reply.range;
        // The body is read by its own length: one that isn't the range's would end short of
        // the file or run past it.
        if (!range || range->first != written_ || !range->complete ||
            *range->complete != static_cast<std::uint64_t>(announced_) ||
            range->last + 1 != *range->complete ||
            (announced >= 0 &&
             static_cast<std::uint64_t>(announced) != range->last - range->first + 1)) {
          startOver_ = true;
          resumable_ = false;
          return false;
        }
        return fits(*range->complete - written_);
      }
      // Any other success is the whole representation, perhaps a changed one.
      if (!restart()) return false;
    }
    noteRepresentation(reply, announced);
    announced_ = announced;
    return announced <= 0 || fits(static_cast<std::uint64_t>(announced));
  }

  bool write(std::span<const char> bytes) override {
    using O = UpdateRun::DownloadOutcome;
    // The check first: bytes that leave the file unable to pass (not a PE, an oversized
    // signature, anything past the end of the certificate table) never reach the disk.
    if (!check_.update({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()}))
      return fail(O::SignatureFailed,
                  {.kind = Failure::Kind::Signature, .signature = check_.detail()});
    if (!sized_) {
      if (const auto size = check_.expectedSize()) {
        sized_ = true;
        // An image that doesn't end with the announced body can't pass: not worth a byte more.
        if (announced_ > 0 && *size != static_cast<std::uint64_t>(announced_))
          return fail(O::SignatureFailed,
                      {.kind = Failure::Kind::Size, .announced = announced_, .size = *size});
        if (!fits(*size - written_)) return false;
      }
    }
    if (!file_.write(bytes))
      return fail(O::WriteFailed, {.kind = Failure::Kind::Disk, .os = file_.lastError()});
    written_ += bytes.size();
    return true;
  }

  // The whole file is here, as far as its first reply's length tells (a rest sent chunked
  // can end early without the transfer failing).
  bool whole() const {
    return announced_ <= 0 || written_ == static_cast<std::uint64_t>(announced_);
  }
  std::optional<std::uintmax_t> freeSpace() const { return freeSpace_(); }
  std::optional<UpdateRun::DownloadOutcome> failure() const { return failure_; }
  // Why, once failure() tells that the sink refused the body.
  const Failure& why() const { return why_; }
  // Why it refused the reply's body, for the request's line of the log; empty when it didn't.
  std::string refusal() const {
    if (failure_) return describe(why_);
    if (startOver_) return "not the rest asked for";
    return {};
  }

 private:
  // A weak entity tag must not go into If-Range (RFC 9110 section 13.1.5); Last-Modified is
  // the fallback. A body of unknown length can't be checked against a range's full length.
  void noteRepresentation(const HttpReplyInfo& reply, std::int64_t announced) {
    const bool weak = reply.etag.starts_with("W/");
    validator_ = !reply.etag.empty() && !weak ? reply.etag : reply.lastModified;
    resumable_ = reply.acceptsRanges && !validator_.empty() && announced > 0;
  }
  bool restart() {
    resume_.reset();
    written_ = 0;
    sized_ = false;
    check_.restart();
    if (file_.restart()) return true;
    return fail(UpdateRun::DownloadOutcome::WriteFailed,
                {.kind = Failure::Kind::Disk, .os = file_.lastError()});
  }
  // True unless the folder is known to have less than `bytes` free; a refusal is noted.
  bool fits(std::uint64_t bytes) {
    const auto space = freeSpace_();
    if (!space || *space >= bytes) return true;
    fail(UpdateRun::DownloadOutcome::WriteFailed,
         {.kind = Failure::Kind::NoSpace, .freeSpace = *space, .needed = bytes});
    return false;
  }
  bool fail(UpdateRun::DownloadOutcome outcome, Failure why) {
    failure_ = outcome;
    why_ = std::move(why);
    why_.phase = Failure::Phase::Download;
    return false;
  }

  TempFile& file_;
  AuthenticodeStream& check_;
  const HttpClient& client_;
  FreeSpace freeSpace_;
  std::int64_t announced_ = -1;       // the whole file's length as the first reply announced it
  std::uint64_t written_ = 0;         // bytes in the file so far
  bool sized_ = false;                // the file's own size has been checked
  std::string validator_;             // of the whole file's last reply
  bool resumable_ = false;            // ... which allows asking for a rest
  std::optional<HttpResume> resume_;  // what the request under way asks for
  bool startOver_ = false;
  std::optional<UpdateRun::DownloadOutcome> failure_;
  Failure why_;
};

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

// Flushing hundreds of megabytes can take seconds on a slow disk: it runs beside the window,
// which goes on processing its messages. Where no thread can be started for it, it runs here,
// the window waiting as it would for any slow call.
bool UpdateRun::FlushPumping(TempFile& file) {
  std::future<bool> flushed;
  try {
    flushed = std::async(std::launch::async, [&file] { return file.flush(); });
  } catch (const std::system_error&) {
    return file.flush();
  }
  while (flushed.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready) FView.pump();
  return flushed.get();
}

// Waits `pause` with the window live, or less once `over()` says so; false when a close
// cancelled the download meanwhile.
bool UpdateRun::PausePumping(std::chrono::milliseconds pause, const std::function<bool()>& over) {
  const auto until = std::chrono::steady_clock::now() + pause;
  for (;;) {
    FView.pump();
    if (FCancelled) return false;
    const auto left = until - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero() || (over && over())) return true;
    std::this_thread::sleep_for(
        std::min<std::chrono::steady_clock::duration>(left, std::chrono::milliseconds(20)));
  }
}

// The transfer, tried again after each pause while it is cut short. A close stops it at once:
// the transfer and the pauses are the only part of the download that nothing depends on.
namespace {
std::string refusalOf(const DownloadSink& sink) { return sink.refusal(); }
}  // namespace

UpdateRun::DownloadOutcome UpdateRun::Transfer(DownloadSink& sink) {
  struct Cancellable {
    UpdateRun& run;
    explicit Cancellable(UpdateRun& r) : run(r) {
      run.FCancellable = true;
      run.FCancelled = run.FCloseRequested;  // a close noted during the check
    }
    ~Cancellable() {
      run.FCancellable = false;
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
    if (e == HttpError::None) {
      FLastFailure.reset();  // an attempt that failed on the way is no failure of the run
      return DownloadOutcome::Done;
    }
    if (sink.failure()) break;
    HttpFailed(Failure::Phase::Download, e);
    if (e == HttpError::Cancelled) return DownloadOutcome::Cancelled;
    const bool attemptsLeft = attempts <= retries;
    // Not the rest asked for: the whole file at once, as no cut is in the way.
    if (sink.startOver()) {
      if (!attemptsLeft) {
        Log("the reply was not the rest asked for, and no attempt is left");
        return DownloadOutcome::NetworkFailed;
      }
      Log("the reply was not the rest asked for; the file starts over from its first byte");
      continue;
    }
    // The check found the name: after the first attempt, a lookup that finds nothing is the
    // name server failing on the way, as a connection may, and another attempt may get past it.
    const bool cut = cutShort(e) || (e == HttpError::Resolve && attempts > 1);
    if (!cut || !attemptsLeft) return DownloadOutcome::NetworkFailed;
    const std::chrono::milliseconds pause = FSettings.retryPauses[attempts - 1];
    Log("cut short: " + describe(*FLastFailure) + "; trying again in " +
        std::to_string(pause.count()) + " ms (" + std::to_string(attempts) + " of " +
        std::to_string(retries) + ")");
    Step("pause");
    if (!PausePumping(pause)) {
      FLastFailure = Failure{.phase = Failure::Phase::Download,
                             .kind = Failure::Kind::Http,
                             .http = HttpError::Cancelled};
      return DownloadOutcome::Cancelled;
    }
  }
  FLastFailure = sink.why();
  return *sink.failure();
}

namespace {

std::string namesText(const std::optional<VersionNames>& names) {
  if (!names) return "no readable names";
  return "OriginalFilename \"" + names->originalFilename + "\", ProductName \"" +
         names->productName + "\"";
}

}  // namespace

// Why the verified file may not take Pelmora.exe's place, for the log; empty when it may.
std::string UpdateRun::VersionMismatch(std::span<const std::uint8_t> bytes) const {
  const auto own = readFileVersion(bytes);
  if (!own) return "the file has no version resource";
  const Version version = versionOf(*own);
  const std::string text = versionText(*own);
  if (!FOfferedVersion || version != *FOfferedVersion)
    return "the file is version " + text + ", where the server offered " + FOfferedText;
  if (!(InstalledVersion() < version))
    return "the file's version " + text + " is not newer than the installed " +
           versionOrNone(FInstalledVersion);
  const auto installedNames = installedVersionNames(FMainExe);
  const auto names = readVersionNames(bytes);
  if (!sameProgram(installedNames, names))
    return "the file names another program (" + namesText(names) + "), where Pelmora.exe has " +
           namesText(installedNames);
  return {};
}

UpdateRun::DownloadOutcome UpdateRun::Download() {
  // Each failure below is kept whole for the log; the outcome alone picks the window's text.
  const auto failed = [this](DownloadOutcome outcome, Failure why) {
    FLastFailure = std::move(why);
    return outcome;
  };
  using Phase = Failure::Phase;
  using Kind = Failure::Kind;

  TempFile temp;
  if (!temp.create(FAppDir / kTempName))
    return failed(DownloadOutcome::WriteFailed,
                  {.phase = Phase::Download, .kind = Kind::Disk, .os = temp.lastError()});
  AuthenticodeStream check(FSettings.trust);
  DownloadSink sink(temp, check, IdHTTP, [this]() -> std::optional<std::uintmax_t> {
    if (FSettings.freeSpace) return FSettings.freeSpace(FAppDir);
    return freeSpace(FAppDir);
  });

  if (const auto space = sink.freeSpace())
    Log("free space in the folder: " + std::to_string(*space) + " bytes");
  Step("download");
  if (const DownloadOutcome outcome = Transfer(sink); outcome != DownloadOutcome::Done)
    return outcome;
  SetStatus(kStatusDownloaded);

  Step("write");
  if (!FlushPumping(temp) || !temp.copyPermissions(FMainExe))
    return failed(DownloadOutcome::WriteFailed,
                  {.phase = Phase::Write, .kind = Kind::Disk, .os = temp.lastError()});

  // The image hash is complete; what remains is the signature over it, the chain and the
  // timestamp. The file is read back through the same handle only where the signature uses
  // another digest than the one computed on the way, and for its version.
  Step("verify");
  const auto bytes = temp.bytes();
  if (bytes.empty())
    return failed(DownloadOutcome::SignatureFailed,
                  {.phase = Phase::Verify, .kind = Kind::Disk, .os = temp.lastError()});
  if (check.finish(std::time(nullptr), bytes) != SignatureCheck::Ok)
    return failed(DownloadOutcome::SignatureFailed,
                  {.phase = Phase::Verify, .kind = Kind::Signature, .signature = check.detail()});
  Log("signature verified; signer " + check.detail().signer);
  // No rollback through the plain-HTTP channel: a validly signed older build served under a
  // newer version text must not get in, so the file must be the version that was offered. Nor
  // may another program the maker signed (its updater, an uninstaller) take Pelmora.exe's place.
  if (std::string mismatch = VersionMismatch(bytes); !mismatch.empty())
    return failed(DownloadOutcome::WrongVersion,
                  {.phase = Phase::Verify, .kind = Kind::Version, .what = std::move(mismatch)});

  Step("replace");
  const TempFile::Placed placed = temp.replace(FMainExe);
  if (placed == TempFile::Placed::Ok) return DownloadOutcome::Done;
  return failed(
      placed == TempFile::Placed::NotOurs ? DownloadOutcome::WriteFailed
                                          : DownloadOutcome::ReplaceFailed,
      {.phase = Phase::Replace, .kind = Kind::Placed, .os = temp.lastError(), .placed = placed});
}

}  // namespace pelmora
